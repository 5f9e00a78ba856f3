"""Format planning from Python: the library's cost model, Python cost models and explanations."""

import threading

import pytest

from codegen import graph, mid
from conftest import ROAD, road_graph


class PreferF32(mid.CostModel):
    """Operators in F32 cost nothing and those in F16 a lot; conversions cost one per element."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def operator_cost(self, operator, inputs, output):
        self.calls.append(("operator", operator, inputs, output))
        return 0 if output.format.precision == mid.Precision.F32 else 10 ** 9

    def rearrange_cost(self, shape, precision, from_, to):
        return 1

    def cast_cost(self, shape, from_, to):
        return 1


def precisions(planned):
    return [op.operator_plan.operator.variant == "Gemm" and op.operator_plan.operator.multiply
            for op in planned.operations if op.operator_plan is not None]


def test_toy_cost_model_plan_is_the_one_vekc_prints(vekc):
    g, config = road_graph(4)
    planned = mid.lower(g, config, mid.ToyCostModel())
    assert repr(planned) + "\n" == vekc("plan", ROAD).decode()
    assert planned.to_json() + "\n" == vekc("plan", ROAD, "--format", "json").decode()


def test_python_cost_model_changes_the_chosen_plan():
    g, config = road_graph(4)
    toy = mid.lower(g, config, mid.ToyCostModel())
    model = PreferF32()
    planned = mid.lower(g, config, model)
    assert planned != toy
    chosen = [op.operator_plan for op in planned.operations if op.operator_plan is not None]
    assert [plan.operator.variant for plan in chosen] == ["Gemm", "Gelu"]
    assert all(plan.requirements.output.format.precision == mid.Precision.F32 for plan in chosen)
    assert chosen[0].operator.multiply == mid.Precision.F32
    # The model saw the library's own records.
    kind, operator, inputs, output = model.calls[0]
    assert isinstance(operator, mid.MidOperator) and isinstance(output, mid.TensorType)
    assert all(isinstance(t, mid.TensorType) for t in inputs)
    # Casts into F32 were inserted, priced by the model.
    assert any(op.kind.variant == "CastPrecision" for op in planned.operations)


def test_explanation_marks_the_plan_the_model_chose(vekc):
    g, config = road_graph(4)
    assert mid.explain(g, config, mid.ToyCostModel()) == vekc("explain", ROAD).decode()
    decisions = mid.explain_plans(g, config, PreferF32())
    chosen = [d.plans[d.chosen] for d in decisions]
    assert all(p.operator_cost == 0 for p in chosen)
    assert mid.explanation_text(decisions) == mid.explain(g, config, PreferF32())


class Raising(PreferF32):
    def cast_cost(self, shape, from_, to):
        raise ZeroDivisionError("no price for " + repr(from_))


@pytest.mark.parametrize("result, error", [(-1, ValueError), (2 ** 64, ValueError), ("7", TypeError),
                                           (1.0, TypeError), (None, TypeError)])
def test_cost_model_results_must_be_costs(result, error):
    class Bad(PreferF32):
        def operator_cost(self, operator, inputs, output):
            return result

    g, config = road_graph(4)
    with pytest.raises(error, match="operator_cost"):
        mid.lower(g, config, Bad())


@pytest.mark.parametrize("call", [
    lambda: mid.LoweringConfig(70000),
    lambda: mid.LoweringConfig(-1),
    lambda: mid.default_operator_candidates(70000),
    lambda: mid.extended_operator_candidates(-4),
])
def test_tile_counts_out_of_range_are_value_errors(call):
    with pytest.raises(ValueError, match="tile_count: .* is outside 0 to 65535"):
        call()


def test_cost_model_exception_propagates_with_its_traceback():
    g, config = road_graph(4)
    with pytest.raises(ZeroDivisionError, match="no price for F16") as caught:
        mid.lower(g, config, Raising())
    assert caught.traceback[-1].name == "cast_cost"


def test_unimplemented_method_and_missing_init_are_refused():
    class Partial(mid.CostModel):
        def operator_cost(self, operator, inputs, output):
            return 1

    g, config = road_graph(4)
    with pytest.raises(TypeError, match="Partial does not implement"):
        mid.lower(g, config, Partial())

    class NoInit(PreferF32):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        mid.lower(g, config, NoInit())


def test_python_cost_model_runs_from_another_thread():
    g, config = road_graph(4)
    results = []
    worker = threading.Thread(target=lambda: results.append(mid.lower(g, config, PreferF32())))
    worker.start()
    worker.join(timeout=60)
    assert results == [mid.lower(g, config, PreferF32())]


def test_lowering_errors():
    g, config = road_graph(4)
    with pytest.raises(mid.LoweringError) as caught:
        mid.lower(g, mid.LoweringConfig(4), mid.ToyCostModel())
    assert caught.value.variant == "MissingInputType"
    assert caught.value.value == graph.ValueId(0)
    with pytest.raises(mid.LoweringError, match="EmptyTileGroup"):
        mid.lower(g, mid.LoweringConfig(0), mid.ToyCostModel())
