// Repeat loops: identifier order, argument checks, body refusals and the counters they consume.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

using Yields = std::expected<std::vector<ValueId>, GraphError>;

// x [4, 16], three [16, 16] parameters and the sequence "weights" over them.
struct WeightsGraph {
    ComputeGraph graph;
    ValueId x;
    std::vector<ValueId> weights;
    ValueSequenceId sequence;

    // The four values created here take identifiers 0 to 3. The sequence uses its own counter, so
    // the first value made afterwards is 4.
    WeightsGraph() {
        x = *graph.host_input("x", {4, 16});
        for (const char* name : {"w0", "w1", "w2"}) weights.push_back(*graph.parameter(name, {16, 16}));
        sequence = *graph.value_sequence("weights", weights);
    }
};

// One step multiplies the carried value by this step's sequence element. [4,16] x [16,16] keeps
// the carried shape [4,16], so the single yield matches the single carried input. A GEMM error is
// passed through as the body's error.
Yields multiply_by_weight(RegionBuilder& body, const RepeatArguments& args) {
    auto product = body.gemm(args.carried[0], args.iterated[0]);
    if (!product) return std::unexpected(product.error());
    return std::vector{*product};
}

TEST(Repeat, IdentifiersFollowArgumentsThenBodyThenRepeat) {
    WeightsGraph g;
    // A count of 3 equals the sequence length, the most it accepts.
    const auto results = g.graph.repeat(3, {g.x}, {}, {g.sequence}, multiply_by_weight);
    ASSERT_TRUE(results.has_value()) << to_string(results.error());
    // Arguments take 4 (carried x) and 5 (the iterated element), the body GEMM takes 6, and the
    // repeat's result takes 7.
    EXPECT_EQ(*results, std::vector<ValueId>{ValueId(7)});

    ASSERT_EQ(g.graph.operations().size(), 1u);
    const Operation& op = g.graph.operations()[0];
    // The body GEMM consumed operation 0 first, so the repeat itself gets 1; body and graph share
    // the operation counter.
    EXPECT_EQ(op.id, OperationId(1));
    // Iterated sequences do not appear as inputs; they are recorded in iterated_inputs.
    EXPECT_EQ(op.inputs, std::vector<ValueId>{g.x});
    const Repeat& repeat = op.kind.get_if<OperationKind::Repeat>()->repeat;
    EXPECT_EQ(repeat.count, 3u);
    EXPECT_EQ(repeat.carried_inputs, 1u);
    EXPECT_EQ(repeat.invariant_inputs, 0u);
    EXPECT_EQ(repeat.iterated_inputs, std::vector<ValueSequenceId>{g.sequence});
    EXPECT_EQ(repeat.body.arguments, (std::vector<ValueId>{ValueId(4), ValueId(5)}));
    ASSERT_EQ(repeat.body.operations.size(), 1u);
    EXPECT_EQ(repeat.body.operations[0],
              (Operation{OperationId(0), {ValueId(4), ValueId(5)}, {ValueId(6)}, OperationKind::Gemm{}}));
    EXPECT_EQ(repeat.body.yields, std::vector<ValueId>{ValueId(6)});
    // The iterated argument 5 has the shape of one sequence element, [16,16], not of the whole
    // sequence.
    EXPECT_EQ(repeat.body.value_shapes,
              (std::map<ValueId, TensorShape>{
                  {ValueId(4), {4, 16}}, {ValueId(5), {16, 16}}, {ValueId(6), {4, 16}}}));
    EXPECT_EQ(g.graph.value_shape(ValueId(7)), TensorShape({4, 16}));
    // Body values are not top-level values.
    EXPECT_FALSE(g.graph.value_shape(ValueId(6)).has_value());
    // Body values stay unknown at top level, both the body's own result 6 and the argument 5.
    EXPECT_EQ(g.graph.gelu(ValueId(6)).error(), GraphError(GraphError::UnknownValue{ValueId(6)}));
    EXPECT_EQ(g.graph.set_outputs({ValueId(5)}).error(), GraphError(GraphError::UnknownValue{ValueId(5)}));
}

