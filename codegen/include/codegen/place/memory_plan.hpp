/// @file
/// The memory plan's figures: per tile, the bytes of its tables and shards and how well they pack.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/place/error.hpp"
#include "codegen/place/machine.hpp"

namespace codegen::place {

/// One tile's memory, as placement lays it out in the data region: the tables first, then the
/// shards from the next aligned address. Shard sizes count whole alignment units (a shard of no
/// bytes takes one unit), in both the peak and the live peak.
struct TileMemory {
    std::uint16_t tile = 0;
    /// Bytes of the tile's tables: argument blocks, transfer tables, element tables and host run
    /// tables.
    std::uint64_t tables = 0;
    /// The end of the highest placed shard, above the start of the shards.
    std::uint64_t peak = 0;
    /// The most bytes of shards live at one step: no placement of these shards needs less.
    std::uint64_t live_peak = 0;
    /// peak - live_peak: what the placement loses to holes.
    std::uint64_t fragmentation = 0;
    /// Bytes the data region must hold: the tables, rounded up to the alignment, and the peak.
    std::uint64_t needed = 0;
    /// Bytes of the data region.
    std::uint64_t available = 0;
    /// The largest shards live at the first step where the live bytes peak, largest first (at
    /// most five; equal sizes in shard order).
    std::vector<LiveBuffer> largest;

    friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

/// The memory plan of every tile, in tile order.
struct MemoryPlan {
    MachineDescription machine;
    std::vector<TileMemory> tiles;

    friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
};

/// Plans every tile's memory as place() does and returns its figures, whether or not they fit
/// the machine; a tile whose `needed` exceeds `available` is the one place() refuses. Fails with
/// InvalidMachine or InvalidProgram only.
///
/// A shard lives from the step that first writes it to the step that last reads it (program
/// inputs from the start, outputs to the end); a shard used inside a loop and defined before it
/// lives through the whole loop, and so does one defined inside a loop and used after it. Shards
/// with the same lifetime are placed side by side, the groups largest first, each in the
/// smallest hole that holds it among the groups placed so far whose lifetimes meet its own;
/// when that leaves a gap above the live peak, other orders are tried and the lowest peak kept
/// (deterministically; docs/machine.md lists them).
std::expected<MemoryPlan, PlacementError> plan_memory(const low::LowProgram& program,
                                                      const MachineDescription& machine);

/// One buffer of a tile's memory plan: a shard, or a loop's scratch copy of one, with its
/// lifetime in positions (0: the input host phases, 1 to steps: the tile's steps, steps + 1: the
/// output host phases) and its place.
struct PlacedBuffer {
    /// The shard (for a scratch buffer, the shard it copies), its value, input name, operation
    /// and the bytes of its box, as in TileMemory::largest.
    LiveBuffer buffer;
    bool scratch = false;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t address = 0;
    /// The bytes it takes in the plan (whole alignment units, one at least).
    std::uint64_t planned_bytes = 0;

    friend bool operator==(const PlacedBuffer&, const PlacedBuffer&) = default;
};

/// One tile's memory plan in full.
struct TileLayout {
    TileMemory memory;
    std::uint32_t steps = 0;
    /// The first position where the live bytes peak.
    std::uint32_t peak_position = 0;
    /// Where the shards start: the data region's first aligned address after the tables.
    std::uint32_t shard_base = 0;
    /// Every buffer, ordered by lifetime (first, then last position), then shard id; a shard
    /// before its scratch copies, and these in the order the tile's loops make them.
    std::vector<PlacedBuffer> buffers;
    /// By position (steps + 2 of them): the planned bytes live there.
    std::vector<std::uint64_t> live_bytes;

    friend bool operator==(const TileLayout&, const TileLayout&) = default;
};

/// The full memory plans of the given tiles (in the order given), as plan_memory() makes them;
/// InvalidProgram for a tile the program does not have, else the failures of plan_memory().
/// Only the requested tiles' buffers are listed and named, so a few tiles of a large program
/// cost one planning pass and little more.
std::expected<std::vector<TileLayout>, PlacementError> tile_layouts(const low::LowProgram& program,
                                                                    const MachineDescription& machine,
                                                                    std::span<const std::uint16_t> tiles);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::TileMemory, tile, tables, peak, live_peak, fragmentation, needed, available,
                        largest)
CODEGEN_DESCRIBE_RECORD(codegen::place::MemoryPlan, machine, tiles)
CODEGEN_DESCRIBE_RECORD(codegen::place::PlacedBuffer, buffer, scratch, first, last, address, planned_bytes)
CODEGEN_DESCRIBE_RECORD(codegen::place::TileLayout, memory, steps, peak_position, shard_base, buffers, live_bytes)
