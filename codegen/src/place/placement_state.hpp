// The working state of placement: what every pass learns about the program, the memory plan of
// every tile, and the steps built from them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codegen/place/error.hpp"
#include "codegen/place/formats.hpp"
#include "codegen/place/kernel_symbols.hpp"
#include "codegen/place/machine.hpp"
#include "codegen/place/memory_plan.hpp"
#include "codegen/place/placement.hpp"
#include "storage.hpp"
#include "tile_walk.hpp"

// Placement runs in passes over a program that low::verify has accepted, each linear in the
// program's size; nothing is indexed by tile count times tile count.
//
// 1. Lifetimes (analysis.cpp). Every tile's work is walked in step order (TileWalk), numbering
//    its steps 1 to `steps`; position 0 stands for the input host phases and `steps` + 1 for the
//    output host phases. Each walk records where every shard is read or written on its tile,
//    where each exchange phase stands on it, its loops and the words of its tables. Then every
//    phase's transfers are walked once, in phase order, to record the sends and receives at the
//    phase's position on each tile. A shard's lifetime is [first, last] position; loops widen
//    lifetimes that reach into or out of them to the whole body.
// 2. Memory plan (analysis.cpp, allocate.cpp). Each tile's buffers, ordered by lifetime, are
//    grouped by equal lifetimes; the groups are placed greedily, largest first, and in other
//    orders while that leaves a gap above the live peak (allocate.cpp). Shards
//    start after the tables, at the next aligned address.
// 3. Steps (tile_steps.cpp). Every tile's work is walked again with the addresses: each step,
//    row and host phase is made, and the tables are laid out in the same order as their words
//    were counted in pass 1, or written out for tile_data().
namespace codegen::place::detail {

// The first position of a shard no step touches.
inline constexpr std::uint32_t untouched = UINT32_MAX;

// What one tile does in one exchange phase, for its row and its tables.
struct ExchangeShare {
    std::uint32_t sends = 0;
    std::uint32_t send_words = 0;
    std::uint32_t receives = 0;
    std::uint32_t bytes_sent = 0;
    std::uint32_t bytes_received = 0;
};

// One run of a host phase: elements contiguous in the shard and in the row-major tensor.
struct HostRun {
    std::uint64_t shard_offset = 0;  // bytes from the shard's start
    std::uint64_t tensor_offset = 0;  // elements of the logical tensor
    std::uint64_t elements = 0;
};

// A loop's scratch buffer on one tile: a copy of a yield that is another carried argument.
struct Scratch {
    LowShardId like;
    std::uint32_t first = untouched;
    std::uint32_t last = 0;
    std::uint32_t address = 0;
};

// What the first walk of a tile learns.
struct TileFacts {
    // Steps are positions 1 to `steps`.
    std::uint32_t steps = 0;
    std::uint32_t rows = 0;
    // The deepest loop nesting.
    std::uint32_t depth = 0;
    // Words of the tile's tables, exchange tables included once pass 1 is over.
    std::uint64_t table_words = 0;
    // The body of every loop, [first position, last position], innermost first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> loops;
    // Scratch buffers, the one with id shard_count + i at position i.
    std::vector<Scratch> scratches;
    // The tile's shards, part of ProgramFacts::order, ordered by lifetime once planned; its
    // scratch buffers are `scratches`.
    std::span<BufferId> shards;
    TileMemory memory;
    // The first position where the live bytes peak.
    std::uint32_t peak_position = 0;
    // Whether plan() keeps `live_bytes`, the planned bytes live at every position, for this tile.
    bool keep_live_bytes = false;
    std::vector<std::uint64_t> live_bytes;
};

// Everything the passes learn about a program placed on a machine.
struct ProgramFacts {
    const low::LowProgram* program = nullptr;
    MachineDescription machine;
    std::uint32_t shard_count = 0;
    std::uint16_t tile_count = 0;

    // By shard id: its lifetime on its tile, `untouched` first for a shard no step touches.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> last;
    // By shard id: its address, 0 when untouched.
    std::vector<std::uint32_t> addresses;
    // Every touched shard, tile by tile (TileFacts::shards).
    std::vector<BufferId> order;
    // By phase x tile_count + tile: the phase's position on the tile (`untouched` for a phase
    // inside a loop of no passes, which no tile meets) and the tile's share.
    std::vector<std::uint32_t> phase_positions;
    std::vector<ExchangeShare> shares;
    // By output, then tile: the runs of the output's elements that the tile hands to the host
    // (each element from the first tile in tile order whose shard holds it).
    std::vector<std::vector<std::vector<HostRun>>> output_runs;
    std::vector<TileFacts> tiles;

