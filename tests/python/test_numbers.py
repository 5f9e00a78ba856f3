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
    # Complex numbers would lose their imaginary parts.
    with pytest.raises(TypeError, match=r"inputs\[x\]: expected an array of real numbers, got complex numbers"):
        sim.simulate(program, {"x": np.zeros((64, 128), complex), "w": np.zeros((128, 256))})
    assert isinstance(caught.value, codegen.Error)


def test_a_result_read_from_no_element_raises_instead_of_crashing():
    # The graph keeps an extent of 1 against 0: [4, 0] + [4, 1] is [4, 1], read from nothing.
    g = graph.ComputeGraph()
    x = g.host_input("x", [4, 0])
    y = g.host_input("y", [4, 1])
    g.set_outputs([g.add(x, y)])
    with pytest.raises(sim.SimError) as caught:
        sim.evaluate(g, {"x": np.zeros((4, 0)), "y": np.ones((4, 1))})
    assert caught.value.variant == "InvalidGraph" and "broadcast against 0" in caught.value.reason


def sum_graph(precision):
    """x + y for [3, 4] inputs, and their formats: replicated in `precision` on one tile."""
    g = graph.ComputeGraph()
    x = g.host_input("x", [3, 4])
    y = g.host_input("y", [3, 4])
    g.set_outputs([g.add(x, y)])
    everywhere = mid.TensorFormat(precision, mid.Layout.row_major(mid.TensorTiling.replicated(1)))
    return g, {x: everywhere, y: everywhere}


def test_check_holds_outputs_to_expected_ones_under_onnxs_rule():
    g, formats = sum_graph(mid.Precision.F32)
    f32_only = mid.candidates_at_least(mid.extended_operator_candidates(1), mid.Precision.F32)
    kept = mid.lower(g, mid.LoweringConfig(1, formats, f32_only), mid.ToyCostModel())
    program = low.lower_to_tiles(kept, low.LowLoweringConfig(1))
    inputs = sim.random_inputs(g, 2)
    exact = inputs["x"] + inputs["y"]
    report = sim.check(g, kept, program, inputs, expected=[exact])
    [output] = report.outputs
    assert report.passed and output.expected.passed and output.expected.ratio <= 1
    assert output.max_rel_to_largest == output.max_abs_error / np.abs(exact).max()

    # One element 1% off: ONNX's rule names it with its ratio, and the output fails under it alone.
    off = exact.copy()
    off[2, 1] *= 1.01
    report = sim.check(g, kept, program, inputs, expected=[off])
    [output] = report.outputs
    simulated = sim.simulate(program, inputs).outputs[0]
    ratio = np.abs(simulated - off) / (1e-7 + 1e-3 * np.abs(off))
    assert output.expected.element == [2, 1] and output.expected.ratio == ratio.max() > 1
    assert (output.expected.simulated, output.expected.expected) == (simulated[2, 1], off[2, 1])
    assert output.max_abs_error <= output.tolerance and not output.passed and not report.passed
    # A looser rule lets it through.
    assert sim.check(g, kept, program, inputs, [off], sim.CloseRule(absolute=0, relative=0.02)).passed

    with pytest.raises(sim.SimError) as caught:
        sim.check(g, kept, program, inputs, expected=[exact, exact])
    assert (caught.value.variant, caught.value.outputs, caught.value.given) == ("ExpectedOutputCount", 1, 2)
    with pytest.raises(sim.SimError) as caught:
        sim.check(g, kept, program, inputs, expected=[exact.T])
    assert caught.value.variant == "ExpectedShape" and caught.value.actual == [4, 3]


def test_rounding_to_each_precision():
    values = np.array([1 / 3, 70000.0, -1e-9, 2.0])
    f16 = sim.round_to(mid.Precision.F16, values)
    with np.errstate(over="ignore"):  # 70000 is beyond F16 and rounds to infinity
        np.testing.assert_array_equal(f16, values.astype(np.float16).astype(np.float64))
    np.testing.assert_array_equal(sim.round_to(mid.Precision.F32, values), values.astype(np.float32))
    assert sim.round_to(mid.Precision.F8F143(0), 1000.0) == 480.0


@pytest.mark.parametrize("values, message", [
    ([["a"]], "values: expected an array of numbers"),
    (np.array([1 + 2j]), "values: expected an array of real numbers, got complex numbers"),
    (1 + 2j, "values: expected an array of real numbers, got complex numbers"),
    ([None], "values: expected an array of numbers"),
])
def test_rounding_refuses_what_is_no_real_number(values, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(")):
        sim.round_to(mid.Precision.F16, values)


def test_functions_built_in_python_compute_what_numpy_computes():
    g = graph.ComputeGraph()
    x = g.host_input("x", [8, 6])
    scale = g.parameter("scale", [6])
    bias = g.parameter("bias", [6])
    leaky = g.unary(graph.UnaryFunction(function=graph.UnaryFunctionKind.LeakyRelu, alpha=0.25, beta=0), x)
    product = g.binary(graph.BinaryFunctionKind.Mul, leaky, scale)
    soft = g.row_wise(graph.RowWiseFunction(function=graph.RowFunctionKind.Softmax, axes=[1], keep_dimensions=True), product)
    total = g.row_wise(graph.RowWiseFunction(function=graph.RowFunctionKind.ReduceSum, axes=[0], keep_dimensions=False), soft)
    normal = g.layer_normalization(graph.LayerNormalizationFunction(axis=1, epsilon=1e-5), x, scale, bias)
    g.set_outputs([soft, total, normal])
    assert g.value_shape(total) == [6]
    inputs = {"x": np.linspace(-2, 2, 48).reshape(8, 6), "scale": np.linspace(0.5, 1.5, 6), "bias": np.full(6, 0.125)}
    leaky_values = np.where(inputs["x"] >= 0, inputs["x"], np.float32(0.25) * inputs["x"]) * inputs["scale"]
    exps = np.exp(leaky_values - leaky_values.max(axis=1, keepdims=True))
    expected_soft = exps / exps.sum(axis=1, keepdims=True)
    centred = inputs["x"] - inputs["x"].mean(axis=1, keepdims=True)
    deviation = np.sqrt((centred ** 2).mean(axis=1, keepdims=True) + np.float32(1e-5))
    expected_normal = centred / deviation * inputs["scale"] + inputs["bias"]
    [got_soft, got_total, got_normal] = sim.evaluate(g, inputs)
    np.testing.assert_allclose(got_soft, expected_soft, rtol=1e-12)
    np.testing.assert_allclose(got_total, expected_soft.sum(axis=0), rtol=1e-12)
    np.testing.assert_allclose(got_normal, expected_normal, rtol=1e-12)
    row_f32 = mid.TensorFormat(mid.Precision.F32, mid.Layout.row_sharded(4))
    every_f32 = mid.TensorFormat(mid.Precision.F32, mid.Layout.row_major(mid.TensorTiling.replicated(4)))
    candidates = list(mid.default_operator_candidates(4)) + list(mid.function_operator_candidates(4))
    config = mid.LoweringConfig(4, operator_candidates=candidates)
    config = config.with_input(x, row_f32).with_input(scale, every_f32).with_input(bias, every_f32)
    planned = mid.lower(g, config, mid.ToyCostModel())
    program = low.lower_to_tiles(planned, low.LowLoweringConfig(4))
    assert sim.check(g, planned, program, inputs).passed
