// The text form of graph records and errors, character for character.
#include <gtest/gtest.h>

#include <sstream>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

// Each GraphError alternative is paired with its exact text: a variant with no fields prints its
// bare name, one with a single unnamed field prints it in parentheses, and one with several prints
// them as named fields in braces, in declaration order.
TEST(GraphTextForm, ErrorsPrintTheirVariantAndFields) {
    const std::vector<std::pair<GraphError, std::string>> cases = {
        {GraphError::EmptyName{}, "EmptyName"},
        {GraphError::UnknownValue{ValueId(3)}, "UnknownValue(ValueId(3))"},
        {GraphError::UnknownSequence{ValueSequenceId(1)}, "UnknownSequence(ValueSequenceId(1))"},
        {GraphError::EmptyRepeat{}, "EmptyRepeat"},
        {GraphError::ShortSequence{ValueSequenceId(0), 3, 4},
         "ShortSequence { sequence: ValueSequenceId(0), available: 3, required: 4 }"},
        {GraphError::YieldArity{1, 2}, "YieldArity { expected: 1, actual: 2 }"},
        {GraphError::InvalidShape{"GEMM inner dimensions do not match"},
         "InvalidShape(\"GEMM inner dimensions do not match\")"},
        {GraphError::InvalidShape{"a \"quoted\" \\ path"}, R"(InvalidShape("a \"quoted\" \\ path"))"},
        {GraphError::SequenceShape{2}, "SequenceShape { entry: 2 }"},
        {GraphError::YieldShape{0}, "YieldShape { index: 0 }"},
    };
    // Both to_string and the stream operator must give the same text, so a change to one printing
    // path has to be made in the other as well.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(to_string(error), text);
        std::ostringstream stream;
        stream << error;
        EXPECT_EQ(stream.str(), text);
    }
}

TEST(GraphTextForm, RecordsPrintFieldsInDeclarationOrder) {
    ComputeGraph graph;
    // Values are numbered in creation order, so x is ValueId(0) and w is ValueId(1); the repeat
    // below creates ValueId(2) to ValueId(5), as the expected text shows.
    const ValueId x = *graph.host_input("x", {4, 16});
    const ValueId w = *graph.parameter("w", {16, 16});
    const ValueSequenceId s = *graph.value_sequence("ws", {w});
    (void)*graph.repeat(1, {x}, {}, {s}, [](RegionBuilder& body, const RepeatArguments& args) {
        // The body multiplies the carried [4, 16] value by the iterated [16, 16] one, giving a [4,
        // 16] yield that matches the carried shape.
        return std::expected<std::vector<ValueId>, GraphError>(std::vector{*body.gemm(args.carried[0], args.iterated[0])});
    });
    EXPECT_EQ(to_string(TensorShape{64, 128}), "[64, 128]");
    EXPECT_EQ(to_string(TensorShape{}), "[]");
    // Index 1 is w, the parameter, because x was added first.
    EXPECT_EQ(to_string(graph.inputs()[1]),
              "GraphInput { name: \"w\", kind: Parameter, value: ValueId(1), shape: [16, 16] }");
    // The body's GEMM takes OperationId(0) ahead of the repeat's OperationId(1). The repeat's
    // inputs list only the carried x, while the sequence appears by id under iterated_inputs, and
    // value_shapes gives each body value with its shape.
    EXPECT_EQ(to_string(graph.operations()[0]),
              "Operation { id: OperationId(1), inputs: [ValueId(0)], results: [ValueId(5)], kind: "
              "Repeat(Repeat { count: 1, carried_inputs: 1, invariant_inputs: 0, iterated_inputs: "
              "[ValueSequenceId(0)], body: Region { arguments: [ValueId(2), ValueId(3)], operations: "
              "[Operation { id: OperationId(0), inputs: [ValueId(2), ValueId(3)], results: [ValueId(4)], "
              "kind: Gemm }], yields: [ValueId(4)], value_shapes: {ValueId(2): [4, 16], ValueId(3): "
              "[16, 16], ValueId(4): [4, 16]} } }) }");
    EXPECT_EQ(to_string(graph.sequences()[0]),
              "ValueSequence { id: ValueSequenceId(0), name: \"ws\", values: [ValueId(1)] }");
    EXPECT_EQ(to_string(std::vector<ValueId>{ValueId(1), ValueId(2)}), "[ValueId(1), ValueId(2)]");
    EXPECT_EQ(to_string(RepeatArguments{}), "RepeatArguments { carried: [], invariants: [], iterated: [] }");
}

}  // namespace
}  // namespace codegen::graph
