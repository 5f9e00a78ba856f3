"""Building compute graphs from Python: construction, repeat bodies and every refusal."""

import copy

import pytest

import codegen
from codegen import graph
from codegen.graph import ComputeGraph, GraphError, OperationKind, ValueId, ValueSequenceId


def test_construction_records_and_text_form():
    g = ComputeGraph()
    x = g.host_input("x", (2, 3))
    w = g.parameter("w", [3, 4])
    y = g.gemm(x, w)
    assert (x, w, y) == (ValueId(0), ValueId(1), ValueId(2))
    assert g.value_shape(y) == [2, 4]
    assert g.value_shape(ValueId(99)) is None
    [op] = g.operations()
    assert op.kind == OperationKind.Gemm and op.kind.variant == "Gemm"
    assert op.inputs == [x, w] and op.results == [y]
    assert [i.kind for i in g.inputs()] == [graph.GraphInputKind.Host, graph.GraphInputKind.Parameter]
    assert repr(g.inputs()[0]) == 'GraphInput { name: "x", kind: Host, value: ValueId(0), shape: [2, 3] }'
    assert repr(op) == ("Operation { id: OperationId(0), inputs: [ValueId(0), ValueId(1)], "
                        "results: [ValueId(2)], kind: Gemm }")
    assert op.to_json() == '{"id": 0, "inputs": [0, 1], "results": [2], "kind": "Gemm"}'
    # The explicit form of an operation, with the shapes given.
    [a, b] = g.operation(OperationKind.Add, [y, y], [[2, 4], [5]])
    assert g.value_shapes()[b] == [5]


# Each refused call, the error's variant and fields, and its text form.
REFUSALS = [
    (lambda g, x: g.host_input("", [1]), "EmptyName", {}, "EmptyName"),
    (lambda g, x: g.gelu(ValueId(42)), "UnknownValue", {"value": ValueId(42)}, "UnknownValue(ValueId(42))"),
    (lambda g, x: g.gemm(x, x), "InvalidShape", None, None),
    (lambda g, x: g.repeat(0, [x], [], [], lambda b, a: []), "EmptyRepeat", {}, "EmptyRepeat"),
    (lambda g, x: g.repeat(2, [x], [], [ValueSequenceId(5)], lambda b, a: []), "UnknownSequence",
     {"sequence": ValueSequenceId(5)}, "UnknownSequence(ValueSequenceId(5))"),
    (lambda g, x: g.repeat(3, [x], [], [g.value_sequence("s", [x, x])], lambda b, a: [a.carried[0]]),
     "ShortSequence", {"sequence": ValueSequenceId(0), "available": 2, "required": 3},
     "ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }"),
    (lambda g, x: g.repeat(1, [x], [], [], lambda b, a: []), "YieldArity", {"expected": 1, "actual": 0},
     "YieldArity { expected: 1, actual: 0 }"),
    (lambda g, x: g.repeat(1, [x], [], [], lambda b, a: [ValueId(0)]), "YieldShape", {"index": 0},
     "YieldShape { index: 0 }"),
    (lambda g, x: g.value_sequence("s", [x, g.host_input("y", [3])]), "SequenceShape", {"entry": 1},
     "SequenceShape { entry: 1 }"),
]


@pytest.mark.parametrize("call, variant, fields, text", REFUSALS, ids=[r[1] for r in REFUSALS])
def test_refusals_raise_graph_error_with_variant_and_fields(call, variant, fields, text):
    g = ComputeGraph()
    x = g.host_input("x", [4, 8])
    with pytest.raises(GraphError) as caught:
        call(g, x)
    error = caught.value
    assert isinstance(error, codegen.Error)
    assert error.variant == variant
    if fields is not None:
        assert error.fields == fields
        for name, value in fields.items():
            assert getattr(error, name) == value
    if text is not None:
        assert str(error) == repr(error) == text
    assert error.to_json().startswith('"' + variant if not error.fields else '{"' + variant)


def test_invalid_shape_carries_the_library_message():
    g = ComputeGraph()
    x = g.host_input("x", [4, 8])
    with pytest.raises(GraphError) as caught:
        g.gemm(x, x)
    assert caught.value.variant == "InvalidShape"
    assert str(caught.value) == 'InvalidShape(' + '"' + caught.value.message + '")'
    assert caught.value.message


def test_refused_call_leaves_the_graph_unchanged():
    g = ComputeGraph()
    x = g.host_input("x", [4, 8])
    before = copy.copy(g)
    with pytest.raises(GraphError):
        g.gemm(x, ValueId(7))
    assert g == before and repr(g) == repr(before)


def test_repeat_body_is_a_python_function():
    g = ComputeGraph()
    x = g.host_input("x", [4, 16])
    bias = g.parameter("b", [4, 16])
    ws = g.value_sequence("ws", [g.parameter(f"w{i}", [16, 16]) for i in range(3)])
    seen = []

    def body(builder, arguments):
        seen.append(arguments)
        h = builder.gemm(arguments.carried[0], arguments.iterated[0])
        return [builder.add(h, arguments.invariants[0])]

    [out] = g.repeat(3, [x], [bias], [ws], body)
    [arguments] = seen
    assert repr(arguments) == ("RepeatArguments { carried: [ValueId(5)], invariants: [ValueId(6)], "
                               "iterated: [ValueId(7)] }")
    loop = g.operations()[-1]
    assert loop.kind.variant == "Repeat"
    assert loop.kind.repeat.count == 3
    assert [o.kind for o in loop.kind.repeat.body.operations] == [OperationKind.Gemm, OperationKind.Add]
    assert g.value_shape(out) == [4, 16]


