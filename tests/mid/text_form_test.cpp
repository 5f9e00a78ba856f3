// The text form of formats, layouts, layout errors, candidates and dispatches, character for character.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

// Each case pairs the text that `to_string` produces with the exact expected text. Any change to a
// name, a field's spelling or order, a brace or a separator fails the comparison. The cases cover
// both ends of the F8F143 scale exponent seen here (-3 and 127), unit alternatives that print as a
// bare name, alternatives with one field that print in parentheses, and alternatives with several
// fields that print in braces.
TEST(MidTextForm, FormatsAndLayoutErrors) {
    using E = LayoutError;
    // Every `to_string` call runs while the vector is built, and the comparisons come later in the
    // loop. The expected text also fixes the defaults of the helpers. For example,
    // `Layout::amp_right(64, 4)` prints as tile_count 4 and replicas 1, with FromEnd(2) in one
    // partition and FromEnd(1) in four, both with block_size 64 and Zero padding, in VekStandard
    // memory. Likewise `TensorTiling::replicated(2)` prints as tile_count 2, replicas 2 and no
    // axes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {to_string(Precision(Precision::F8F143{-3})), "F8F143 { scale_exponent: -3 }"},
        {to_string(Precision(Precision::F8F143{127})), "F8F143 { scale_exponent: 127 }"},
        {to_string(Precision(Precision::F16{})), "F16"},
        {to_string(ElementOrder(ElementOrder::Amp{AmpOrder::Left})), "Amp(Left)"},
        {to_string(ElementOrder(ElementOrder::RowMajor{})), "RowMajor"},
        {to_string(MemoryClass::VekInterleaved), "VekInterleaved"},
        {to_string(TensorAxis(TensorAxis::FromEnd{2})), "FromEnd(2)"},
        {to_string(E(E::EmptyTileGroup{})), "EmptyTileGroup"},
        {to_string(E(E::AxisOutOfRange{TensorAxis::FromEnd{4}, 3})), "AxisOutOfRange { axis: FromEnd(4), rank: 3 }"},
        {to_string(E(E::DuplicateAxis{0})), "DuplicateAxis(0)"},
        {to_string(E(E::IndivisibleAxis{0, 7, 4})), "IndivisibleAxis { axis: 0, extent: 7, block_size: 4 }"},
        {to_string(E(E::ExtentOverflow{1})), "ExtentOverflow(1)"},
        {to_string(E(E::TileCountMismatch{5, 6})), "TileCountMismatch { declared: 5, implied: 6 }"},
        {to_string(Layout::amp_right(64, 4)),
         "Layout { order: Amp(Right), tiling: TensorTiling { tile_count: 4, replicas: 1, axes: [AxisTiling { axis: "
         "FromEnd(2), partitions: 1, block_size: 64, padding: Zero }, AxisTiling { axis: FromEnd(1), partitions: 4, "
         "block_size: 64, padding: Zero }] }, memory_class: VekStandard }"},
        {to_string(TensorType({2, 3}, Precision::F32{}, Layout::row_major(TensorTiling::replicated(2)))),
         "TensorType { shape: [2, 3], format: TensorFormat { precision: F32, layout: Layout { order: RowMajor, tiling: "
         "TensorTiling { tile_count: 2, replicas: 2, axes: [] }, memory_class: VekStandard } } }"},
    };
    // The structured binding names the printed text and the expected text, so a failure reports
    // both strings side by side.
    for (const auto& [printed, text] : cases) EXPECT_EQ(printed, text);
    std::ostringstream stream;
    // The stream insertion operator for LayoutError must write the same text that `to_string`
    // returns for the same value. This is checked with the case of several fields.
    stream << E(E::IndivisibleAxis{0, 7, 4});
    EXPECT_EQ(stream.str(), "IndivisibleAxis { axis: 0, extent: 7, block_size: 4 }");
}

// The same character-exact comparison is applied to memory relations, output aliasing, maps of
// precisions, operators, default dispatches and whole operator candidates.
TEST(MidTextForm, CandidatesAndDispatches) {
    // The map prints in its key order, so ValueId(2) comes before ValueId(5) whatever order the
    // initializer lists them in. The Gemm dispatch expands into an Initialize kernel and an
    // Accumulate kernel with 64-element inner and output-column blocks. FlashAttention gets a
    // Pointwise dispatch. The Gelu candidate is built without a dispatch, yet it prints `Pointwise
    // { kernel: Gelu }`. Its output never calls `with_access_tail`, so it prints access_tail_bytes
    // 0. No relation is added, so memory_relations prints as an empty list.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {to_string(MemoryRelation(MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}})),
         "DistinctElements([Output, Input(0)])"},
        {to_string(OutputAliasing(OutputAliasing::Fresh{})), "Fresh"},
        {to_string(ToyCostModel{}), "ToyCostModel"},
        {to_string(std::map<ValueId, Precision>{{ValueId(2), Precision::F16{}}, {ValueId(5), Precision::F8F143{-3}}}),
         "{ValueId(2): F16, ValueId(5): F8F143 { scale_exponent: -3 }}"},
        {to_string(OutputAliasing(OutputAliasing::MayAliasInputs{{0, 1}})), "MayAliasInputs([0, 1])"},
        {to_string(OutputAliasing(OutputAliasing::MustAliasInput{2})), "MustAliasInput(2)"},
        {to_string(MidOperator(MidOperator::Gemm{Precision::F8F143{-3}, AccumulationPrecision::F16})),
         "Gemm { multiply: F8F143 { scale_exponent: -3 }, accumulate: F16 }"},
        {to_string(default_dispatch(MidOperator::Gemm{Precision::F16{}, AccumulationPrecision::F32})),
         "BlockedGemm { initialize: Gemm { multiply: F16, accumulate: F32, mode: Initialize }, accumulate: Gemm { "
         "multiply: F16, accumulate: F32, mode: Accumulate }, inner_block: 64, output_column_block: 64 }"},
        {to_string(default_dispatch(MidOperator::FlashAttention{AccumulationPrecision::F32})),
         "Pointwise { kernel: FlashAttention { accumulate: F32 } }"},
        {to_string(OperatorCandidate(MidOperator::Gelu{},
                                     {OperandRequirement(TensorFormat{Precision::F16{}, Layout::row_major(
                                                                                            TensorTiling::replicated(1))},
                                                         8)
                                          .with_access_tail(4)},
                                     OperandRequirement(TensorFormat{Precision::F16{}, Layout::row_major(
                                                                                           TensorTiling::replicated(1))},
                                                        16))
                       .with_output_aliasing(OutputAliasing::MustAliasInput{0})),
         "OperatorCandidate { operator: Gelu, dispatch: Pointwise { kernel: Gelu }, inputs: [OperandRequirement { "
         "format: TensorFormat { precision: F16, layout: Layout { order: RowMajor, tiling: TensorTiling { tile_count: "
         "1, replicas: 1, axes: [] }, memory_class: VekStandard } }, alignment: 8, access_tail_bytes: 4 }], output: "
         "OperandRequirement { format: TensorFormat { precision: F16, layout: Layout { order: RowMajor, tiling: "
         "TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: VekStandard } }, alignment: 16, "
         "access_tail_bytes: 0 }, output_aliasing: MustAliasInput(0), memory_relations: [] }"},
    };
    // As in the first test, each printed string is compared with its expected text one case at a
    // time.
    for (const auto& [printed, text] : cases) EXPECT_EQ(printed, text);
}

}  // namespace
}  // namespace codegen::mid
