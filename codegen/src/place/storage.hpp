// Where the elements of a shard lie in its bytes: sizes, strides and the offsets of views.
#pragma once

#include <cstdint>

#include "codegen/low/program.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::place::detail {

using low::LowShard;
using low::ShardExtents;

// A shard's bytes hold its box ([start, physical_end) on every axis) row-major.

// Bytes of one element of the shard's precision.
inline std::uint32_t element_bytes(const LowShard& shard) {
    return static_cast<std::uint32_t>(shard.tensor_type->format.precision.bytes());
}

// Elements of a box, saturating at 2^64 - 1.
std::uint64_t box_elements(const ShardExtents& extents);

// Bytes of a shard's box, saturating at 2^64 - 1.
std::uint64_t shard_bytes(const LowShard& shard);

// Bytes of `extents`' box in elements of `element` bytes, saturating.
std::uint64_t window_bytes(const ShardExtents& extents, std::uint32_t element);

// The stride of every axis of the shard's box, in bytes (the last axis's is the element size).
support::SmallVector<std::uint64_t, 4> strides(const LowShard& shard);

// The byte offset, in the shard's box, of the first element of a window inside it.
std::uint64_t window_offset(const LowShard& shard, const ShardExtents& window);

// Whether two shards' boxes have the same extent on every axis and the same precision, so that
// the bytes of one are the bytes of the other.
bool same_storage(const LowShard& a, const LowShard& b);

// Whether two extent lists cover the same positions ([start, physical_end) on every axis).
bool same_box(const ShardExtents& a, const ShardExtents& b);

// Rounds up to a multiple of `alignment` (a power of two), saturating at the largest multiple.
inline std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    if (value > UINT64_MAX - (alignment - 1)) return UINT64_MAX & ~(alignment - 1);
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace codegen::place::detail
