// Exact reference evaluation: each operation's meaning on small tensors worked by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "codegen/codegen.hpp"
#include "codegen/sim.hpp"

namespace codegen::sim {
namespace {

using graph::ComputeGraph;

// Wraps a shape and a data vector in a HostTensor.
HostTensor tensor(TensorShape shape, std::vector<double> data) { return HostTensor{std::move(shape), std::move(data)}; }

// Traced through: batch row [1, 2, 3] times b gives [1 + 3, 2 + 3] = [4, 5], and the zero row
// gives [0, 0]. Adding the bias [0.5, -10] to every row turns [4, 5] into [4.5, -5].
TEST(Reference, GemmAddAndGeluFollowTheirDefinitionsWithBroadcasting) {
    ComputeGraph g;
    const auto a = *g.host_input("a", {2, 2, 3});  // batch 2
    const auto b = *g.parameter("b", {3, 2});      // shared by the batch
    const auto bias = *g.parameter("bias", {2});   // a row added to every row
    const auto product = *g.gemm(a, b);
    const auto sum = *g.add(product, bias);
    const auto activated = *g.gelu(sum);
    ASSERT_TRUE(g.set_outputs({product, sum, activated}));
    const TensorMap inputs{
        {"a", tensor({2, 2, 3}, {1, 2, 3, 4, 5, 6, -1, 0, 1, 0, 0, 0})},
        {"b", tensor({3, 2}, {1, 0, 0, 1, 1, 1})},
        {"bias", tensor({2}, {0.5, -10})},
    };
    const auto outputs = evaluate(g, inputs);
    ASSERT_TRUE(outputs) << to_string(outputs.error());
    EXPECT_EQ((*outputs)[0], tensor({2, 2, 2}, {4, 5, 10, 11, 0, 1, 0, 0}));
    EXPECT_EQ((*outputs)[1], tensor({2, 2, 2}, {4.5, -5, 10.5, 1, 0.5, -9, 0.5, -10}));
    const auto gelu = [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); };
    // EXPECT_DOUBLE_EQ allows only 4 ULPs of difference, so the reference GELU must match the erf
    // form.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ((*outputs)[2].data[i], gelu((*outputs)[1].data[i]));
}

TEST(Reference, AttentionWeighsTheValuesBySoftmaxOfScaledScores) {
    ComputeGraph g;
    const auto q = *g.host_input("q", {1, 4});
    const auto k = *g.host_input("k", {2, 4});
    const auto v = *g.host_input("v", {2, 1});
    // The query, key and value shapes are [1, 4], [2, 4] and [2, 1], so the output is [1, 1].
    const auto o = *g.flash_attention(q, k, v);
    ASSERT_TRUE(g.set_outputs({o}));
    // Scores q.k / sqrt 4: 1 and 0, so the weights are e/(e+1) and 1/(e+1).
    const TensorMap inputs{{"q", tensor({1, 4}, {1, 1, 0, 0})},
                           {"k", tensor({2, 4}, {1, 1, 0, 0, 0, 0, 1, 1})},
                           {"v", tensor({2, 1}, {10, 20})}};
    const auto outputs = evaluate(g, inputs);
    ASSERT_TRUE(outputs);
    const double e = std::exp(1.0);
    EXPECT_DOUBLE_EQ((*outputs)[0].data[0], (10 * e + 20) / (e + 1));
}

TEST(Reference, RepeatThreadsCarriedValuesAndTakesOneSequenceElementPerIteration) {
    // With count 1, only step0 of the three elements is used; with count 3, every element is used
    // once, in order.
    for (const std::uint32_t count : {1U, 3U}) {
        ComputeGraph g;
        const auto x = *g.host_input("x", {1, 2});
        const auto scale = *g.parameter("scale", {2, 2});
        std::vector<graph::ValueId> steps;
        for (std::uint32_t i = 0; i < 3; ++i) steps.push_back(*g.parameter("step" + std::to_string(i), {1, 2}));
        const auto sequence = *g.value_sequence("steps", steps);
        // x <- x . scale + step_i
        const auto results = g.repeat(count, {x}, {scale}, {sequence},
                                      [](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                          -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                                          auto product = body.gemm(args.carried[0], args.invariants[0]);
                                          if (!product) return std::unexpected(product.error());
                                          auto next = body.add(*product, args.iterated[0]);
                                          if (!next) return std::unexpected(next.error());
                                          return std::vector<graph::ValueId>{*next};
                                      });
        ASSERT_TRUE(results) << to_string(results.error());
        ASSERT_TRUE(g.set_outputs({(*results)[0]}));
        const TensorMap inputs{{"x", tensor({1, 2}, {1, 2})},
                               {"scale", tensor({2, 2}, {2, 0, 0, 2})},
                               {"step0", tensor({1, 2}, {1, 0})},
                               {"step1", tensor({1, 2}, {0, 1})},
                               {"step2", tensor({1, 2}, {10, 10})}};
        const auto outputs = evaluate(g, inputs);
        ASSERT_TRUE(outputs) << to_string(outputs.error());
        // x <- 2x + step: [1, 2] -> [3, 4] -> [6, 9] -> [22, 28].
        const std::vector<double> expected = count == 1 ? std::vector<double>{3, 4} : std::vector<double>{22, 28};
        EXPECT_EQ((*outputs)[0].data, expected) << count;
    }
}

TEST(Reference, InputsMustBeGivenWithTheirShape) {
    ComputeGraph g;
    const auto x = *g.host_input("x", {2, 3});
    ASSERT_TRUE(g.set_outputs({*g.gelu(x)}));
    // An empty map is reported as the missing input "x".
    EXPECT_EQ(evaluate(g, {}).error(), SimError(SimError::MissingInput{"x"}));
    // InputShape holds the name, the declared shape, the given shape and the given element count.
    // It is raised both for a transposed shape and for the right shape with 5 elements instead of
    // 6.
    EXPECT_EQ(evaluate(g, {{"x", tensor({3, 2}, std::vector<double>(6))}}).error(),
              SimError(SimError::InputShape{"x", TensorShape{2, 3}, TensorShape{3, 2}, 6}));
    EXPECT_EQ(evaluate(g, {{"x", tensor({2, 3}, std::vector<double>(5))}}).error(),
              SimError(SimError::InputShape{"x", TensorShape{2, 3}, TensorShape{2, 3}, 5}));
}

TEST(Reference, RandomTensorsRepeatForASeedAndDifferAcrossSeeds) {
    // The same shape and seed give equal tensors, a different seed gives a different tensor, and
    // every element lies in [-1, 1).
    const HostTensor first = random_tensor({3, 5}, 7);
    EXPECT_EQ(first, random_tensor({3, 5}, 7));
    EXPECT_NE(first, random_tensor({3, 5}, 8));
    for (const double value : first.data) {
        EXPECT_GE(value, -1.0);
        EXPECT_LT(value, 1.0);
    }
}

}  // namespace
}  // namespace codegen::sim
