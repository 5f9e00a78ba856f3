// Precisions, formats, axis resolution, padded shapes and the errors of layouts that cannot tile.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

// Checks the data model that planning builds on: precision widths, exact format equality, and
// resolving an axis counted from either end. Layout::padded_shape checks a tiling against a shape
// and rounds blocked axes up to whole blocks, returning either the padded shape or one
// LayoutError. Its checks run in a fixed order, so a layout broken in several ways reports a
// predictable error. physical_elements uses the padded shape when there is one and falls back to
// the logical shape when the layout cannot tile. The tiling and cut helpers build the arbitrary
// tilings these cases need.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Takes the declared tile count, the replica count and the per-axis cuts. Building one runs no
// checks; inconsistent counts surface only from padded_shape.
TensorTiling tiling(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
    return TensorTiling{tile_count, replicas, support::SmallVector<AxisTiling, 2>(axes)};
}

// A cut names an axis, its partition count and a block size. With Padding::Zero the extent is
// rounded up to whole blocks; with Padding::Reject a remainder is an error.
AxisTiling cut(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding) {
    return AxisTiling(axis, partitions, block_size, padding);
}

TEST(TensorFormat, ComparesPrecisionExponentOrderAndMemoryClassExactly) {
    const Precision f8_0 = Precision::F8F143{0};
    const Precision f8_1 = Precision::F8F143{1};
    // F8 precisions with different exponents are different precisions, although every one of them
    // takes one byte, even at exponent -128.
    EXPECT_NE(f8_0, f8_1);
    EXPECT_EQ(f8_0.bytes(), 1u);
    EXPECT_EQ(f8_1.bytes(), 1u);
    EXPECT_EQ(Precision(Precision::F8F143{-128}).bytes(), 1u);
    EXPECT_EQ(Precision(Precision::F16{}).bytes(), 2u);
    EXPECT_EQ(Precision(Precision::F32{}).bytes(), 4u);

    const ElementOrder left = ElementOrder::Amp{AmpOrder::Left};
    EXPECT_NE(left, ElementOrder(ElementOrder::Amp{AmpOrder::Right}));
    EXPECT_NE(left, ElementOrder(ElementOrder::RowMajor{}));

    // The two formats differ only in memory class, and that alone makes them unequal.
    Layout interleaved = Layout::row_sharded(4);
    interleaved.memory_class = MemoryClass::VekInterleaved;
    EXPECT_NE((TensorFormat{Precision::F16{}, Layout::row_sharded(4)}), (TensorFormat{Precision::F16{}, interleaved}));
    EXPECT_NE((TensorFormat{f8_0, Layout::row_sharded(4)}), (TensorFormat{f8_1, Layout::row_sharded(4)}));
}

TEST(TensorFormat, TensorTypeKeepsALayoutThatCannotTileItsShape) {
    // Construction does not validate. head_sharded(4) names the third axis from the end, which a
    // rank-2 shape lacks, yet the type still holds the layout.
    const TensorType type({2, 3}, Precision::F16{}, Layout::head_sharded(4));
    EXPECT_EQ(type.shape, TensorShape({2, 3}));
    EXPECT_EQ(type.format, (TensorFormat{Precision::F16{}, Layout::head_sharded(4)}));
    EXPECT_FALSE(type.format.layout.padded_shape(type.shape).has_value());
    // A std::vector of dimensions gives the same shape as a braced list.
    const std::vector<std::uint32_t> dimensions = {7};
    EXPECT_EQ(TensorType(dimensions, Precision::F32{}, Layout::row_sharded(1)).shape, TensorShape{7});
}

