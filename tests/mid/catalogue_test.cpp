// Operator dispatch, matching graph operations to operators, and the default catalogue.
#include <gtest/gtest.h>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

using Kernel = TileKernelSpec;
using Dispatch = OperatorDispatch;
// Checks how mid-level operators are dispatched and matched to graph operation kinds, and what the
// candidate builders and the default catalogue return. default_dispatch turns a GEMM into a
// blocked plan with an initialize kernel and an accumulate kernel, and turns any other operator
// into a single pointwise kernel. Every candidate built here must carry the dispatch that
// default_dispatch gives its operator. default_operator_candidates(tiles) lists eight candidates
// in a fixed order. Apart from their layouts, those candidates do not depend on the tile count.
const Precision f16 = Precision::F16{};
const Precision f32 = Precision::F32{};
const MidOperator gemm_f16 = MidOperator::Gemm{f16, AccumulationPrecision::F32};
const MidOperator attention = MidOperator::FlashAttention{AccumulationPrecision::F32};

TEST(OperatorDispatch, GemmsAreBlockedAndEverythingElseIsPointwise) {
    // The F8 exponent and the F16 accumulation pass unchanged into both kernels, which differ only
    // in their GemmKernelMode. The two 64s are the same here as for the F16 GEMM of the default
    // catalogue.
    const Precision f8 = Precision::F8F143{-3};
    EXPECT_EQ(default_dispatch(MidOperator::Gemm{f8, AccumulationPrecision::F16}),
              Dispatch(Dispatch::BlockedGemm{Kernel::Gemm{f8, AccumulationPrecision::F16, GemmKernelMode::Initialize},
                                             Kernel::Gemm{f8, AccumulationPrecision::F16, GemmKernelMode::Accumulate},
                                             64, 64}));
    EXPECT_EQ(default_dispatch(MidOperator::Gelu{}), Dispatch(Dispatch::Pointwise{Kernel::Gelu{}}));
    EXPECT_EQ(default_dispatch(MidOperator::Add{}), Dispatch(Dispatch::Pointwise{Kernel::Add{}}));
    // FlashAttention is not blocked: it dispatches pointwise, and its kernel keeps the operator's
    // accumulation precision.
    EXPECT_EQ(default_dispatch(MidOperator::FlashAttention{AccumulationPrecision::F16}),
              Dispatch(Dispatch::Pointwise{Kernel::FlashAttention{AccumulationPrecision::F16}}));
}

TEST(OperatorDispatch, OperatorsMatchOnlyTheirOwnKindOfOperation) {
    using Kind = graph::OperationKind;
    // No operator in the list below matches Repeat, so its row of the matrix is all false.
    const std::vector<Kind> kinds = {Kind::Gemm{}, Kind::Gelu{}, Kind::Add{}, Kind::FlashAttention{}, Kind::Repeat{}};
    // The two GEMM operators differ in multiply and accumulation precision, yet both match the one
    // Gemm kind: for these pairs, matching ignores precisions.
    const std::vector<MidOperator> operators = {
        gemm_f16, MidOperator::Gemm{Precision::F8F143{7}, AccumulationPrecision::F16}, MidOperator::Gelu{},
        MidOperator::Add{}, MidOperator::FlashAttention{AccumulationPrecision::F16}};
    // Rows are the kinds above, columns the operators above.
    const bool expected[5][5] = {
        {true, true, false, false, false},  {false, false, true, false, false}, {false, false, false, true, false},
        {false, false, false, false, true}, {false, false, false, false, false},
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        for (std::size_t o = 0; o < operators.size(); ++o) {
            // The streamed names say which kind and operator disagreed; the loop indices alone
            // would not.
            EXPECT_EQ(operator_matches(kinds[k], operators[o]), expected[k][o])
                << to_string(kinds[k]) << " with " << to_string(operators[o]);
        }
    }
}

