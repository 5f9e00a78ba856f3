// Keeping planning at or above a precision: which candidates qualify, and the plans they give.
#include <gtest/gtest.h>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

// The F8 floor uses scale exponent -3; the first test shows an F8 value with exponent 5 still
// meets it, so only the width counts.
const Precision f8 = Precision::F8F143{-3};
const Precision f16 = Precision::F16{};
const Precision f32 = Precision::F32{};

// The table walks the width ladder F8 < F16 < F32 in both directions, with equal widths passing;
// the last three checks show accumulation precisions are compared on the same ladder.
TEST(PrecisionFloor, PrecisionsOrderByWidthWhateverTheScaleExponent) {
    struct Case {
        Precision precision;
        Precision floor;
        bool at_least;
    };
    const Case cases[] = {
        {f32, f32, true},  {f32, f16, true},  {f32, f8, true},   {f16, f32, false}, {f16, f16, true},
        {f16, f8, true},   {f8, f16, false},  {f8, f32, false},  {Precision::F8F143{5}, f8, true},
    };
    // Both precisions are streamed on failure so the failing row of the table can be identified.
    for (const Case& c : cases) EXPECT_EQ(at_least(c.precision, c.floor), c.at_least) << c.precision << " " << c.floor;
    EXPECT_TRUE(at_least(AccumulationPrecision::F16, f16));
    EXPECT_FALSE(at_least(AccumulationPrecision::F16, f32));
    EXPECT_TRUE(at_least(AccumulationPrecision::F32, f32));
}

// Each qualifying case lowers exactly one place below F32: the multiply, the sum, the attention
// sum, the output or one input. Any such place disqualifies the candidate at an F32 floor.
TEST(PrecisionFloor, ACandidateQualifiesOnlyWhenEveryPrecisionItHoldsOrComputesInDoes) {
    const auto rows = [](const Precision& p) { return TensorFormat{p, Layout::row_sharded(2)}; };
    const auto heads = [](const Precision& p) { return TensorFormat{p, Layout::head_sharded(2)}; };
    // All three requirements share one operand format, so the multiply and sum precisions are the
    // only things this helper varies.
    const auto gemm = [&](const Precision& multiply, AccumulationPrecision sums, const Precision& operands) {
        return OperatorCandidate(MidOperator::Gemm{multiply, sums},
                                 {OperandRequirement(rows(operands), 32), OperandRequirement(rows(operands), 32)},
                                 OperandRequirement(rows(operands), 32));
    };
    struct Case {
        const char* what;
        OperatorCandidate candidate;
        bool at_f32;
        bool at_f16;
    };
    const Case cases[] = {
        {"F32 GEMM", amp_gemm_operator_candidate(f32, 64, 32, 2), true, true},
        {"F16 GEMM", amp_gemm_operator_candidate(f16, 64, 16, 2), false, true},
        {"F32 operands multiplied in F16", gemm(f16, AccumulationPrecision::F32, f32), false, true},
        {"F32 products summed in F16", gemm(f32, AccumulationPrecision::F16, f32), false, true},
        {"F32 attention summed in F16",
         pointwise_operator_candidate(MidOperator::FlashAttention{AccumulationPrecision::F16},
                                      {heads(f32), heads(f32), heads(f32)}, heads(f32)),
         false, true},
        {"F32 addition into F16", pointwise_operator_candidate(MidOperator::Add{}, {rows(f32), rows(f32)}, rows(f16)),
         false, true},
        {"addition of an F16 operand", pointwise_operator_candidate(MidOperator::Add{}, {rows(f32), rows(f16)}, rows(f32)),
         false, true},
        {"F8 GELU", pointwise_operator_candidate(MidOperator::Gelu{}, {rows(f8)}, rows(f8)), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computes_at_least(c.candidate, f32), c.at_f32) << c.what;
        EXPECT_EQ(computes_at_least(c.candidate, f16), c.at_f16) << c.what;
        // F8 is the lowest floor, so every candidate meets it, including the all-F8 GELU.
        EXPECT_TRUE(computes_at_least(c.candidate, f8)) << c.what;
    }
}