TEST(TensorAxis, ResolvesFromEitherEndOrReportsTheAxisAsGiven) {
    struct Case {
        TensorAxis axis;
        std::size_t rank;
        std::optional<std::size_t> position;
    };
    // FromStart{i} is valid when i is below the rank. FromEnd{k} is valid for k from 1 to the rank
    // and resolves to rank − k, so FromEnd{1} is the last axis and FromEnd{0} is never valid. At
    // rank 0 no axis is valid.
    const std::vector<Case> cases = {
        {TensorAxis::FromStart{0}, 0, std::nullopt}, {TensorAxis::FromStart{2}, 3, 2},
        {TensorAxis::FromStart{3}, 3, std::nullopt}, {TensorAxis::FromEnd{1}, 3, 2},
        {TensorAxis::FromEnd{3}, 3, 0},              {TensorAxis::FromEnd{4}, 3, std::nullopt},
        {TensorAxis::FromEnd{0}, 0, std::nullopt},   {TensorAxis::FromEnd{0}, 3, std::nullopt},
        {TensorAxis::FromEnd{65535}, 65535, 0},      {TensorAxis::FromStart{65535}, 65535, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.axis) + " in rank " + std::to_string(c.rank));
        const auto resolved = c.axis.resolve(c.rank);
        if (c.position) {
            EXPECT_EQ(resolved, *c.position);
        } else {
            // A failure reports the axis as written, not a converted index, together with the
            // rank.
            EXPECT_EQ(resolved, std::unexpected(LayoutError(LayoutError::AxisOutOfRange{c.axis, c.rank})));
        }
    }
}

TEST(PaddedShape, ConstructorsPadTheirBlockedAxesOnly) {
    struct Case {
        const char* label;
        Layout layout;
        TensorShape shape;
        TensorShape padded;
    };
    // Only blocked axes are rounded up to a multiple of their block size. Replicated and sharded
    // layouts keep the shape, even with fewer rows than tiles. amp_left(64, 4) pads only the last
    // axis (100 to 128), amp_right the last two (100 to 128, 30 to 64), and amp_output only
    // columns. The zero-padding case rounds 10 up to 12 with blocks of 4. A block of u32_max pads
    // 1 to u32_max.
    const std::vector<Case> cases = {
        {"replicated, rank 0", Layout::row_major(TensorTiling::replicated(4)), {}, {}},
        {"replicated", Layout::row_major(TensorTiling::replicated(4)), {3, 5}, {3, 5}},
        {"replicated on every tile a u16 names", Layout::row_major(TensorTiling::replicated(65535)), {1}, {1}},
        {"row_sharded never pads", Layout::row_sharded(4), {10, 3}, {10, 3}},
        {"row_sharded with fewer rows than tiles", Layout::row_sharded(4), {2, 3}, {2, 3}},
        {"head_sharded", Layout::head_sharded(4), {2, 8, 16, 64}, {2, 8, 16, 64}},
        {"amp_left pads the inner axis", Layout::amp_left(64, 4), {100, 100}, {100, 128}},
        {"amp_right pads inner and columns", Layout::amp_right(64, 4), {100, 30}, {128, 64}},
        {"amp_right leaves batch axes", Layout::amp_right(64, 4), {3, 64, 65}, {3, 64, 128}},
        {"amp_output pads columns", Layout::amp_output(4), {5, 70}, {5, 128}},
        {"zero padding to whole blocks",
         Layout::row_major(tiling(6, 2, {cut(TensorAxis::FromStart{1}, 3, 4, Padding::Zero)})), {5, 10, 7}, {5, 12, 7}},
        {"padding up to the largest u32",
         Layout::row_major(tiling(1, 1, {cut(TensorAxis::FromStart{0}, 1, u32_max, Padding::Zero)})), {1}, {u32_max}},
        {"zero extent needs no padding",
         Layout::row_major(tiling(1, 1, {cut(TensorAxis::FromStart{0}, 1, 4, Padding::Reject)})), {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.layout.padded_shape(c.shape), c.padded);
    }
}

TEST(PaddedShape, ConstructorsChooseOrderAndMemoryClass) {
    for (const std::uint16_t n : {1, 4, 65535}) {
        // row_sharded splits the second axis from the end n ways, and head_sharded the third.
        EXPECT_EQ(Layout::row_sharded(n), Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd{2}, n)));
        EXPECT_EQ(Layout::head_sharded(n), Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd{3}, n)));
        EXPECT_EQ(Layout::amp_left(64, n).order, ElementOrder(ElementOrder::Amp{AmpOrder::Left}));
        EXPECT_EQ(Layout::amp_right(64, n).order, ElementOrder(ElementOrder::Amp{AmpOrder::Right}));
        EXPECT_EQ(Layout::amp_output(n).order, ElementOrder(ElementOrder::Amp{AmpOrder::Output}));
        // The AMP operand layouts use the standard memory class; only the output layout uses the
        // interleaved one.
        EXPECT_EQ(Layout::amp_left(64, n).memory_class, MemoryClass::VekStandard);
        EXPECT_EQ(Layout::amp_right(64, n).memory_class, MemoryClass::VekStandard);
        EXPECT_EQ(Layout::amp_output(n).memory_class, MemoryClass::VekInterleaved);
        for (const Layout& layout : {Layout::row_sharded(n), Layout::head_sharded(n), Layout::amp_left(64, n),
                                     Layout::amp_right(64, n), Layout::amp_output(n)}) {
            EXPECT_EQ(layout.tiling.tile_count, n);
            EXPECT_EQ(layout.tiling.replicas, 1);
        }
    }
    // replicated(n) has n tiles, all of them replicas, and no axis cuts.
    EXPECT_EQ(TensorTiling::replicated(3), tiling(3, 3, {}));
}