TEST(Repeat, ArgumentGroupsSplitInCarriedInvariantIteratedOrder) {
    WeightsGraph g;
    const ValueId bias = *g.graph.parameter("bias", {4, 16});
    RepeatArguments seen;
    // The same sequence may be iterated twice; each use gets its own argument.
    const auto results = g.graph.repeat(2, {g.x, bias}, {g.weights[0]}, {g.sequence, g.sequence},
                                        [&](RegionBuilder& body, const RepeatArguments& args) -> Yields {
                                            seen = args;
                                            return std::vector{*body.add(args.carried[0], args.carried[1]),
                                                               args.carried[1]};
                                        });
    ASSERT_TRUE(results.has_value());
    // bias took 4, so arguments are numbered carried first (5, 6), then invariants (7), then
    // iterated (8, 9).
    EXPECT_EQ(seen.carried, (std::vector<ValueId>{ValueId(5), ValueId(6)}));
    EXPECT_EQ(seen.invariants, std::vector<ValueId>{ValueId(7)});
    EXPECT_EQ(seen.iterated, (std::vector<ValueId>{ValueId(8), ValueId(9)}));
    // The body addition took 10, and the results take 11 and 12, one per carried value. The second
    // yield passes carried[1] through unchanged.
    EXPECT_EQ(*results, (std::vector<ValueId>{ValueId(11), ValueId(12)}));
    // Inputs list carried values and then invariants; sequences are absent.
    EXPECT_EQ(g.graph.operations()[0].inputs, (std::vector<ValueId>{g.x, bias, g.weights[0]}));
}