def test_region_builder_is_refused_after_its_body():
    g = ComputeGraph()
    x = g.host_input("x", [2, 2])
    kept = []

    def body(builder, arguments):
        kept.append(builder)
        return [builder.add(arguments.carried[0], arguments.carried[0])]

    g.repeat(1, [x], [], [], body)
    with pytest.raises(ValueError, match="already built"):
        kept[0].add(x, x)


def test_exception_in_repeat_body_propagates_with_its_traceback():
    g = ComputeGraph()
    x = g.host_input("x", [2, 2])

    def failing_body(builder, arguments):
        raise KeyError("from the body")

    with pytest.raises(KeyError, match="from the body") as caught:
        g.repeat(1, [x], [], [], failing_body)
    assert any(entry.name == "failing_body" for entry in caught.traceback)
    # A graph error raised inside the body reaches the caller as it is.
    with pytest.raises(GraphError) as caught:
        g.repeat(1, [x], [], [], lambda b, a: [b.gemm(a.carried[0], ValueId(77))])
    assert caught.value.variant == "UnknownValue"


@pytest.mark.parametrize("count, error", [(-1, ValueError), (2 ** 32, ValueError), (1.5, TypeError)])
def test_bad_repeat_counts_are_python_errors(count, error):
    g = ComputeGraph()
    x = g.host_input("x", [2, 2])
    with pytest.raises(error, match="count"):
        g.repeat(count, [x], [], [], lambda b, a: [a.carried[0]])
    assert len(g.operations()) == 0


@pytest.mark.parametrize("shape, error", [
    ([1, -2], ValueError), ([2 ** 32], ValueError), ("ab", TypeError), ([1.5], TypeError), (7, TypeError),
])
def test_bad_shapes_are_python_errors(shape, error):
    g = ComputeGraph()
    with pytest.raises(error, match="shape"):
        g.host_input("x", shape)
    assert g.inputs() == []


def test_movements_infer_their_shapes_and_refusals_carry_the_message():
    g = ComputeGraph()
    x = g.host_input("x", [2, 3, 4])
    transposed = g.movement(graph.MovementFunction(movement=graph.MovementKind.Transpose, axes=[2, 0, 1]), x)
    assert g.value_shape(transposed) == [4, 2, 3]
    [op] = g.operations()
    assert op.kind.variant == "Movement" and op.inputs == [x] and op.results == [transposed]
    # A negative step walks backwards: positions 3 and 1 of the last axis.
    backwards = graph.MovementFunction(movement=graph.MovementKind.Slice, starts=[0, 0, 3], steps=[1, 1, -2],
                                       shape=[2, 3, 2])
    assert g.value_shape(g.movement(backwards, x)) == [2, 3, 2]
    before = copy.copy(g)
    with pytest.raises(GraphError) as caught:
        g.movement(graph.MovementFunction(movement=graph.MovementKind.Reshape, shape=[5, 5]), x)
    assert caught.value.variant == "InvalidShape"
    assert caught.value.message == "the shape [5, 5] does not hold the 24 elements of the input"
    assert g == before
    # Inside a repeat body too.
    [r] = g.repeat(2, [x], [], [], lambda b, a: [
        b.movement(graph.MovementFunction(movement=graph.MovementKind.Reshape, shape=[2, 3, 4]),
                   b.movement(graph.MovementFunction(movement=graph.MovementKind.Reshape, shape=[6, 4]), a.carried[0]))])
    assert g.value_shape(r) == [2, 3, 4]


def test_joinings_infer_their_shapes_and_refusals_carry_the_message():
    g = ComputeGraph()
    x = g.host_input("x", [2, 3])
    y = g.host_input("y", [2, 5])
    joined = g.join(graph.JoinFunction(join=graph.JoinKind.Concat, axis=1), x, y)
    assert g.value_shape(joined) == [2, 8]
    [op] = g.operations()
    assert op.kind.variant == "Join" and op.inputs == [x, y] and op.results == [joined]
    picked = g.join(graph.JoinFunction(join=graph.JoinKind.Select, shape=[2, 1], mask=[1, 0]), x, x)
    assert g.value_shape(picked) == [2, 3]
    before = copy.copy(g)
    with pytest.raises(GraphError) as caught:
        g.join(graph.JoinFunction(join=graph.JoinKind.Concat, axis=0), x, y)
    assert caught.value.variant == "InvalidShape"
    assert caught.value.message == "inputs of shapes [2, 3] and [2, 5] do not join along axis 0"
    assert g == before
    # Inside a repeat body too.
    [r] = g.repeat(2, [x], [], [], lambda b, a: [
        b.join(graph.JoinFunction(join=graph.JoinKind.Select, shape=[], mask=[0]), a.carried[0], a.carried[0])])
    assert g.value_shape(r) == [2, 3]