// Each case breaks the layout in one way and, where the order matters, also in a way that a
// later check would report: the earlier check must win.
TEST(PaddedShape, ReportsTheFirstErrorInAFixedOrder) {
    using E = LayoutError;
    const TensorAxis first = TensorAxis::FromStart{0};
    const TensorAxis second = TensorAxis::FromStart{1};
    const TensorAxis missing = TensorAxis::FromStart{9};
    struct Case {
        const char* label;
        TensorTiling tiling;
        TensorShape shape;
        LayoutError error;
    };
    // The cases show this order. An empty tile group (zero tiles or zero replicas) comes before
    // anything about axes. Zero partitions or a zero block size comes next, even for an axis that
    // does not exist. Then replicas times all partitions must fit in 32 bits, still before any
    // axis is resolved. After that each cut is resolved, checked for a repeated position, and
    // checked for divisibility or extent overflow, so an earlier cut's fault hides a later one's.
    // The declared tile count is compared last.
    const std::vector<Case> cases = {
        {"no tiles", TensorTiling::replicated(0), {4}, E::EmptyTileGroup{}},
        {"no replicas before any axis", tiling(4, 0, {cut(first, 0, 0, Padding::Reject)}), {4}, E::EmptyTileGroup{}},
        {"no partitions, axis missing too", tiling(1, 1, {cut(missing, 0, 1, Padding::Reject)}), {4},
         E::EmptyAxisTiling{}},
        {"no block size", tiling(1, 1, {cut(first, 1, 0, Padding::Zero)}), {4}, E::EmptyAxisTiling{}},
        {"overflow past u32 at the second axis, which is also missing",
         tiling(1, 65535, {cut(first, 65535, 1, Padding::Reject), cut(missing, 2, 1, Padding::Reject)}), {4},
         E::TileCountOverflow{}},
        {"overflow at exactly 2^32",
         tiling(1, 256, {cut(first, 256, 1, Padding::Reject), cut(second, 256, 1, Padding::Reject),
                         cut(TensorAxis::FromStart{2}, 256, 1, Padding::Reject)}),
         {1, 1, 1}, E::TileCountOverflow{}},
        {"just under u32 overflow is a mismatch", tiling(1, 65535, {cut(first, 65535, 1, Padding::Reject)}), {4},
         E::TileCountMismatch{1, 4294836225u}},
        {"a product that fits u32 exactly below a partition boundary",
         tiling(1, 4095, {cut(first, 4097, 1, Padding::Reject), cut(second, 256, 1, Padding::Reject)}), {4, 4},
         E::TileCountMismatch{1, 4294967040u}},
        {"range", tiling(4, 1, {cut(TensorAxis::FromEnd{2}, 4, 1, Padding::Reject)}), {7},
         E::AxisOutOfRange{TensorAxis::FromEnd{2}, 1}},
        {"second axis out of range", tiling(1, 1, {cut(first, 1, 1, Padding::Reject), cut(missing, 1, 1, Padding::Reject)}),
         {4}, E::AxisOutOfRange{missing, 1}},
        {"duplicate through both ends",
         tiling(1, 1, {cut(first, 1, 1, Padding::Reject), cut(TensorAxis::FromEnd{2}, 1, 1, Padding::Reject)}), {4, 4},
         E::DuplicateAxis{0}},
        {"duplicate before divisibility",
         tiling(1, 1, {cut(second, 1, 1, Padding::Reject), cut(second, 1, 4, Padding::Reject)}), {4, 7},
         E::DuplicateAxis{1}},
        {"earlier indivisible axis hides a later duplicate",
         tiling(1, 1, {cut(first, 1, 4, Padding::Reject), cut(TensorAxis::FromEnd{2}, 1, 1, Padding::Reject)}), {7, 3},
         E::IndivisibleAxis{0, 7, 4}},
        {"indivisible", tiling(6, 2, {cut(second, 3, 4, Padding::Reject)}), {5, 10}, E::IndivisibleAxis{1, 10, 4}},
        {"extent overflow", tiling(1, 1, {cut(first, 1, 2, Padding::Zero)}), {u32_max}, E::ExtentOverflow{0}},
        {"extent overflow with a huge block",
         tiling(1, 1, {cut(first, 1, 2, Padding::Reject), cut(second, 1, u32_max - 1, Padding::Zero)}), {4, u32_max},
         E::ExtentOverflow{1}},
        {"mismatch", tiling(5, 2, {cut(first, 3, 1, Padding::Reject)}), {9}, E::TileCountMismatch{5, 6}},
        {"mismatch only after every axis passed",
         tiling(5, 2, {cut(first, 3, 1, Padding::Reject), cut(second, 1, 4, Padding::Reject)}), {9, 10},
         E::IndivisibleAxis{1, 10, 4}},
    };
    // 65535 × 65535 = 4294836225 fits in 32 bits, so that case reaches the count comparison. 4095
    // × 4097 × 256 = (2^24 − 1) × 256 = 4294967040 fits as well, while 256^4 = 2^32 does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rounding u32_max up to a multiple of 2, or u32_max up to a multiple of u32_max − 1,
        // needs more than 32 bits, which is the ExtentOverflow cases.
        EXPECT_EQ(Layout::row_major(c.tiling).padded_shape(c.shape), std::unexpected(c.error));
    }
    // The same mismatch succeeds once the declared count is right.
    EXPECT_EQ(Layout::row_major(tiling(6, 2, {cut(first, 3, 1, Padding::Reject)})).padded_shape({9}), TensorShape{9});
}

