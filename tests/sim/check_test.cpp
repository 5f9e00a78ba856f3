// Checking lowered programs: plans that compute what their graph means pass at any tile count.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace codegen::sim
