// Shard geometry: sizes, strides and offsets of row-major boxes.
#include "storage.hpp"

#include "codegen/support/saturating.hpp"

namespace codegen::place::detail {

using support::saturating_add;
using support::saturating_mul;

// The result is the product over axes of physical_end - start. A box with no axes gives 1. For
// example, extents [0,4) and [2,5) give 4 x 3 = 12.
std::uint64_t box_elements(const ShardExtents& extents) {
    std::uint64_t elements = 1;
    for (const low::ShardExtent& extent : extents) {
        elements = saturating_mul(elements, extent.physical_end - extent.start);
    }
    return elements;
}

std::uint64_t shard_bytes(const LowShard& shard) {
    return saturating_mul(box_elements(shard.extents), element_bytes(shard));
}

std::uint64_t window_bytes(const ShardExtents& extents, std::uint32_t element) {
    return saturating_mul(box_elements(extents), element);
}

// Strides are built from the last axis back, each being the previous stride times that axis's
// length. A 4 x 3 box of 2-byte elements gets strides 6 and 2.
support::SmallVector<std::uint64_t, 4> strides(const LowShard& shard) {
    support::SmallVector<std::uint64_t, 4> result(shard.extents.size());
    std::uint64_t stride = element_bytes(shard);
    for (std::size_t axis = shard.extents.size(); axis > 0; --axis) {
        result[axis - 1] = stride;
        const low::ShardExtent& extent = shard.extents[axis - 1];
        stride = saturating_mul(stride, extent.physical_end - extent.start);
    }
    return result;
}

// Sums (window start - shard start) x stride over the axes both lists have. Each window start must
// be at or past the shard's start. With strides 6 and 2, a window at [1,2] in a box starting at
// [0,0] is at offset 6 + 4 = 10.
std::uint64_t window_offset(const LowShard& shard, const ShardExtents& window) {
    const auto stride = strides(shard);
    std::uint64_t offset = 0;
    for (std::size_t axis = 0; axis < window.size() && axis < shard.extents.size(); ++axis) {
        offset = saturating_add(offset, saturating_mul(window[axis].start - shard.extents[axis].start, stride[axis]));
    }
    return offset;
}

// Only start and physical_end are compared; logical ends may differ.
bool same_box(const ShardExtents& a, const ShardExtents& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t axis = 0; axis < a.size(); ++axis) {
        if (a[axis].start != b[axis].start || a[axis].physical_end != b[axis].physical_end) return false;
    }
    return true;
}

// Axis lengths are compared, not starts, so shards at different positions of a tensor can share
// storage.
bool same_storage(const LowShard& a, const LowShard& b) {
    if (a.extents.size() != b.extents.size()) return false;
    if (a.tensor_type->format.precision != b.tensor_type->format.precision) return false;
    for (std::size_t axis = 0; axis < a.extents.size(); ++axis) {
        if (a.extents[axis].physical_end - a.extents[axis].start != b.extents[axis].physical_end - b.extents[axis].start) {
            return false;
        }
    }
    return true;
}

}  // namespace codegen::place::detail