TEST(OperatorCatalogue, PointwiseCandidatesTakeBracedListsOfOneToThreeFormats) {
    // The two operands differ in precision and layout, which shows that each format is kept as
    // given rather than unified.
    const TensorFormat a{f16, Layout::row_sharded(2)};
    const TensorFormat b{f32, Layout::head_sharded(2)};
    // A one-format braced list gives a one-input candidate. Each format, the output's included,
    // becomes an OperandRequirement with 8 as its second argument.
    const OperatorCandidate one = pointwise_operator_candidate(MidOperator::Gelu{}, {a}, b);
    EXPECT_EQ(one, OperatorCandidate(MidOperator::Gelu{}, {OperandRequirement(a, 8)}, OperandRequirement(b, 8)));
    EXPECT_EQ(one.dispatch, default_dispatch(MidOperator::Gelu{}));
    const OperatorCandidate two = pointwise_operator_candidate(MidOperator::Add{}, {a, b}, a);
    EXPECT_EQ(two.inputs, (std::vector<OperandRequirement>{OperandRequirement(a, 8), OperandRequirement(b, 8)}));
    // A braced list and a std::array of the same formats build equal candidates.
    EXPECT_EQ(two, pointwise_operator_candidate(MidOperator::Add{}, std::array<TensorFormat, 2>{a, b}, a));
    // Three inputs in mixed order stay in the order given, so index 1 holds format a.
    const OperatorCandidate three = pointwise_operator_candidate(attention, {b, a, b}, a);
    EXPECT_EQ(three.inputs.size(), 3u);
    EXPECT_EQ(three.inputs[1].format, a);
    // Unless changed by further calls, a pointwise candidate writes a fresh output and carries no
    // memory relations.
    EXPECT_EQ(three.output_aliasing, OutputAliasing(OutputAliasing::Fresh{}));
    EXPECT_TRUE(three.memory_relations.empty());
}

TEST(OperatorCatalogue, AmpGemmCandidatesUseTheirArgumentsInEveryLayout) {
    const Precision f8 = Precision::F8F143{-2};
    // The arguments show up in the result. The precision is in all three formats, and 32 is the
    // inner block of both operand layouts and every requirement's second argument. 5 is the left
    // input's access tail, and 3 is the tile count of every layout.
    const OperatorCandidate gemm = amp_gemm_operator_candidate(f8, 32, 5, 3);
    // Only the multiply precision is passed, yet the operator accumulates in F32.
    EXPECT_EQ(gemm.operator_, MidOperator(MidOperator::Gemm{f8, AccumulationPrecision::F32}));
    EXPECT_EQ(gemm.dispatch, default_dispatch(gemm.operator_));
    ASSERT_EQ(gemm.inputs.size(), 2u);
    EXPECT_EQ(gemm.inputs[0], OperandRequirement(TensorFormat{f8, Layout::amp_left(32, 3)}, 32).with_access_tail(5));
    // Only the left input takes the access tail; the right input and the output have none.
    EXPECT_EQ(gemm.inputs[1], OperandRequirement(TensorFormat{f8, Layout::amp_right(32, 3)}, 32));
    EXPECT_EQ(gemm.output, OperandRequirement(TensorFormat{f8, Layout::amp_output(3)}, 32));
    EXPECT_EQ(gemm.output_aliasing, OutputAliasing(OutputAliasing::Fresh{}));
    // The output must not share elements with input 0, the left operand; there is no such relation
    // for the right operand.
    EXPECT_EQ(gemm.memory_relations,
              (std::vector<MemoryRelation>{
                  MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}}}));
    // Padding of K to the inner block and of N to 64 lets any matching shapes through.
    EXPECT_TRUE(gemm.supports({TensorType({7, 33}, f16, Layout::row_sharded(1)),
                               TensorType({33, 70}, f16, Layout::row_sharded(1))},
                              {7, 70}));
}

