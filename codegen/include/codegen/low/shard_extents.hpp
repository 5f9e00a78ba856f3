/// @file
/// Splitting a value over the tiles: the piece of every axis that each tile holds.
#pragma once

#include <expected>
#include <vector>

#include "codegen/low/program.hpp"

namespace codegen::low {

/// One extent list per tile of the type's tiling, in tile order, one extent per axis.
///
/// Tile lowering needs every tile's piece before it can make a shard. The blocks of a tiled axis
/// (of its padded extent) are dealt out to the axis's partitions in contiguous runs, the first
/// partitions taking one block more when they do not divide evenly, so a partition may be empty.
/// A tile number reads as a mixed-radix number: its lowest digit is the replica, which changes
/// nothing, and the next digits are the partitions of the tiled axes in the tiling's order.
/// `logical_end` stops each extent where the unpadded tensor ends.
///
/// Fails with Layout when the layout cannot hold the shape, and with IdOverflow for an axis
/// number above 65535.
std::expected<std::vector<ShardExtents>, LowLoweringError> shard_extents(const TensorType& tensor_type);

}  // namespace codegen::low