TEST(PhysicalElements, CountsThePaddedShapeOrFallsBackToTheLogicalOne) {
    // One axis in blocks of 4, one partition on one tile, so the padding mode is the only thing
    // that varies.
    const auto blocked = [](Padding padding) {
        return Layout::row_major(tiling(1, 1, {cut(TensorAxis::FromStart{0}, 1, 4, padding)}));
    };
    // Zero padding counts 10 as 12. With Reject, padded_shape fails and the logical 10 is counted
    // instead of an error.
    EXPECT_EQ(physical_elements({10}, blocked(Padding::Zero)), 12u);
    EXPECT_EQ(physical_elements({10}, blocked(Padding::Reject)), 10u);
    // The shape pads to [5, 128], which is 640 elements.
    EXPECT_EQ(physical_elements({5, 70}, Layout::amp_output(4)), 640u);
    // A rank-0 shape counts as one element.
    EXPECT_EQ(physical_elements({}, Layout::row_major(TensorTiling::replicated(2))), 1u);
    // replicated(0) is an empty tile group, so the logical 65536 × 65536 = 2^32 is counted, a
    // result wider than 32 bits.
    EXPECT_EQ(physical_elements({65536, 65536}, Layout::row_major(TensorTiling::replicated(0))), 4294967296u);
}

}  // namespace
}  // namespace codegen::mid
