"""Numbers with NumPy: reference evaluation, simulation of lowered programs and checks."""

import math

import numpy as np
import pytest

import codegen
from codegen import graph, low, mid
from conftest import ROAD, road_graph

sim = pytest.importorskip("codegen.sim", reason="this build of the library has no simulator")

gelu = np.vectorize(lambda v: 0.5 * v * (1 + math.erf(v / math.sqrt(2))))


def lowered_road(tiles):
    g, config = road_graph(tiles)
    planned = mid.lower(g, config, mid.ToyCostModel())
    return g, planned, low.lower_to_tiles(planned, low.LowLoweringConfig(tiles))


def test_reference_evaluation_is_numpy_arithmetic():
    g, _ = road_graph(4)
    inputs = sim.random_inputs(g, 3)
    assert sorted(inputs) == ["w", "x"] and inputs["x"].shape == (64, 128) and inputs["x"].dtype == np.float64
    [z] = sim.evaluate(g, inputs)
    assert z.shape == (64, 256)
    np.testing.assert_allclose(z, gelu(inputs["x"] @ inputs["w"]), rtol=1e-12, atol=1e-12)
    # Any array-like goes in; integers and float32 are read as numbers.
    [again] = sim.evaluate(g, {"x": inputs["x"].astype(np.float32).tolist(), "w": inputs["w"].astype(np.float32)})
    np.testing.assert_allclose(again, gelu(inputs["x"].astype(np.float32).astype(np.float64)
                                           @ inputs["w"].astype(np.float32).astype(np.float64)), rtol=1e-12)


def test_simulated_program_matches_its_plan_and_numpy():
    g, planned, program = lowered_road(4)
    inputs = {"x": np.linspace(-1, 1, 64 * 128).reshape(64, 128), "w": np.full((128, 256), 0.25)}
    simulation = sim.simulate(program, inputs)
    values = sim.evaluate_planned(planned, inputs)
    [z] = simulation.outputs
    np.testing.assert_array_equal(z, values.outputs[0])
    bound = values.error_bounds[planned.outputs[0]]
    assert np.all(np.abs(z - gelu(inputs["x"] @ inputs["w"])) <= bound * (1 + 2 ** -20) + 1e-300)
    assert len(simulation.shards) == len(program.shards) and simulation.shards[0].dtype == np.float32


@pytest.mark.parametrize("tiles, seed", [(4, 1), (16, 9)])
def test_check_gives_the_figures_vekc_prints(vekc, tiles, seed):
    g, planned, program = lowered_road(tiles)
    report = sim.check(g, planned, program, sim.random_inputs(g, seed))
    [output] = report.outputs
    assert report.passed and output.passed and 0 < output.max_abs_error <= output.tolerance
    assert output.value == planned.outputs[0]
    assert repr(report) + "\n" == vekc("check", ROAD, "--tiles", tiles, "--seed", seed).decode()


def test_inputs_that_do_not_fit_raise_sim_errors():
    g, planned, program = lowered_road(4)
    with pytest.raises(sim.SimError) as caught:
        sim.simulate(program, {"x": np.zeros((64, 128))})
    assert caught.value.variant == "MissingInput" and caught.value.name == "w"
    with pytest.raises(sim.SimError) as caught:
        sim.evaluate(g, {"x": np.zeros((64, 127)), "w": np.zeros((128, 256))})
    assert caught.value.variant == "InputShape"
    assert (caught.value.expected, caught.value.actual) == ([64, 128], [64, 127])
    with pytest.raises(TypeError, match=r"inputs\[x\]"):
        sim.evaluate(g, {"x": "not numbers", "w": np.zeros((128, 256))})
    assert isinstance(caught.value, codegen.Error)


def test_rounding_to_each_precision():
    values = np.array([1 / 3, 70000.0, -1e-9, 2.0])
    f16 = sim.round_to(mid.Precision.F16, values)
    with np.errstate(over="ignore"):  # 70000 is beyond F16 and rounds to infinity
        np.testing.assert_array_equal(f16, values.astype(np.float16).astype(np.float64))
    np.testing.assert_array_equal(sim.round_to(mid.Precision.F32, values), values.astype(np.float32))
    assert sim.round_to(mid.Precision.F8F143(0), 1000.0) == 480.0