    const low::LowShard& shard(BufferId id) const { return program->shards[id]; }
    const ExchangeShare& share(std::size_t phase, std::uint16_t tile) const {
        return shares[phase * tile_count + tile];
    }
    // The bytes a buffer takes in the plan: its box, rounded up to whole alignment units, one
    // unit at least.
    std::uint64_t planned_bytes(std::uint16_t tile, BufferId id) const;
    // The shard whose storage a buffer has: the shard itself, or what a scratch buffer copies.
    LowShardId storage_of(std::uint16_t tile, BufferId id) const {
        return id < shard_count ? LowShardId(id) : tiles[tile].scratches[id - shard_count].like;
    }
    std::uint32_t first_of(std::uint16_t tile, BufferId id) const {
        return id < shard_count ? first[id] : tiles[tile].scratches[id - shard_count].first;
    }
    std::uint32_t last_of(std::uint16_t tile, BufferId id) const {
        return id < shard_count ? last[id] : tiles[tile].scratches[id - shard_count].last;
    }
    std::uint32_t address_of(std::uint16_t tile, BufferId id) const {
        return id < shard_count ? addresses[id] : tiles[tile].scratches[id - shard_count].address;
    }
    // The data region's first address after the tile's tables, aligned: where shards start.
    std::uint64_t shard_base(std::uint16_t tile) const;
};

// Passes 1 and 2: lifetimes, then every tile's memory plan and figures (`memory`, and every
// shard's and scratch buffer's address). InvalidProgram for a program low::verify refuses, a loop
// binding between shards of different storage, an iterated binding shorter than its count or
// loops nested too deep. Tiles that do not fit are not refused here. The live bytes by position
// are kept for the tiles in `keep_live_bytes` only (those the program has).
std::expected<ProgramFacts, PlacementError> plan(const low::LowProgram& program, const MachineDescription& machine,
                                                 std::span<const std::uint16_t> keep_live_bytes = {});

// The runs of the shard's box inside the tensor's logical shape that no box of `earlier` holds,
// row by row of the last axis, contiguous runs merged.
std::vector<HostRun> host_runs(const low::LowShard& shard, std::span<const low::ShardExtents* const> earlier);

// Words of a host run table with `runs` runs.
inline std::uint64_t host_table_words(std::size_t runs) { return 6 + std::uint64_t{4} * runs; }

// The argument form of a run and the words of its argument block (0 for the dense form).
struct RunForm {
    ArgumentForm form = ArgumentForm::Block;
    std::uint64_t block_words = 0;
};
RunForm run_form(const low::LowProgram& program, const low::KernelRun& run);

// Greedy placement by size of items with lifetimes [first, last] among `positions` positions:
// the offset of every item, and the peak (the highest end). Each item, largest first (then by
// first, last and index), goes to the smallest hole that holds it among the items placed so far
// whose lifetimes meet its own, the lowest such hole on a tie, or on top of them all.
struct Item {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint64_t size = 0;
};
// Offsets for `items` (placed peak returned) that keep every two items whose lifetimes meet
// apart; `live_peak`, the most bytes live at one position, is the least any placement needs.
std::uint64_t allocate(std::span<const Item> items, std::uint32_t positions, std::uint64_t live_peak,
                       std::vector<std::uint64_t>& offsets);

// For every phase and tile (phase x tile_count + tile), the transfers the tile sends and the
// copies it receives, in the phase's order: what the transfer tables list. Made once for all
// tiles, and only when tables are written.
struct ExchangeLists {
    std::vector<std::uint32_t> send_begin;
    std::vector<const low::LogicalExchange*> sends;
    std::vector<std::uint32_t> receive_begin;
    std::vector<LowShardId> receives;

    explicit ExchangeLists(const ProgramFacts& facts);
};

// Pass 3 for one tile: its program, host program and tables, whose bytes are appended to `data`
// when it is not null (`lists` is then needed too).
struct BuiltTile {
    TileProgram program;
    HostProgram host;
    std::uint32_t table_bytes = 0;
    // Every kernel routine the steps call, once each.
    std::vector<std::string> kernel_routines;
};
std::expected<BuiltTile, PlacementError> build_tile(const ProgramFacts& facts, std::uint16_t tile,
                                                    std::vector<std::uint8_t>* data, const ExchangeLists* lists);

// The value a shard holds the elements of: its own, or for a copy its source's.
MidValueId value_of(const low::LowProgram& program, LowShardId shard);

}  // namespace codegen::place::detail
