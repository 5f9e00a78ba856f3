// ToyCostModel's figures, the element counts they rest on, and saturation instead of wrapping.
#include <gtest/gtest.h>

#include <limits>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

// Checks ToyCostModel's exact prices for operators, casts and rearrangements, called both through
// the CostModel interface and directly, along with saturating_add and saturating_mul. Element
// counts come from the layout's padded shape when the layout can tile the tensor, and from the
// logical shape otherwise. GEMM prices grow with K and fall as the multiply precision narrows. The
// huge shape pushes intermediate products past 2^64, so each expected result shows saturation
// rather than wrap-around.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t two_to_60 = std::uint64_t{1} << 60;
const Precision f8 = Precision::F8F143{-3};
const Precision f16 = Precision::F16{};
const Precision f32 = Precision::F32{};
// One tile and no axis cuts, so the padded shape equals the logical one.
const Layout whole = Layout::row_major(TensorTiling::replicated(1));
// [2^31, 2^31]: 2^62 elements, whose products by 4, 6 or 8 pass 2^64.
const TensorShape huge{2147483648u, 2147483648u};

// Builds a TensorType in F16 with the whole-tensor layout unless told otherwise.
TensorType typed(TensorShape shape, Layout layout = whole, Precision precision = Precision::F16{}) {
    return TensorType(std::move(shape), TensorFormat{precision, std::move(layout)});
}

MidOperator gemm(const Precision& multiply, AccumulationPrecision accumulate = AccumulationPrecision::F32) {
    return MidOperator::Gemm{multiply, accumulate};
}

TEST(ToyCostModel, PointwiseOperatorsCountPhysicalOutputElements) {
    const ToyCostModel model;
    // Calls go through the CostModel base reference, so the virtual overrides are what gets
    // measured.
    const CostModel& costs = model;
    const TensorType thousand = typed({1000});
    // For 1000 elements Gelu costs 375, Add 63 (62.5 rounded up) and FlashAttention 250.
    EXPECT_EQ(costs.operator_cost(MidOperator::Gelu{}, {thousand}, thousand), 375u);
    EXPECT_EQ(costs.operator_cost(MidOperator::Add{}, {thousand, thousand}, thousand), 63u);
    // The attention calls pass no inputs and are still priced from the output alone. The
    // accumulation precision does not change the price.
    EXPECT_EQ(costs.operator_cost(MidOperator::FlashAttention{AccumulationPrecision::F16}, {}, thousand), 250u);
    EXPECT_EQ(costs.operator_cost(MidOperator::FlashAttention{AccumulationPrecision::F32}, {}, thousand), 250u);
    // [5, 70] in the GEMM output layout occupies [5, 128]: 640 elements, not 350.
    EXPECT_EQ(costs.operator_cost(MidOperator::Gelu{}, {}, typed({5, 70}, Layout::amp_output(4))), 240u);
    // A layout that cannot hold the shape counts the logical elements.
    EXPECT_EQ(costs.operator_cost(MidOperator::Add{}, {}, typed({5, 70}, Layout::head_sharded(4))), 22u);
    // A zero extent means no elements, so the cost is zero.
    EXPECT_EQ(costs.operator_cost(MidOperator::Add{}, {}, typed({0, 70})), 0u);
}

TEST(ToyCostModel, GemmCountsLogicalOutputTimesPaddedInnerAtThePrecisionRate) {
    const ToyCostModel model;
    // The output has 128 × 256 = 32768 logical elements. With K padded to 512 the product is 32768
    // × 512 = 16777216, and F16 prices it at 524288, a 32nd of that.
    const TensorType output = typed({128, 256}, Layout::amp_output(1));
    const TensorType right = typed({512, 256});
    // The left operand's padded last dimension is K: 500 padded to 512 here.
    const TensorType left = typed({128, 500}, Layout::amp_left(64, 1));
    struct Case {
        MidOperator operator_;
        std::uint64_t cost;
    };
    // F32 costs four times as much as F16, and F8 half as much. Neither the accumulation precision
    // nor the F8 exponent changes the price.
    for (const Case& c : {Case{gemm(f16), 524288}, Case{gemm(f16, AccumulationPrecision::F16), 524288},
                          Case{gemm(f32), 2097152}, Case{gemm(f8), 262144},
                          Case{gemm(Precision::F8F143{100}, AccumulationPrecision::F16), 262144}}) {
        SCOPED_TRACE(to_string(c.operator_));
        EXPECT_EQ(model.operator_cost(c.operator_, {left, right}, output), c.cost);
    }
    // Unpaddable left operand: its logical K of 500.
    EXPECT_EQ(model.operator_cost(gemm(f16), {typed({128, 500}, Layout::head_sharded(2)), right}, output), 512000u);
    // Rank-0 left operand: K = 1. The output's logical 350 elements count, not its padded 640.
    EXPECT_EQ(model.operator_cost(gemm(f16), {typed({}), right}, typed({5, 70}, Layout::amp_output(1))), 11u);
    // No left operand at all is outside planning's use; it is priced as K = 1 rather than failing.
    EXPECT_EQ(model.operator_cost(gemm(f16), {}, typed({5, 70})), 11u);
}

