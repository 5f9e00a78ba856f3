// The extents of every tile's piece of a value, from its layout and padded shape.
#include "codegen/low/shard_extents.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include "codegen/support/try.hpp"

namespace codegen::low {

namespace {

// One tiled axis as tile numbers see it: the axis tiling and the place value of its digit.
struct TiledAxis {
    const mid::AxisTiling* tiling = nullptr;
    std::uint32_t stride = 0;
};

}  // namespace

std::expected<std::vector<ShardExtents>, LowLoweringError> shard_extents(const TensorType& tensor_type) {
    const mid::Layout& layout = tensor_type.format.layout;
    const mid::TensorTiling& tiling = layout.tiling;
    const graph::TensorShape& shape = tensor_type.shape;

    CODEGEN_TRY(padded, layout.padded_shape(shape));
    const std::size_t rank = shape.rank();

    // Indexed by axis position, so that each extent finds its tiling without a search; the first
    // tiling of an axis wins (padded_shape has already refused a second one).
    std::vector<std::optional<TiledAxis>> by_axis(rank);
    std::uint32_t stride = tiling.replicas;
    for (const mid::AxisTiling& axis_tiling : tiling.axes) {
        CODEGEN_TRY(axis, axis_tiling.axis.resolve(rank));
        if (!by_axis[axis]) by_axis[axis] = TiledAxis{&axis_tiling, stride};
        if (axis_tiling.partitions != 0 && stride > std::numeric_limits<std::uint32_t>::max() / axis_tiling.partitions) {
            return std::unexpected(LowLoweringError::IdOverflow{});
        }
        stride *= axis_tiling.partitions;
    }
    // Every tile lists every axis, so tile 0 meets an axis number beyond 16 bits first.
    if (rank > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1 && tiling.tile_count != 0) {
        return std::unexpected(LowLoweringError::IdOverflow{});
    }

    std::vector<ShardExtents> result;
    result.reserve(tiling.tile_count);
    for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
        support::SmallVector<ShardExtent, 4> extents;
        extents.reserve(rank);
        for (std::size_t a = 0; a < rank; ++a) {
            const std::uint32_t extent = padded.dimensions[a];
            std::uint32_t start = 0;
            std::uint32_t physical_end = extent;
            if (const auto& tiled = by_axis[a]) {
                const std::uint32_t partitions = tiled->tiling->partitions;
                const std::uint32_t block = tiled->tiling->block_size;
                const std::uint32_t partition = (tile / tiled->stride) % partitions;
                const std::uint32_t blocks = extent / block;
                const std::uint32_t base = blocks / partitions;
                const std::uint32_t extra = blocks % partitions;
                const std::uint32_t first_block = partition * base + std::min(partition, extra);
                const std::uint32_t block_count = base + (partition < extra ? 1 : 0);
                start = first_block * block;
                physical_end = start + block_count * block;
            }
            const std::uint32_t logical_end = std::max(std::min(physical_end, shape.dimensions[a]), start);
            extents.push_back(ShardExtent{static_cast<std::uint16_t>(a), start, logical_end, physical_end});
        }
        result.emplace_back(extents);
    }
    return result;
}

}  // namespace codegen::low