TEST(OperatorCatalogue, DefaultCatalogueHasTheEightCandidatesInOrder) {
    // The tile counts are one tile, a power of two, an odd count and the largest std::uint16_t.
    // The expected list is built the same way for each of them.
    for (const std::uint16_t tiles : {1, 4, 7, 65535}) {
        SCOPED_TRACE(tiles);
        const TensorFormat rows_f16{f16, Layout::row_sharded(tiles)};
        const TensorFormat rows_f32{f32, Layout::row_sharded(tiles)};
        const TensorFormat heads_f16{f16, Layout::head_sharded(tiles)};
        const TensorFormat heads_f32{f32, Layout::head_sharded(tiles)};
        // Rebuilds a pointwise entry by hand: each input and the output become requirements with
        // 8, with a fresh output and no relations.
        const auto pointwise = [](const MidOperator& op, std::vector<TensorFormat> inputs, const TensorFormat& out) {
            std::vector<OperandRequirement> requirements;
            for (const TensorFormat& format : inputs) requirements.emplace_back(format, 8);
            return OperatorCandidate(op, requirements, OperandRequirement(out, 8));
        };
        // Rebuilds a GEMM entry: 64 is the inner block of both operand layouts and 32 is on every
        // requirement. The given tail goes on the left input only, and output and input 0 must be
        // distinct.
        const auto gemm = [&](const Precision& precision, std::uint32_t tail) {
            return OperatorCandidate(
                       MidOperator::Gemm{precision, AccumulationPrecision::F32},
                       {OperandRequirement(TensorFormat{precision, Layout::amp_left(64, tiles)}, 32).with_access_tail(tail),
                        OperandRequirement(TensorFormat{precision, Layout::amp_right(64, tiles)}, 32)},
                       OperandRequirement(TensorFormat{precision, Layout::amp_output(tiles)}, 32))
                .with_memory_relation(
                    MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}});
        };
        // The F16 GEMM has tail 16 and the F32 GEMM tail 32. Gelu, Add and FlashAttention each
        // follow as an F16 entry and then an F32 entry. Both attention entries use the
        // F32-accumulating operator. The planning tests rely on index 0 being the F16 GEMM and
        // index 2 the F16 Gelu.
        const std::vector<OperatorCandidate> expected = {
            gemm(f16, 16),
            gemm(f32, 32),
            pointwise(MidOperator::Gelu{}, {rows_f16}, rows_f16),
            pointwise(MidOperator::Gelu{}, {rows_f32}, rows_f32),
            pointwise(MidOperator::Add{}, {rows_f16, rows_f16}, rows_f16),
            pointwise(MidOperator::Add{}, {rows_f32, rows_f32}, rows_f32),
            pointwise(attention, {heads_f16, heads_f16, heads_f16}, heads_f16),
            pointwise(attention, {heads_f32, heads_f32, heads_f32}, heads_f32),
        };
        const std::vector<OperatorCandidate> catalogue = default_operator_candidates(tiles);
        ASSERT_EQ(catalogue.size(), expected.size());
        // The streamed index names the entry that differs.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(catalogue[i], expected[i]) << "entry " << i;
        // The dispatch of every pointwise entry, spelled out rather than derived.
        EXPECT_EQ(catalogue[0].dispatch,
                  Dispatch(Dispatch::BlockedGemm{Kernel::Gemm{f16, AccumulationPrecision::F32, GemmKernelMode::Initialize},
                                                 Kernel::Gemm{f16, AccumulationPrecision::F32, GemmKernelMode::Accumulate},
                                                 64, 64}));
        // Entries 3, 4 and 7 cover Gelu, Add and FlashAttention; the attention kernel keeps the
        // F32 accumulation.
        EXPECT_EQ(catalogue[3].dispatch, Dispatch(Dispatch::Pointwise{Kernel::Gelu{}}));
        EXPECT_EQ(catalogue[4].dispatch, Dispatch(Dispatch::Pointwise{Kernel::Add{}}));
        EXPECT_EQ(catalogue[7].dispatch, Dispatch(Dispatch::Pointwise{Kernel::FlashAttention{AccumulationPrecision::F32}}));
    }
}

TEST(OperatorCatalogue, DefaultCatalogueDiffersBetweenTileCountsOnlyInLayouts) {
    // Takes the list by value and resets every input and output layout to a default Layout. What
    // is left to compare is operators, precisions, requirement numbers, aliasing and relations.
    const auto without_layouts = [](std::vector<OperatorCandidate> catalogue) {
        for (OperatorCandidate& candidate : catalogue) {
            for (OperandRequirement& input : candidate.inputs) input.format.layout = Layout{};
            candidate.output.format.layout = Layout{};
        }
        return catalogue;
    };
    // 1216 is just a second tile count. The stripped lists match while the full lists differ, so
    // the tile count affects only the layouts.
    EXPECT_EQ(without_layouts(default_operator_candidates(1)), without_layouts(default_operator_candidates(1216)));
    EXPECT_NE(default_operator_candidates(1), default_operator_candidates(1216));
    // Even a tile count that no layout can use yields the same list rather than failing.
    EXPECT_EQ(without_layouts(default_operator_candidates(0)), without_layouts(default_operator_candidates(4)));
}

}  // namespace
}  // namespace codegen::mid