TEST(ToyCostModel, CastsCountLogicalElementsAndBothPrecisions) {
    const ToyCostModel model;
    // The figures fit the element count times the sum of both byte widths, divided by 16 and
    // rounded up. So 100 × 6 / 16 = 37.5 gives 38, and 100 × 2 / 16 = 12.5 gives 13. The direction
    // of the cast does not matter.
    EXPECT_EQ(model.cast_cost({10, 10}, f16, f32), 38u);
    EXPECT_EQ(model.cast_cost({10, 10}, f32, f16), 38u);
    EXPECT_EQ(model.cast_cost({10, 10}, f8, f8), 13u);
    // A rank-0 shape holds one element and so costs at least 1, while a zero extent costs nothing.
    EXPECT_EQ(model.cast_cost({}, f32, f32), 1u);
    EXPECT_EQ(model.cast_cost({0}, f32, f32), 0u);
}

TEST(ToyCostModel, RearrangementsCostTwiceAsMuchWhenTheTilingChanges) {
    const ToyCostModel model;
    Layout reordered = whole;
    reordered.order = ElementOrder::Amp{AmpOrder::Left};
    Layout interleaved = whole;
    interleaved.memory_class = MemoryClass::VekInterleaved;
    // Changing only the element order, or only the memory class, costs 250 for 1000 F16 elements.
    // Changing the tiling doubles that to 500, and F8's narrower width brings it back to 250.
    EXPECT_EQ(model.rearrange_cost({1000}, f16, whole, reordered), 250u);
    EXPECT_EQ(model.rearrange_cost({1000}, f16, whole, interleaved), 250u);
    EXPECT_EQ(model.rearrange_cost({1000}, f16, whole, Layout::row_major(TensorTiling::replicated(2))), 500u);
    EXPECT_EQ(model.rearrange_cost({1000}, f8, whole, Layout::row_major(TensorTiling::replicated(2))), 250u);
    // The larger padded count of the two layouts is moved: [5, 70] holds 640 elements in the output layout.
    EXPECT_EQ(model.rearrange_cost({5, 70}, f32, Layout::row_sharded(1), Layout::amp_output(1)), 640u);
    // Swapping source and target gives the same 640.
    EXPECT_EQ(model.rearrange_cost({5, 70}, f32, Layout::amp_output(1), Layout::row_sharded(1)), 640u);
}

TEST(ToyCostModel, ProductsSaturateInsteadOfWrapping) {
    const ToyCostModel model;
    const TensorType output = typed(huge);
    // Each expected value is a large fixed share of the saturated product, such as 2^60 for Gelu,
    // not the remainder a wrapped product would leave.
    EXPECT_EQ(model.operator_cost(MidOperator::Gelu{}, {output}, output), two_to_60);
    EXPECT_EQ(model.operator_cost(MidOperator::FlashAttention{AccumulationPrecision::F32}, {}, output), two_to_60 / 2);
    EXPECT_EQ(model.operator_cost(MidOperator::Add{}, {}, output), std::uint64_t{1} << 58);
    // K = 4294967295 times 2^62 output elements saturates the GEMM product too, and F8 again comes
    // to a quarter of F32.
    EXPECT_EQ(model.operator_cost(gemm(f32), {typed({1, 4294967295u})}, output), two_to_60);
    EXPECT_EQ(model.operator_cost(gemm(f8), {typed({1, 4294967295u})}, output), std::uint64_t{1} << 57);
    EXPECT_EQ(model.cast_cost(huge, f32, f32), two_to_60);
    EXPECT_EQ(model.rearrange_cost(huge, f32, whole, Layout::row_sharded(1)), two_to_60);
    EXPECT_EQ(model.rearrange_cost(huge, f8, whole, whole), std::uint64_t{1} << 59);
}

TEST(SaturatingArithmetic, StopsAtTheLargestCost) {
    // Sums stop at the largest std::uint64_t, even when both operands are that maximum.
    EXPECT_EQ(saturating_add(2, 3), 5u);
    EXPECT_EQ(saturating_add(u64_max - 1, 1), u64_max);
    EXPECT_EQ(saturating_add(u64_max, 1), u64_max);
    EXPECT_EQ(saturating_add(u64_max, u64_max), u64_max);
    EXPECT_EQ(saturating_mul(0, u64_max), 0u);
    // 2^32 × 2^31 = 2^63 still fits, but 2^32 × 2^32 = 2^64 is one past the range and saturates. A
    // zero factor gives zero even against the maximum.
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), u64_max);
    EXPECT_EQ(saturating_mul(u64_max, 2), u64_max);
}

}  // namespace
}  // namespace codegen::mid
