// The checker of lowered programs: what every program that tile lowering returns promises.
#pragma once

#include <expected>

#include "codegen/low/program.hpp"
#include "codegen/support/invariant_error.hpp"

namespace codegen::low {

// Checks `program` and names the first broken invariant, in this order:
// - shards: shard ids are positions, every shard lies on a tile below the tile count, with one
//   extent per axis of its type, extent i for axis i, start <= logical end <= physical end;
//   canonical shards come first, the value at position v on tile t being shard
//   v x tile_count + t; an exchange copy names an earlier shard as its source;
// - inputs and outputs list one canonical shard per tile, in tile order;
// - phases: phase ids are positions; each phase has transfers in strictly ascending source
//   order, each reading a window inside an existing shard; each destination is an exchange copy
//   of the transfer's source on another tile, with the window's extents and the source's type;
//   every copy is the destination of exactly one transfer;
// - work: one list per tile, list i for tile i, every loop body for its list's tile; every view
//   of every run is a window inside a shard of the run's tile; every loop binding names a shard
//   of the loop's tile, each sequence binding holding one shard per iteration; walking a
//   tile's list, loop bodies included, meets every phase exactly once, in id order.
// Linear in the size of the program; tools run it on what they print in checked builds.
std::expected<void, InvariantError> verify(const LowProgram& program);

}  // namespace codegen::low
