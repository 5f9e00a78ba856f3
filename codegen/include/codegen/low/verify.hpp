// The checker of lowered programs: what every program that tile lowering returns promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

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

// The rules of single records that `verify` applies, for checkers that report offences in their
// own terms (the simulator refuses what breaks them, in its own words).

// How a shard, taken alone, breaks the rules of shards.
struct ShardFlaw {
    enum class Kind : std::uint8_t {
        Id,           // its id is not its position
        Tile,         // it lies on no tile of the program
        ExtentCount,  // it has not one extent per axis of its type
        Extent,       // extent `axis` is not for that axis, or not start <= logical end <= physical end
        LaterSource,  // it is an exchange copy of a shard that is not an earlier one
    };
    Kind kind = Kind::Id;
    std::size_t axis = 0;  // the extent, for Kind::Extent

    friend bool operator==(const ShardFlaw&, const ShardFlaw&) = default;
};

// The first flaw of shard `index` of `program` (index < shards.size()), in the order of `Kind`.
std::optional<ShardFlaw> shard_flaw(const LowProgram& program, std::size_t index);

// Whether `view` has one extent per axis of `shard`, extent i for axis i, each with
// start <= logical end <= physical end and inside the shard's [start, physical end): the window
// lies inside the shard's storage. (`verify` asks more of a window: that its logical end also
// stays within the shard's real elements.)
bool window_within(const LowShard& shard, const ShardView& view);

// Whether `shard` is an exchange copy of `source`.
bool copies(const LowShard& shard, LowShardId source);

}  // namespace codegen::low
