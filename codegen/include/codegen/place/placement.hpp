/// @file
/// Placement: a low-level program on a machine, as every tile's placed program and data.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "codegen/emit/tile_program.hpp"
#include "codegen/low/program.hpp"
#include "codegen/place/error.hpp"
#include "codegen/place/machine.hpp"
#include "codegen/place/memory_plan.hpp"

namespace codegen::place {

/// One tile's share of a placement: what emission takes, where its parts lie, and its memory.
struct PlacedTile {
    /// The steps, in the order of the tile's work.
    TileProgram program;
    /// Parameters in `initialize`, host inputs in `inputs`, outputs in `outputs`, each in the
    /// program's order.
    HostProgram host;
    /// Bytes of the code emitted at the machine's code address.
    std::uint32_t code_bytes = 0;
    /// The exchange rows, one per exchange step in step order, 36 bytes each from the region's start.
    MemoryRegion rows;
    /// The tables in the data region; tile_data() gives their bytes.
    MemoryRegion tables;
    TileMemory memory;

    friend bool operator==(const PlacedTile&, const PlacedTile&) = default;
};

/// A placed program: the machine, the routine addresses every tile calls, every tile's share and
/// every shard's address.
struct Placement {
    MachineDescription machine;
    /// Every runtime and kernel routine some tile calls, one routine entry each in name order
    /// from the start of the routine region.
    SymbolMap symbols;
    /// One per tile, in tile order.
    std::vector<PlacedTile> tiles;
    /// By shard id, the shard's address on its tile; 0 for a shard its tile never reads or writes,
    /// which takes no memory.
    std::vector<std::uint32_t> shard_addresses;

    friend bool operator==(const Placement&, const Placement&) = default;
};

/// Places `program` on `machine`: every shard gets a data address (the memory plan of
/// plan_memory()), and every tile's work becomes steps, in order:
/// - an exchange phase becomes an ExchangeStep whose row (codegen/place/formats.hpp) says what the
///   tile sends and receives, with its transfer tables; a tile that does neither has an inactive
///   row;
/// - a kernel run becomes a ComputeStep calling the routine kernel_symbol() names, in the dense
///   form when its operands allow, else in the block form with an argument block;
/// - a loop becomes copies of the carried and invariant values into the body's arguments, a
///   RepeatStep whose steps copy the current element of every iterated sequence
///   (copy_element_symbol), run the body and copy the yields into the carried arguments (through
///   scratch shards when a yield is another carried argument), then copies of the carried
///   arguments into the results; a loop of no passes only copies the initial values into the
///   results;
/// - program inputs and outputs move in host phases: parameters in `initialize`, host inputs in
///   `inputs`, outputs in `outputs`, one phase per input or output, active on a tile that holds
///   elements to move (for an output, elements no shard on an earlier tile holds).
///
/// Checks run in this order, the first failure ending the call: the machine (InvalidMachine),
/// the program (InvalidProgram: the checks of low::verify, then loops binding shards of different
/// storage, iterated sequences shorter than their loop's count and loops nested too deep), then
/// tile by tile, before any step is made, its data (TileMemoryExceeded), rows and loop counters
/// (RegionExceeded); then the routines every tile calls (RegionExceeded without a tile); then tile
/// by tile its emission (Emission) and code (RegionExceeded).
std::expected<Placement, PlacementError> place(const low::LowProgram& program, const MachineDescription& machine);

/// The bytes a tile's loader writes at the start of its data region: the tables.
struct TileData {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const TileData&, const TileData&) = default;
};

/// The tables of `tile` as `placement` lays them out, at the shard addresses it holds;
/// `placement` must come from place() for this program. Takes time linear in the whole program:
/// for every tile, for_each_tile_data() is linear too. InvalidProgram for a placement of another
/// program or a tile it does not hold.
std::expected<TileData, PlacementError> tile_data(const low::LowProgram& program, const Placement& placement,
                                                  std::uint16_t tile);

/// Every tile's tables, in tile order, each handed to `each` and then dropped.
std::expected<void, PlacementError> for_each_tile_data(const low::LowProgram& program, const Placement& placement,
                                                       const std::function<void(const TileData&)>& each);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::PlacedTile, program, host, code_bytes, rows, tables, memory)
CODEGEN_DESCRIBE_RECORD(codegen::place::Placement, machine, symbols, tiles, shard_addresses)
CODEGEN_DESCRIBE_RECORD(codegen::place::TileData, tile, address, bytes)
