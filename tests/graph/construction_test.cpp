// Building a compute graph: identifier allocation, refusals that leave the graph unchanged.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

TEST(GraphConstruction, AllocatesOperationBeforeResultAndNumbersFromZero) {
    ComputeGraph graph;
    EXPECT_TRUE(graph.inputs().empty());
    EXPECT_TRUE(graph.operations().empty());
    // Inputs, parameters and operation results share one value counter, so a to d get 0 to 3.
    const ValueId a = *graph.host_input("a", {2, 3});
    const ValueId b = *graph.parameter("b", {3, 4});
    // GEMM of {2, 3} by {3, 4} gives {2, 4}, checked below.
    const ValueId c = *graph.gemm(a, b);
    const ValueId d = *graph.gelu(c);
    EXPECT_EQ(a, ValueId(0));
    EXPECT_EQ(b, ValueId(1));
    EXPECT_EQ(c, ValueId(2));
    EXPECT_EQ(d, ValueId(3));
    // Inputs and parameters add no operation, so only gemm and gelu appear, numbered from 0 by
    // their own counter.
    ASSERT_EQ(graph.operations().size(), 2u);
    EXPECT_EQ(graph.operations()[0],
              (Operation{OperationId(0), {a, b}, {c}, OperationKind::Gemm{}}));
    EXPECT_EQ(graph.operations()[1], (Operation{OperationId(1), {c}, {d}, OperationKind::Gelu{}}));
    EXPECT_EQ(graph.value_shape(c), TensorShape({2, 4}));
    // Parameters are listed among the inputs, told apart by GraphInputKind; b is the second entry.
    EXPECT_EQ(graph.inputs()[1], (GraphInput{"b", GraphInputKind::Parameter, b, TensorShape{3, 4}}));
    // One shape per value, inputs included.
    EXPECT_EQ(graph.value_shapes().size(), 4u);
}

TEST(GraphConstruction, AcceptsBlankDuplicateNamesAndDegenerateShapes) {
    ComputeGraph graph;
    // Only an empty name is refused; a blank name, a repeated name, a rank-zero shape and a zero
    // dimension are all accepted.
    EXPECT_TRUE(graph.host_input(" ", {}).has_value());
    EXPECT_TRUE(graph.host_input(" ", {0, 5}).has_value());
    EXPECT_EQ(graph.value_shape(ValueId(0)), TensorShape{});
    // {0, 5} holds 0 elements.
    EXPECT_EQ(graph.value_shape(ValueId(1))->elements(), 0u);
}

// Every refused call leaves the graph equal to what it was and consumes no identifier.
TEST(GraphConstruction, RefusedCallsLeaveTheGraphUnchanged) {
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {2, 3});
    const ValueId w = *graph.parameter("w", {4, 5});
    ASSERT_TRUE(graph.set_outputs({x}).has_value());
    // A copy taken before the refusals, compared with the graph after each one.
    const ComputeGraph before = graph;

    struct Refusal {
        const char* label;
        std::function<GraphError(ComputeGraph&)> call;
        GraphError expected;
    };
    // Only values 0 and 1 exist. Unknown identifiers are reported before any shape check, and
    // flash_attention with 8 and 5 reports 8, the first in argument order rather than the
    // smallest. x {2, 3} against w {4, 5} fails because the inner dimensions are 3 and 4.
    const std::vector<Refusal> refusals = {
        {"empty input name", [](ComputeGraph& g) { return g.host_input("", {1}).error(); }, GraphError::EmptyName{}},
        {"empty parameter name", [](ComputeGraph& g) { return g.parameter("", {1}).error(); },
         GraphError::EmptyName{}},
        {"unknown left", [&](ComputeGraph& g) { return g.gemm(ValueId(7), w).error(); },
         GraphError::UnknownValue{ValueId(7)}},
        {"unknown reported before shape", [&](ComputeGraph& g) { return g.add(x, ValueId(9)).error(); },
         GraphError::UnknownValue{ValueId(9)}},
        {"first unknown in order", [&](ComputeGraph& g) { return g.flash_attention(x, ValueId(8), ValueId(5)).error(); },
         GraphError::UnknownValue{ValueId(8)}},
        {"bad shapes", [&](ComputeGraph& g) { return g.gemm(x, w).error(); },
         GraphError::InvalidShape{"GEMM inner dimensions do not match"}},
        {"unknown output", [&](ComputeGraph& g) { return g.set_outputs({w, ValueId(3)}).error(); },
         GraphError::UnknownValue{ValueId(3)}},
        {"unknown operation input",
         [&](ComputeGraph& g) { return g.operation(OperationKind::Gelu{}, {ValueId(4)}, {TensorShape{1}}).error(); },
         GraphError::UnknownValue{ValueId(4)}},
        {"empty sequence name", [&](ComputeGraph& g) { return g.value_sequence("", {x}).error(); },
         GraphError::EmptyName{}},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.label);
        // One graph takes every call in turn, so a refusal that changed anything would also show
        // up in the later cases.
        EXPECT_EQ(refusal.call(graph), refusal.expected);
        EXPECT_EQ(graph, before);
    }
    // The next additions get the numbers the refused calls would have had.
    EXPECT_EQ(*graph.host_input("y", {3, 4}), ValueId(2));
    // y took 2, so 3 here shows that the refused calls used no value numbers.
    EXPECT_EQ(graph.add(x, x), ValueId(3));
    // The first operation ever added still gets 0, so the refused operation calls consumed no
    // operation number.
    EXPECT_EQ(graph.operations().back().id, OperationId(0));
    // The refused set_outputs left the earlier outputs in place.
    EXPECT_EQ(graph.outputs(), std::vector<ValueId>{x});
}