TEST(Repeat, ChecksBeforeTheBodyInOrderAndConsumeNothing) {
    WeightsGraph g;
    // Each refusal is compared against this copy, so a refusal may neither add nor consume
    // anything.
    const ComputeGraph before = g.graph;
    int calls = 0;
    const RegionBuild counting = [&](RegionBuilder& body, const RepeatArguments& args) {
        ++calls;
        return multiply_by_weight(body, args);
    };
    struct Refusal {
        const char* label;
        std::uint32_t count;
        std::vector<ValueId> carried;
        std::vector<ValueId> invariants;
        std::vector<ValueSequenceId> iterated;
        GraphError expected;
    };
    // Each case holds several faults, and the expected error is the one checked first. A zero
    // count comes before the unknown value 50, and an unknown carried value comes before the
    // unknown sequence 9. ShortSequence lists the sequence, its length 3 and the count 4.
    const std::vector<Refusal> refusals = {
        {"zero count first", 0, {ValueId(50)}, {}, {ValueSequenceId(9)}, GraphError::EmptyRepeat{}},
        {"unknown carried before sequences", 2, {ValueId(50)}, {}, {ValueSequenceId(9)},
         GraphError::UnknownValue{ValueId(50)}},
        {"unknown invariant", 2, {g.x}, {ValueId(51)}, {}, GraphError::UnknownValue{ValueId(51)}},
        {"unknown sequence", 2, {g.x}, {}, {g.sequence, ValueSequenceId(9)},
         GraphError::UnknownSequence{ValueSequenceId(9)}},
        {"short sequence", 4, {g.x}, {}, {g.sequence}, GraphError::ShortSequence{g.sequence, 3, 4}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(g.graph.repeat(r.count, r.carried, r.invariants, r.iterated, counting).error(), r.expected);
        EXPECT_EQ(g.graph, before);
    }
    // The body is never built for a refused repeat.
    EXPECT_EQ(calls, 0);
    // Counts up to the sequence's length are accepted.
    EXPECT_TRUE(g.graph.repeat(3, {g.x}, {}, {g.sequence}, counting).has_value());
    EXPECT_TRUE(g.graph.repeat(2, {g.x}, {}, {g.sequence}, counting).has_value());
    // One build per accepted repeat.
    EXPECT_EQ(calls, 2);
}

TEST(Repeat, EmptySequenceIsShortForAnyCount) {
    ComputeGraph graph;
    const ValueSequenceId empty = *graph.value_sequence("s", {});
    // No carried value, so the body would fail on carried[0]; the length check refuses first with
    // length 0 against count 1.
    EXPECT_EQ(graph.repeat(1, {}, {}, {empty}, multiply_by_weight).error(),
              GraphError(GraphError::ShortSequence{empty, 0, 1}));
}

TEST(Repeat, BodyFailuresKeepOnlyTheConsumedCounters) {
    struct Failure {
        const char* label;
        RegionBuild build;
        GraphError expected;
    };
    // In every case the body adds one operation (consuming OperationId 0 and ValueId 6).
    const std::vector<Failure> failures = {
        {"top-level value inside the body",
         [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
             (void)*body.add(args.carried[0], args.carried[0]);
             // ValueId 0 is the top-level x, which the body does not know.
             auto bad = body.add(args.carried[0], ValueId(0));
             if (!bad) return std::unexpected(bad.error());
             return std::vector{*bad};
         },
         GraphError::UnknownValue{ValueId(0)}},
        {"shape inference in the body",
         [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
             (void)*body.add(args.carried[0], args.carried[0]);
             // [4,16] x [4,16]: the inner dimensions 16 and 4 differ.
             auto bad = body.gemm(args.carried[0], args.carried[0]);
             if (!bad) return std::unexpected(bad.error());
             return std::vector{*bad};
         },
         GraphError::InvalidShape{"GEMM inner dimensions do not match"}},
        {"too many yields",
         [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
             const ValueId sum = *body.add(args.carried[0], args.carried[0]);
             // Two yields for one carried value: YieldArity lists 1 expected and 2 given.
             return std::vector{sum, sum};
         },
         GraphError::YieldArity{1, 2}},
        {"yield of another shape",
         [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
             (void)*body.add(args.carried[0], args.carried[0]);
             // The element w is [16,8] against carried [4,16]. The 0 is the index of the offending
             // yield.
             return std::vector{args.iterated[0]};
         },
         GraphError::YieldShape{0}},
        {"yield of a top-level value",
         [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
             (void)*body.add(args.carried[0], args.carried[0]);
             // A top-level value yielded from the body is reported as a shape mismatch, not as an
             // unknown value.
             return std::vector{ValueId(0)};
         },
         GraphError::YieldShape{0}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.label);
        ComputeGraph graph;
        const ValueId x = *graph.host_input("x", {4, 16});
        const ValueId w = *graph.parameter("w", {16, 8});
        const ValueSequenceId s = *graph.value_sequence("s", {w, w});
        EXPECT_EQ(graph.repeat(2, {x}, {w}, {s}, f.build).error(), f.expected);
        // No operation and only x and w survive the failure, yet the counters the body used stay
        // used.
        EXPECT_TRUE(graph.operations().empty());
        EXPECT_EQ(graph.value_shapes().size(), 2u);
        // Arguments took 2..4 and the body's addition 5; the next value comes after them.
        EXPECT_EQ(*graph.gelu(x), ValueId(6));
        // The body's addition consumed operation 0, so the gelu gets 1.
        EXPECT_EQ(graph.operations().back().id, OperationId(1));
    }
}

TEST(Repeat, BodyMayYieldItsArgumentsAndNeedNotCarryAnything) {
    WeightsGraph g;
    const ValueId same = *g.graph.parameter("same", {4, 16});
    // The invariant has the carried shape [4,16], so yielding it unchanged is a valid step.
    const auto passthrough = g.graph.repeat(
        2, {g.x}, {same}, {}, [](RegionBuilder&, const RepeatArguments& args) -> Yields {
            return std::vector{args.invariants[0]};
        });
    ASSERT_TRUE(passthrough.has_value());
    EXPECT_EQ(passthrough->size(), 1u);

    // Count 1 fits the 3-element sequence. With nothing carried the body yields nothing, and the
    // repeat has no results.
    const auto nothing = g.graph.repeat(1, {}, {g.x}, {g.sequence}, [](RegionBuilder&, const RepeatArguments&) {
        return Yields(std::vector<ValueId>{});
    });
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
    EXPECT_TRUE(g.graph.operations().back().results.empty());
}

TEST(Repeat, OnlyRepeatBuildsLoops) {
    // An explicitly appended repeat could carry a body that does not match its inputs; the graph
    // refuses it, in the graph and in a body alike, and consumes no identifier.
    WeightsGraph g;
    const GraphError refusal = GraphError::InvalidShape{"repeat result shapes are defined by carried values"};
    const ComputeGraph before = g.graph;
    // A Repeat kind built through the general operation path is refused with the same message
    // shape inference gives.
    EXPECT_EQ(g.graph.operation(OperationKind::Repeat{}, {g.x}, {TensorShape{4, 16}}).error(), refusal);
    EXPECT_EQ(g.graph, before);
    // Unknown inputs come first, as for every operation.
    EXPECT_EQ(g.graph.operation(OperationKind::Repeat{}, {ValueId(99)}, {TensorShape{4, 16}}).error(),
              GraphError{GraphError::UnknownValue{ValueId(99)}});
    // The same refusal raised inside a body becomes the error of the enclosing repeat.
    const auto nested = g.graph.repeat(1, {g.x}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
        auto inner = body.operation(OperationKind::Repeat{}, {args.carried[0]}, {TensorShape{4, 16}});
        if (!inner) return std::unexpected(inner.error());
        return *inner;
    });
    EXPECT_EQ(nested.error(), refusal);
}

}  // namespace
}  // namespace codegen::graph