TEST(PrecisionFloor, TheRestrictedCatalogueKeepsItsOrder) {
    // The extended catalogue is 14 fixed entries followed by every function-family candidate.
    const std::vector<OperatorCandidate> all = extended_operator_candidates(4);
    ASSERT_EQ(all.size(), 14U + function_operator_candidates(4).size());
    // The F32 entries: GEMM, GELU, addition and attention of the default catalogue, then the two
    // replicated additions and the replicated attention, then the function families' F32 half.
    std::vector<OperatorCandidate> f32_entries;
    // These indices pick the F32 entries among the first 14, in catalogue order, as the comment
    // above lists them.
    for (const std::size_t i : {1, 3, 5, 7, 10, 11, 13}) f32_entries.push_back(all[i]);
    // The function families' F32 candidates are their second half, so they start at 14 plus half
    // the family count.
    for (std::size_t i = 14 + function_operator_candidates(4).size() / 2; i < all.size(); ++i) {
        f32_entries.push_back(all[i]);
    }
    // Filtering keeps the surviving entries in their original relative order. Because the F16 and
    // F8 floors keep the whole catalogue, no entry computes below F16.
    EXPECT_EQ(candidates_at_least(all, f32), f32_entries);
    EXPECT_EQ(candidates_at_least(all, f16), all);
    EXPECT_EQ(candidates_at_least(all, f8), all);
}

// x [64, 128] . w [128, 256], then GELU, with both inputs arriving row-sharded in `precision`.
std::expected<MidGraph, LoweringError> plan_road(const Precision& precision, std::vector<OperatorCandidate> candidates) {
    graph::ComputeGraph g;
    const auto x = *g.host_input("x", {64, 128});
    const auto w = *g.parameter("w", {128, 256});
    (void)g.set_outputs({*g.gelu(*g.gemm(x, w))});
    LoweringConfig config = LoweringConfig(4)
                                .with_input(x, TensorFormat{precision, Layout::row_sharded(4)})
                                .with_input(w, TensorFormat{precision, Layout::row_sharded(4)});
    // The given list replaces the config's candidates, so lowering can choose only among them.
    config.operator_candidates = std::move(candidates);
    return lower(g, config, ToyCostModel{});
}

TEST(PrecisionFloor, AFloat32GraphKeptAtF32ComputesEveryValueInF32) {
    // Left to the cost model, the F32 inputs are cast down for the cheaper F16 GEMM.
    const auto free = plan_road(f32, default_operator_candidates(4));
    ASSERT_TRUE(free) << free.error();
    // With no floor, at least one planned value is F16.
    EXPECT_TRUE(std::ranges::any_of(free->values, [](const MidValue& v) { return v.tensor_type.format.precision == f16; }));

    // Under an F32 floor, no value may drop to F16 and no precision cast may appear.
    const auto kept = plan_road(f32, candidates_at_least(default_operator_candidates(4), f32));
    ASSERT_TRUE(kept) << kept.error();
    for (const MidValue& value : kept->values) EXPECT_EQ(value.tensor_type.format.precision, f32) << value;
    for (const MidOperation& operation : kept->operations) {
        EXPECT_FALSE(operation.kind.is<MidOperationKind::CastPrecision>()) << operation;
    }
    // A floor that every candidate meets leaves the plan exactly as the cost model makes it.
    EXPECT_EQ(plan_road(f32, candidates_at_least(default_operator_candidates(4), f16)), free);
}

TEST(PrecisionFloor, InputsBelowTheFloorAreCastUpAndAnOperationWithNoQualifyingCandidateHasNone) {
    // The inputs arrive in F16 but every qualifying candidate computes in F32, so the inputs must
    // be cast up.
    const auto raised = plan_road(f16, candidates_at_least(default_operator_candidates(4), f32));
    ASSERT_TRUE(raised) << raised.error();
    for (const MidValue& value : raised->values) {
        // Values 0 and 1 are x and w as they arrive in F16; every value after them must be F32.
        if (value.id.index() >= 2) {
            EXPECT_EQ(value.tensor_type.format.precision, f32) << value;
        }
    }
    // The only candidate is an F16 GEMM, so filtering at F32 leaves an empty list. Lowering then
    // fails on operation 0, the GEMM, which is the first operation added to the graph.
    const auto none = plan_road(f32, candidates_at_least({amp_gemm_operator_candidate(f16, 64, 16, 4)}, f32));
    EXPECT_EQ(none.error(), LoweringError(LoweringError::NoCandidate{graph::OperationId(0)}));
}

}  // namespace
}  // namespace codegen::mid