TEST(GraphConstruction, OutputsAreReplacedWhole) {
    ComputeGraph graph;
    const ValueId v = *graph.host_input("v", {2});
    const ValueId u = *graph.gelu(v);
    // Repeated outputs are kept as given.
    ASSERT_TRUE(graph.set_outputs({v, v}).has_value());
    EXPECT_EQ(graph.outputs(), (std::vector<ValueId>{v, v}));
    ASSERT_TRUE(graph.set_outputs(std::vector<ValueId>{u}).has_value());
    EXPECT_EQ(graph.outputs(), std::vector<ValueId>{u});
    // An empty list clears the outputs.
    ASSERT_TRUE(graph.set_outputs({}).has_value());
    EXPECT_TRUE(graph.outputs().empty());
}

TEST(GraphConstruction, ExplicitOperationTakesGivenShapesWithoutInference) {
    ComputeGraph graph;
    const ValueId v = *graph.host_input("v", {2});
    // The given result shapes are taken as they are, unrelated to the {2} inputs, and the two
    // results get consecutive numbers after v.
    const auto results = graph.operation(OperationKind::Add{}, {v, v}, {TensorShape{9, 9}, TensorShape{}});
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, (std::vector<ValueId>{ValueId(1), ValueId(2)}));
    EXPECT_EQ(graph.value_shape(ValueId(1)), TensorShape({9, 9}));
    EXPECT_EQ(graph.value_shape(ValueId(2)), TensorShape{});
}

TEST(Shapes, ElementCountIsA64BitProduct) {
    // The empty shape has one element, the empty product.
    EXPECT_EQ(TensorShape{}.elements(), 1u);
    EXPECT_EQ((TensorShape{2, 3, 4}.elements()), 24u);
    // 65536 squared is 4294967296, one past the 32-bit range, so the count must be 64-bit.
    EXPECT_EQ((TensorShape{65536, 65536}.elements()), 4294967296u);
    // Any zero dimension makes the count zero.
    EXPECT_EQ((TensorShape{7, 0, 9}.elements()), 0u);
    // Identifiers order by number, 2 before 10.
    EXPECT_LT(ValueId(2), ValueId(10));
}

TEST(Shapes, TradeWithPlainVectors) {
    // Callers holding a std::vector of dimensions compare and convert without naming the inline vector.
    const TensorShape shape{64, 128};
    EXPECT_EQ(shape, (std::vector<std::uint32_t>{64, 128}));
    EXPECT_NE(shape, (std::vector<std::uint32_t>{64}));
    EXPECT_EQ(shape.dimensions, (std::vector<std::uint32_t>{64, 128}));
    const std::vector<std::uint32_t> dimensions = shape.dimensions;
    // Building from a plain vector gives back an equal shape.
    EXPECT_EQ(TensorShape(dimensions), shape);
}

TEST(ValueSequences, CheckNamesMembersAndShapes) {
    ComputeGraph graph;
    const ValueId a = *graph.parameter("a", {2, 3});
    const ValueId b = *graph.parameter("b", {2, 3});
    const ValueId c = *graph.parameter("c", {3, 2});
    // An empty sequence is accepted and takes number 0.
    EXPECT_EQ(graph.value_sequence("s", {}), ValueSequenceId(0));
    // Members may repeat.
    EXPECT_EQ(graph.value_sequence("t", {a, a, b}), ValueSequenceId(1));
    // c's {3, 2} differs from a's {2, 3}; the error carries 2, the index of c in the list.
    EXPECT_EQ(graph.value_sequence("u", {a, b, c}).error(), GraphError(GraphError::SequenceShape{2}));
    EXPECT_EQ(graph.value_sequence("u", {a, ValueId(9)}).error(), GraphError(GraphError::UnknownValue{ValueId(9)}));
    // The two refusals consumed no sequence number, so this sequence gets 2.
    const ValueSequenceId third = *graph.value_sequence("v", {c});
    EXPECT_EQ(third.index(), 2u);
    EXPECT_EQ(graph.sequences()[1], (ValueSequence{ValueSequenceId(1), "t", {a, a, b}}));
}

}  // namespace
}  // namespace codegen::graph
