// Layout constructors, axis resolution and the padded shape that checks a layout against a shape.
#include "codegen/mid/layout.hpp"

#include <algorithm>
#include <limits>

#include "codegen/support/try.hpp"

namespace codegen::mid {

// `FromStart` counts from 0, while `FromEnd` counts from 1 at the last axis: `FromEnd{2}` on rank
// 3 resolves to axis 1, and `FromEnd{0}` or a position above the rank is an error.
std::expected<std::size_t, LayoutError> TensorAxis::resolve(std::size_t rank) const {
    if (const auto* start = get_if<FromStart>()) {
        if (start->position < rank) return std::size_t{start->position};
    } else if (const auto* end = get_if<FromEnd>()) {
        if (end->position >= 1 && end->position <= rank) return rank - end->position;
    }
    return std::unexpected(LayoutError::AxisOutOfRange{*this, rank});
}

// With replicas equal to the tile count and no axis tilings, `padded_shape` finds `used_tiles ==
// tile_count` and leaves the shape unchanged.
TensorTiling TensorTiling::replicated(std::uint16_t tile_count) { return TensorTiling{tile_count, tile_count, {}}; }

// Block size 1 leaves no remainder on any extent, so this tiling never pads, and `Reject` never
// fires.
TensorTiling TensorTiling::sharded(TensorAxis axis, std::uint16_t tile_count) {
    return TensorTiling{tile_count, 1, {AxisTiling(axis, tile_count, 1, Padding::Reject)}};
}

Layout Layout::row_major(TensorTiling tiling) {
    return Layout{ElementOrder::RowMajor{}, std::move(tiling), MemoryClass::VekStandard};
}

// `FromEnd{2}` is the second-to-last axis (the rows); `head_sharded` uses `FromEnd{3}`, the axis
// before it.
Layout Layout::row_sharded(std::uint16_t n) { return row_major(TensorTiling::sharded(TensorAxis::FromEnd{2}, n)); }

Layout Layout::head_sharded(std::uint16_t n) { return row_major(TensorTiling::sharded(TensorAxis::FromEnd{3}, n)); }

// Rows are split over `n` tiles and the last axis is zero-padded to a multiple of `inner`: with
// `inner` 64, a last extent of 100 becomes 128.
Layout Layout::amp_left(std::uint16_t inner, std::uint16_t n) {
    return Layout{ElementOrder::Amp{AmpOrder::Left},
                  TensorTiling{n, 1,
                               {AxisTiling(TensorAxis::FromEnd{2}, n, 1, Padding::Reject),
                                AxisTiling(TensorAxis::FromEnd{1}, 1, inner, Padding::Zero)}},
                  MemoryClass::VekStandard};
}

// The second-to-last axis is zero-padded to `inner`, and the last axis is split into `n`
// partitions of 64-element blocks.
Layout Layout::amp_right(std::uint16_t inner, std::uint16_t n) {
    return Layout{ElementOrder::Amp{AmpOrder::Right},
                  TensorTiling{n, 1,
                               {AxisTiling(TensorAxis::FromEnd{2}, 1, inner, Padding::Zero),
                                AxisTiling(TensorAxis::FromEnd{1}, n, 64, Padding::Zero)}},
                  MemoryClass::VekStandard};
}

Layout Layout::amp_output(std::uint16_t n) {
    return Layout{ElementOrder::Amp{AmpOrder::Output},
                  TensorTiling{n, 1,
                               {AxisTiling(TensorAxis::FromEnd{2}, n, 1, Padding::Reject),
                                AxisTiling(TensorAxis::FromEnd{1}, 1, 64, Padding::Zero)}},
                  MemoryClass::VekInterleaved};
}

// `used_tiles` starts at the replica count and is multiplied by each axis's partitions;
// `amp_right(64, 4)` gives 1 × 1 × 4 = 4, which must equal `tile_count`.
std::expected<TensorShape, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
    if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});
    std::uint32_t used_tiles = tiling.replicas;
    TensorShape result = shape;
    support::SmallVector<std::size_t, 4> seen;
    for (const AxisTiling& axis_tiling : tiling.axes) {
        if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0) {
            return std::unexpected(LayoutError::EmptyAxisTiling{});
        }
        // Dividing the limit instead of multiplying first keeps the product from wrapping.
        if (used_tiles > std::numeric_limits<std::uint32_t>::max() / axis_tiling.partitions) {
            return std::unexpected(LayoutError::TileCountOverflow{});
        }
        used_tiles *= axis_tiling.partitions;
        CODEGEN_TRY(axis, axis_tiling.axis.resolve(shape.rank()));
        // A second tiling of an already tiled axis is rejected, even when the two are written
        // differently, such as `FromStart` and `FromEnd`.
        if (std::find(seen.begin(), seen.end(), axis) != seen.end()) {
            return std::unexpected(LayoutError::DuplicateAxis{axis});
        }
        seen.push_back(axis);
        std::uint32_t& extent = result.dimensions[axis];
        // Pads up to the next whole block: an extent of 100 with block 64 leaves remainder 36,
        // adds padding 28 and becomes 128.
        const std::uint32_t remainder = extent % axis_tiling.block_size;
        if (remainder == 0) continue;
        if (axis_tiling.padding == Padding::Reject) {
            return std::unexpected(LayoutError::IndivisibleAxis{axis, extent, axis_tiling.block_size});
        }
        const std::uint32_t padding = axis_tiling.block_size - remainder;
        if (extent > std::numeric_limits<std::uint32_t>::max() - padding) {
            return std::unexpected(LayoutError::ExtentOverflow{axis});
        }
        extent += padding;
    }
    // The tile count is compared only after every axis passes, so any axis error is reported
    // first.
    if (used_tiles != tiling.tile_count) {
        return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, used_tiles});
    }
    return result;
}

// When the layout rejects the shape, this counts the unpadded elements instead of failing.
std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout) {
    const auto padded = layout.padded_shape(shape);
    return padded ? padded->elements() : shape.elements();
}

}  // namespace codegen::mid
