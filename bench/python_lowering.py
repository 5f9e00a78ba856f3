#!/usr/bin/python3
"""Tile lowering of the road graph called from Python, against the same calls from C++.

Usage: python_lowering.py [--tiles N] [--runs R] [--cpp PATH]
With PYTHONPATH naming the folder of the built module, and PATH (--cpp) the road_lowering
program of the same build, prints both sides' fastest and median time of one lower_to_tiles call.
"""

import argparse
import subprocess
import time

from codegen import graph, low, mid


def planned_road(tiles):
    g = graph.ComputeGraph()
    x = g.host_input("x", [64, 128])
    w = g.parameter("w", [128, 256])
    g.set_outputs([g.gelu(g.gemm(x, w))])
    rows = mid.TensorFormat(mid.Precision.F16, mid.Layout.row_sharded(tiles))
    config = mid.LoweringConfig(tiles).with_input(x, rows).with_input(w, rows)
    return mid.lower(g, config, mid.ToyCostModel())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=256)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--cpp", help="the road_lowering program to run for the C++ figures")
    options = parser.parse_args()

    planned = planned_road(options.tiles)
    config = low.LowLoweringConfig(options.tiles)
    times = []
    shards = 0
    for _ in range(options.runs):
        start = time.perf_counter()
        program = low.lower_to_tiles(planned, config)
        stop = time.perf_counter()
        shards = len(program.shards)
        del program  # freed untimed, as on the C++ side
        times.append((stop - start) * 1000)
    if options.cpp:
        subprocess.run([options.cpp, str(options.tiles), str(options.runs)], check=True)
    print(f"Python  road graph, {options.tiles} tiles, {shards} shards, {options.runs} runs: "
          f"fastest {min(times):.3f} ms, median {sorted(times)[len(times) // 2]:.3f} ms")


if __name__ == "__main__":
    main()
