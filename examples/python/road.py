#!/usr/bin/python3
"""The road graph from Python: built, planned with a cost model that prefers F32, explained,
lowered for 64 tiles, summarised, and its simulated numbers checked against NumPy.

Run it with PYTHONPATH naming the folder of the built module, after scripts/test:
    PYTHONPATH=build/release/python examples/python/road.py
"""

import math

import numpy as np

from codegen import graph, low, mid, sim

TILES = 64


class PreferF32(mid.CostModel):
    """The library's own prices, except that an operator computing in F16 costs eight times as much."""

    def __init__(self):
        super().__init__()
        self.toy = mid.ToyCostModel()

    def operator_cost(self, operator, inputs, output):
        cost = self.toy.operator_cost(operator, inputs, output)
        return cost if output.format.precision == mid.Precision.F32 else 8 * cost

    def rearrange_cost(self, shape, precision, from_, to):
        return self.toy.rearrange_cost(shape, precision, from_, to)

    def cast_cost(self, shape, from_, to):
        return self.toy.cast_cost(shape, from_, to)


def road_graph():
    """x [64, 128] times w [128, 256], then GELU; both inputs arrive in F16, rows over the tiles."""
    g = graph.ComputeGraph()
    x = g.host_input("x", [64, 128])
    w = g.parameter("w", [128, 256])
    z = g.gelu(g.gemm(x, w))
    g.set_outputs([z])
    rows = mid.TensorFormat(mid.Precision.F16, mid.Layout.row_sharded(TILES))
    config = mid.LoweringConfig(TILES).with_input(x, rows).with_input(w, rows)
    return g, config


def main():
    g, config = road_graph()
    costs = PreferF32()

    print("== Why each plan was chosen")
    print(mid.explain(g, config, costs), end="")

    planned = mid.lower(g, config, costs)
    print("== Planned operations")
    for op in planned.operations:
        print(f"{op.kind.variant:14} {op.estimated_cost:>8}  -> {planned.values[op.results[0]].tensor_type.format.precision}")
    print("estimated cost:", planned.estimated_cost)

    program = low.lower_to_tiles(planned, low.LowLoweringConfig(TILES))
    print(f"== Lowered for {TILES} tiles")
    print(program.summary(planned))

    print("== Numbers")
    inputs = sim.random_inputs(g, seed=1)
    [z] = sim.simulate(program, inputs).outputs
    gelu = np.vectorize(lambda v: 0.5 * v * (1 + math.erf(v / math.sqrt(2))))
    exact = gelu(inputs["x"] @ inputs["w"])
    print(f"simulated z {z.shape}, largest difference from NumPy {np.max(np.abs(z - exact)):.6g}")
    report = sim.check(g, planned, program, inputs)
    for output in report.outputs:
        print(f"check {output.value}: max_abs_error {output.max_abs_error:.6g}, "
              f"tolerance {output.tolerance:.6g}, passed {output.passed}")
    print("passed" if report.passed else "FAILED")


if __name__ == "__main__":
    main()
