// Result shapes and refusals of shape inference, including batch broadcasting.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

// One inference check: a kind, the input shapes, and either the expected shape or the expected
// InvalidShape message.
struct InferenceCase {
    const char* label;
    OperationKind kind;
    std::vector<TensorShape> inputs;
    std::variant<TensorShape, std::string> expected;  // a shape, or the InvalidShape message
};

// Gives input i the identifier i and its shape, so every identifier has a shape and ids keep the
// order of inputs.
std::expected<TensorShape, GraphError> infer(const OperationKind& kind, const std::vector<TensorShape>& inputs) {
    std::map<ValueId, TensorShape> shapes;
    std::vector<ValueId> ids;
    for (std::uint32_t i = 0; i < inputs.size(); ++i) {
        ids.emplace_back(i);
        shapes.emplace(ValueId(i), inputs[i]);
    }
    return infer_shape(kind, ids, shapes);
}

TEST(ShapeInference, ResultsAndMessagesFollowEachKindsRules) {
    // Batch axes align from the right, and an extent of 1 yields to the other side: {8,1} against
    // {5} gives {8,5}. The same rule lets 1 against 0 keep 1 while 0 against 5 is refused. A GEMM
    // with one side carrying extra batch axes takes those axes as they are. The case "add three
    // inputs" expects {2}, so the third input's shape does not enter the result.
    const std::vector<InferenceCase> cases = {
        {"gemm 2d", OperationKind::Gemm{}, {{2, 3}, {3, 4}}, TensorShape{2, 4}},
        {"gemm batch broadcast", OperationKind::Gemm{}, {{8, 1, 2, 3}, {5, 3, 4}}, TensorShape{8, 5, 2, 4}},
        {"gemm four batch axes", OperationKind::Gemm{}, {{2, 1, 3, 1, 5, 7}, {1, 6, 3, 7, 7, 9}},
         TensorShape{2, 6, 3, 7, 5, 9}},
        {"gemm one-sided batch", OperationKind::Gemm{}, {{4, 5, 7}, {2, 1, 4, 7, 9}}, TensorShape{2, 1, 4, 5, 9}},
        {"gemm rank one", OperationKind::Gemm{}, {{3}, {3, 4}}, "GEMM inputs must have rank at least two"},
        {"gemm inner", OperationKind::Gemm{}, {{2, 3}, {4, 5}}, "GEMM inner dimensions do not match"},
        {"gemm batch clash", OperationKind::Gemm{}, {{2, 2, 3}, {3, 3, 4}}, "dimensions 2 and 3 cannot be broadcast"},
        {"add broadcast", OperationKind::Add{}, {{4, 1}, {3}}, TensorShape{4, 3}},
        {"add scalar", OperationKind::Add{}, {{}, {2, 2}}, TensorShape{2, 2}},
        {"add two scalars", OperationKind::Add{}, {{}, {}}, TensorShape{}},
        {"add one against zero", OperationKind::Add{}, {{1}, {0}}, TensorShape{1}},
        {"add zeros", OperationKind::Add{}, {{0}, {0}}, TensorShape{0}},
        {"add zero against five", OperationKind::Add{}, {{0}, {5}}, "dimensions 0 and 5 cannot be broadcast"},
        {"gelu rank zero", OperationKind::Gelu{}, {{}}, TensorShape{}},
        {"gelu keeps shape", OperationKind::Gelu{}, {{7, 0, 3}}, TensorShape{7, 0, 3}},
        {"attention", OperationKind::FlashAttention{}, {{2, 16, 64}, {2, 32, 64}, {2, 32, 48}}, TensorShape{2, 16, 48}},
        {"attention batch", OperationKind::FlashAttention{}, {{3, 16, 64}, {1, 32, 64}, {1, 32, 48}},
         TensorShape{3, 16, 48}},
        {"attention batch clash", OperationKind::FlashAttention{}, {{3, 16, 64}, {2, 32, 64}, {2, 32, 48}},
         "dimensions 3 and 2 cannot be broadcast"},
        {"attention head", OperationKind::FlashAttention{}, {{16, 64}, {32, 32}, {32, 48}},
         "FlashAttention head or sequence dimensions do not match"},
        {"attention sequence", OperationKind::FlashAttention{}, {{16, 64}, {32, 64}, {31, 48}},
         "FlashAttention head or sequence dimensions do not match"},
        {"attention rank", OperationKind::FlashAttention{}, {{16, 64}, {64}, {32, 48}},
         "FlashAttention inputs must have rank at least two"},
        {"add one input", OperationKind::Add{}, {{2}}, "wrong input arity"},
        {"add three inputs", OperationKind::Add{}, {{2}, {2}, {9, 9}}, TensorShape{2}},
        {"repeat", OperationKind::Repeat{}, {{2}}, "repeat result shapes are defined by carried values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = infer(c.kind, c.inputs);
        // The variant chooses the branch: a shape means inference must succeed with exactly that
        // shape, and a message means it must fail with exactly that InvalidShape.
        if (const auto* shape = std::get_if<TensorShape>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << to_string(result.error());
            EXPECT_EQ(*result, *shape);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), GraphError(GraphError::InvalidShape{std::get<std::string>(c.expected)}));
        }
    }
}

TEST(ShapeInference, InputWithoutShapeIsAnArityError) {
    // ValueId 9 has no shape here. An input without a shape is reported as wrong arity, not as an
    // unknown value.
    const std::map<ValueId, TensorShape> shapes = {{ValueId(0), TensorShape{2}}};
    EXPECT_EQ(infer_shape(OperationKind::Add{}, {ValueId(0), ValueId(9)}, shapes).error(),
              GraphError(GraphError::InvalidShape{"wrong input arity"}));
}

}  // namespace
}  // namespace codegen::graph
