// Checking lowered programs: plans that compute what their graph means pass at any tile count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline.hpp"

namespace codegen::sim {
namespace {

using testing::lower;
using testing::road;

TEST(Check, TheRoadGraphPassesAtEveryTileCountWithTheSameNumbers) {
    std::optional<CheckReport> first;
    for (const std::uint16_t tiles : {1, 2, 3, 4, 8, 16}) {
        const auto built = road(tiles, mid::Precision::F16{});
        const auto lowered = lower(built.graph, tiles, built.formats);
        ASSERT_TRUE(lowered) << lowered.error();
        const auto report = check(built.graph, lowered->planned, lowered->program, testing::inputs_for(built.graph, 3));
        ASSERT_TRUE(report) << to_string(report.error());
        EXPECT_TRUE(report->passed) << tiles << ": " << to_string(*report);
        ASSERT_EQ(report->outputs.size(), 1U);
        EXPECT_GT(report->outputs[0].max_abs_error, 0.0);
        // The tiles compute the plan's numbers exactly, so the figures do not depend on the tile count.
        if (first) {
            EXPECT_EQ(report->outputs, first->outputs) << tiles;
        }
        first = *report;
    }
}

TEST(Check, APlanInLowerPrecisionCostsMoreAndIsAllowedMore) {
    // The default catalogue multiplies in F16 even when the inputs arrive in F32; without its F16
    // entries everything stays in F32.
    const auto built = road(4, mid::Precision::F32{});
    std::vector<mid::OperatorCandidate> f32_only;
    for (const mid::OperatorCandidate& candidate : mid::default_operator_candidates(4)) {
        if (candidate.output.format.precision == mid::Precision(mid::Precision::F32{})) f32_only.push_back(candidate);
    }
    std::vector<OutputCheck> figures;
    for (const auto& candidates : {mid::default_operator_candidates(4), f32_only}) {
        const auto lowered = lower(built.graph, 4, built.formats, candidates);
        ASSERT_TRUE(lowered) << lowered.error();
        const auto report = check(built.graph, lowered->planned, lowered->program, testing::inputs_for(built.graph, 0));
        ASSERT_TRUE(report && report->passed);
        figures.push_back(report->outputs[0]);
    }
    EXPECT_GT(figures[0].max_abs_error, 100 * figures[1].max_abs_error);
    EXPECT_GT(figures[0].tolerance, 100 * figures[1].tolerance);
    EXPECT_LT(figures[1].max_abs_error, 1e-4);
}

// x [8, inner] . w [inner, 16], both arriving in `precision` row-sharded on two tiles and planned
// in it, checked on `inputs` (random ones from seed 5 when empty).
struct LongSum {
    graph::ComputeGraph graph;
    testing::Lowered lowered;
    TensorMap inputs;
};

LongSum long_sum(std::uint32_t inner, const mid::Precision& precision, TensorMap inputs = {}) {
    LongSum sum;
    const auto x = *sum.graph.host_input("x", {8, inner});
    const auto w = *sum.graph.parameter("w", {inner, 16});
    (void)sum.graph.set_outputs({*sum.graph.gemm(x, w)});
    const auto arriving = testing::format(precision, mid::Layout::row_sharded(2));
    std::vector<mid::OperatorCandidate> candidates;
    for (const mid::OperatorCandidate& candidate : mid::default_operator_candidates(2)) {
        if (candidate.output.format.precision == precision) candidates.push_back(candidate);
    }
    sum.lowered = *lower(sum.graph, 2, {{x, arriving}, {w, arriving}}, candidates);
    sum.inputs = inputs.empty() ? testing::inputs_for(sum.graph, 5) : std::move(inputs);
    return sum;
}

TEST(Check, TheToleranceIsTheSmallerOfTheWorstCaseBoundAndSixteenSpreads) {
    for (const std::uint32_t inner : {128U, 65536U}) {
        SCOPED_TRACE(inner);
        const LongSum sum = long_sum(inner, mid::Precision::F32{});
        const auto report = check(sum.graph, sum.lowered.planned, sum.lowered.program, sum.inputs);
        const auto planned = evaluate_planned(sum.lowered.planned, sum.inputs);
        const auto exact = evaluate(sum.graph, sum.inputs);
        ASSERT_TRUE(report && planned && exact);
        EXPECT_TRUE(report->passed) << to_string(*report);
        const std::size_t output = sum.lowered.planned.outputs[0].index();
        const HostTensor& bound = *planned->error_bounds[output];
        const HostTensor& spread = *planned->error_spreads[output];
        double worst = 0;
        double allowed = 0;
        for (std::size_t i = 0; i < bound.data.size(); ++i) {
            worst = std::max(worst, bound.data[i]);
            allowed = std::max(allowed, std::min(bound.data[i], spread_reach * spread.data[i]));
        }
        double largest = 0;
        for (const double value : (*exact)[0].data) largest = std::max(largest, std::abs(value));
        EXPECT_EQ(report->outputs[0].tolerance, allowed * (1 + 0x1p-20) + 0x1p-40 * largest);
        if (inner == 128) {
            // A sum this short never comes within 16 spreads of its worst case: the bound holds.
            EXPECT_EQ(allowed, worst);
        } else {
            // A long one does, and the error stays within the reach of its spreads.
            EXPECT_LT(allowed, worst / 2);
            EXPECT_LT(report->outputs[0].max_abs_error, allowed);
        }
    }
}

// Errors that all go one way along a long sum (one value rounded alike everywhere, weights of one
// sign) add up as they are, not as the root of their squares: the part of the spread they share
// keeps the check from failing a right program.
TEST(Check, ErrorsSharedAlongALongSumStayWithinTheTolerance) {
    const std::uint32_t inner = 4096;
    const TensorMap alike{{"x", HostTensor{{8, inner}, std::vector<double>(8 * inner, 0.1)}},
                          {"w", HostTensor{{inner, 16}, std::vector<double>(inner * 16, 1.0)}}};
    const LongSum sum = long_sum(inner, mid::Precision::F16{}, alike);
    const auto report = check(sum.graph, sum.lowered.planned, sum.lowered.program, sum.inputs);
    ASSERT_TRUE(report) << to_string(report.error());
    EXPECT_TRUE(report->passed) << to_string(*report);
    // 0.1 rounds to F16 2.44e-5 low, 4096 times over.
    EXPECT_GT(report->outputs[0].max_abs_error, 0.09);
}

TEST(Check, AnOutputThatOverflowsItsPrecisionFails) {
    graph::ComputeGraph g;
    const auto x = *g.host_input("x", {2, 2});
    (void)g.set_outputs({*g.gelu(x)});
    const auto lowered = lower(g, 1, {{x, testing::format(mid::Precision::F16{}, mid::Layout::row_sharded(1))}});
    ASSERT_TRUE(lowered) << lowered.error();
    const TensorMap inputs{{"x", HostTensor{{2, 2}, {1, 2, 1e5, 3}}}};  // beyond F16's range
    const auto report = check(g, lowered->planned, lowered->program, inputs);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->passed);
    EXPECT_EQ(report->outputs[0].max_abs_error, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(report->divergence) << "the tiles compute what the plan computes";
}

// sqrt(x) and the layer normalization of x's rows, in F32 on one tile, checked against outputs
// computed here.
TEST(Check, NotANumberWhereTheExactResultIsOneAndEachNormalizedElementPass) {
    graph::ComputeGraph g;
    const auto x = *g.host_input("x", {2, 3});
    const auto scale = *g.host_input("scale", {3});
    const auto bias = *g.host_input("bias", {3});
    const auto root = *g.unary(graph::unary_function(graph::UnaryFunctionKind::Sqrt), x);
    const auto normalized = *g.layer_normalization(graph::LayerNormalizationFunction{1, 0.0f}, x, scale, bias);
    (void)g.set_outputs({root, normalized});
    const auto f32 = testing::format(mid::Precision::F32{}, mid::Layout::row_major(mid::TensorTiling::replicated(1)));
    const auto lowered = lower(g, 1, {{x, f32}, {scale, f32}, {bias, f32}},
                               mid::candidates_at_least(mid::function_operator_candidates(1), mid::Precision::F32{}));
    ASSERT_TRUE(lowered) << lowered.error();
    const TensorMap inputs{{"x", HostTensor{{2, 3}, {4, -1, 9, 2, 4, 9}}},
                           {"scale", HostTensor{{3}, {1, 2, 3}}},
                           {"bias", HostTensor{{3}, {0, 1, 0}}}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row's own elements, centred on the row's mean, over its standard deviation.
    std::vector<double> expected_normalized;
    for (const std::vector<double>& row : {std::vector<double>{4, -1, 9}, std::vector<double>{2, 4, 9}}) {
        const double mean = (row[0] + row[1] + row[2]) / 3;
        double variance = 0;
        for (const double v : row) variance += (v - mean) * (v - mean) / 3;
        for (std::size_t i = 0; i < 3; ++i) {
            expected_normalized.push_back((row[i] - mean) / std::sqrt(variance) * (1.0 + static_cast<double>(i)) +
                                          (i == 1 ? 1.0 : 0.0));
        }
    }
    const auto report = check(g, lowered->planned, lowered->program, inputs,
                              {HostTensor{{2, 3}, {2, nan, 3, std::sqrt(2.0), 2, 3}}, HostTensor{{2, 3}, expected_normalized}});
    ASSERT_TRUE(report) << to_string(report.error());
    EXPECT_TRUE(report->passed) << to_string(*report);
    EXPECT_LE(report->outputs[0].max_abs_error, 1e-6);
    EXPECT_TRUE(std::isfinite(report->outputs[0].tolerance));
}

TEST(Check, InputsThatDoNotFitTheGraphAreErrorsNotReports) {
    const auto built = road(2, mid::Precision::F32{});
    const auto lowered = lower(built.graph, 2, built.formats);
    ASSERT_TRUE(lowered);
    TensorMap inputs = testing::inputs_for(built.graph, 0);
    inputs.erase("w");
    EXPECT_EQ(check(built.graph, lowered->planned, lowered->program, inputs).error(),
              SimError(SimError::MissingInput{"w"}));
}

TEST(Check, TensorsTooLargeToHoldAreRefusedBeforeAnythingIsAllocated) {
    graph::ComputeGraph g;
    const auto x = *g.host_input("x", {65536, 65536});
    (void)g.set_outputs({*g.gelu(x)});
    EXPECT_EQ(evaluate(g, {}).error(), SimError(SimError::TooLarge{std::uint64_t{1} << 32, std::uint64_t{1} << 28}));
    const auto lowered = lower(g, 2, {{x, testing::format(mid::Precision::F16{}, mid::Layout::row_sharded(2))}});
    ASSERT_TRUE(lowered) << lowered.error();
    EXPECT_TRUE(evaluate_planned(lowered->planned, {}).error().is<SimError::TooLarge>());
    EXPECT_TRUE(simulate(lowered->program, {}).error().is<SimError::TooLarge>());
}

// x + y on one tile, both arriving in F32 in `layout` (row-sharded unless given).
struct Sum {
    graph::ComputeGraph graph;
    std::vector<std::pair<graph::ValueId, mid::TensorFormat>> formats;
};

Sum sum(const std::vector<std::uint32_t>& shape = {2, 3}, const mid::Layout& layout = mid::Layout::row_sharded(1)) {
    Sum sum;
    const auto x = *sum.graph.host_input("x", shape);
    const auto y = *sum.graph.host_input("y", shape);
    (void)sum.graph.set_outputs({*sum.graph.add(x, y)});
    const auto f32 = testing::format(mid::Precision::F32{}, layout);
    sum.formats = {{x, f32}, {y, f32}};
    return sum;
}

TEST(Check, ExpectedOutputsAreHeldToTheCloseRuleAtTheirWorstElement) {
    const Sum s = sum();
    const auto lowered = lower(s.graph, 1, s.formats, mid::candidates_at_least(mid::default_operator_candidates(1),
                                                                               mid::Precision::F32{}));
    ASSERT_TRUE(lowered) << lowered.error();
    // Sums that F32 holds exactly: the simulated output is exactly these numbers.
    const TensorMap inputs{{"x", HostTensor{{2, 3}, {1, 2, 3, 4, 5, 6}}}, {"y", HostTensor{{2, 3}, {0.5, 0, 0, 0, 0, -6}}}};
    const std::vector<double> exact{1.5, 2, 3, 4, 5, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<double> expected;
        std::vector<std::uint32_t> element;
        double ratio;
    };
    const Case cases[] = {
        {"equal", exact, {0, 0}, 0},
        // 0.005 away where 1e-7 + 1e-3 * 4.005 is allowed: outside; the other element is closer.
        {"one element off", {1.5, 2.001, 3, 4.005, 5, 0}, {1, 0}, (4.005 - 4) / (1e-7 + 1e-3 * 4.005)},
        {"a zero held to the absolute term", {1.5, 2, 3, 4, 5, 2e-7}, {1, 2}, 2e-7 / (1e-7 + 1e-3 * 2e-7)},
        {"an expected NaN", {1.5, 2, 3, nan, 5, 0}, {1, 0}, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto report = check(s.graph, lowered->planned, lowered->program, inputs, {HostTensor{{2, 3}, c.expected}});
        ASSERT_TRUE(report) << to_string(report.error());
        const OutputCheck& output = report->outputs[0];
        ASSERT_TRUE(output.expected);
        EXPECT_EQ(output.expected->element, c.element);
        EXPECT_DOUBLE_EQ(output.expected->ratio, c.ratio);
        const std::size_t at = c.element[0] * 3 + c.element[1];
        EXPECT_EQ(output.expected->simulated, exact[at]);
        EXPECT_TRUE(output.expected->expected == c.expected[at] || std::isnan(c.expected[at]));
        EXPECT_EQ(output.expected->passed, c.ratio <= 1);
        // The plan's own rule holds in every case; the output and the report pass only under both.
        EXPECT_LE(output.max_abs_error, output.tolerance);
        EXPECT_EQ(output.passed, c.ratio <= 1);
        EXPECT_EQ(report->passed, c.ratio <= 1);
    }
    const auto unchecked = check(s.graph, lowered->planned, lowered->program, inputs);
    ASSERT_TRUE(unchecked);
    EXPECT_FALSE(unchecked->outputs[0].expected);
}

TEST(Check, AHalfPrecisionPlanMeetsItsOwnBoundButNotTheCloseRule) {
    // Inputs that arrive replicated must be rearranged, which is cheaper in F16, so the default
    // catalogue adds in F16: within what the plan allows, but not within 1e-3 of a float32
    // result. Kept at F32, the same sum passes both rules.
    const Sum s = sum({3, 4, 5}, mid::Layout::row_major(mid::TensorTiling::replicated(1)));
    const TensorMap inputs = testing::inputs_for(s.graph, 5);
    std::vector<double> reference(60);
    for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = inputs.at("x").data[i] + inputs.at("y").data[i];
    const std::vector<HostTensor> expected{HostTensor{{3, 4, 5}, reference}};
    for (const bool f32 : {false, true}) {
        auto candidates = mid::default_operator_candidates(1);
        if (f32) candidates = mid::candidates_at_least(std::move(candidates), mid::Precision::F32{});
        const auto lowered = lower(s.graph, 1, s.formats, candidates);
        ASSERT_TRUE(lowered) << lowered.error();
        const auto report = check(s.graph, lowered->planned, lowered->program, inputs, expected);
        ASSERT_TRUE(report) << to_string(report.error());
        const OutputCheck& output = report->outputs[0];
        EXPECT_LE(output.max_abs_error, output.tolerance) << f32;
        EXPECT_EQ(output.expected->ratio > 1, !f32) << to_string(output);
        EXPECT_EQ(report->passed, f32);
    }
}

TEST(Check, ExpectedOutputsOfAnotherCountOrShapeAreErrors) {
    const Sum s = sum();
    const auto lowered = lower(s.graph, 1, s.formats);
    ASSERT_TRUE(lowered) << lowered.error();
    const TensorMap inputs = testing::inputs_for(s.graph, 0);
    const HostTensor right{{2, 3}, std::vector<double>(6)};
    EXPECT_EQ(check(s.graph, lowered->planned, lowered->program, inputs, {right, right}).error(),
              SimError(SimError::ExpectedOutputCount{1, 2}));
    EXPECT_EQ(check(s.graph, lowered->planned, lowered->program, inputs, {HostTensor{{3, 2}, right.data}}).error(),
              SimError(SimError::ExpectedShape{0, TensorShape({2, 3}), TensorShape({3, 2}), 6}));
    EXPECT_EQ(check(s.graph, lowered->planned, lowered->program, inputs, {HostTensor{{2, 3}, {1, 2}}}).error(),
              SimError(SimError::ExpectedShape{0, TensorShape({2, 3}), TensorShape({2, 3}), 2}));
}

TEST(Check, TheErrorIsAlsoGivenAtTheScaleOfTheOutputsLargestElement) {
    // In F16, exact elements near 0 make the relative error large; at the output's scale it is small.
    const auto built = road(4, mid::Precision::F16{});
    const auto road_lowered = lower(built.graph, 4, built.formats);
    ASSERT_TRUE(road_lowered) << road_lowered.error();
    const TensorMap road_inputs = testing::inputs_for(built.graph, 0);
    const auto report = check(built.graph, road_lowered->planned, road_lowered->program, road_inputs);
    ASSERT_TRUE(report && report->passed);
    const auto exact = evaluate(built.graph, road_inputs);
    ASSERT_TRUE(exact);
    double largest = 0;
    for (const double e : (*exact)[0].data) largest = std::max(largest, std::abs(e));
    const OutputCheck& output = report->outputs[0];
    EXPECT_GT(output.max_rel_error, 1);
    EXPECT_DOUBLE_EQ(output.max_rel_to_largest, output.max_abs_error / largest);
    EXPECT_LT(output.max_rel_to_largest, 1e-2);

    // An output that is exactly 0 everywhere, computed exactly, is 0 at its own scale.
    const Sum s = sum();
    const auto lowered = lower(s.graph, 1, s.formats);
    ASSERT_TRUE(lowered) << lowered.error();
    const TensorMap zeros{{"x", HostTensor{{2, 3}, std::vector<double>(6)}}, {"y", HostTensor{{2, 3}, std::vector<double>(6)}}};
    const auto exact_zeros = check(s.graph, lowered->planned, lowered->program, zeros);
    ASSERT_TRUE(exact_zeros);
    EXPECT_EQ(exact_zeros->outputs[0].max_rel_to_largest, 0);
}

}  // namespace
}  // namespace codegen::sim
