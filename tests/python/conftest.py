"""Shared fixtures: the vekc program built with the module, the examples, and small graphs."""

import os
import pathlib
import subprocess

import pytest

import codegen
from codegen import graph, mid

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
ROAD = EXAMPLES / "road.graph.json"
TILE7 = EXAMPLES / "tile7.tile.json"


@pytest.fixture(scope="session")
def vekc():
    """Runs vekc with the given arguments and returns its standard output as bytes."""
    program = os.environ.get("VEKC")
    if not program:
        pytest.skip("VEKC names no vekc program")

    def run(*args):
        return subprocess.run([program, *map(str, args)], check=True, capture_output=True).stdout

    return run


def road_graph(tiles):
    """The road example built in Python: x [64, 128] times w [128, 256], then GELU, inputs in F16 rows."""
    g = graph.ComputeGraph()
    x = g.host_input("x", [64, 128])
    w = g.parameter("w", (128, 256))
    z = g.gelu(g.gemm(x, w))
    g.set_outputs([z])
    rows = mid.TensorFormat(mid.Precision.F16, mid.Layout.row_sharded(tiles))
    config = mid.LoweringConfig(tiles).with_input(x, rows).with_input(w, rows)
    return g, config
