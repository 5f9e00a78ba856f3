/// @file
/// The memory plan's figures: per tile, the bytes of its tables and shards and how well they pack.
#pragma once

#include <cstdint>
#include <expected>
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

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::TileMemory, tile, tables, peak, live_peak, fragmentation, needed, available,
                        largest)
CODEGEN_DESCRIBE_RECORD(codegen::place::MemoryPlan, machine, tiles)
