// Tile layouts: every buffer of a tile's memory plan with its lifetime and address, and the live
// bytes at every position, agreeing with the plan's figures and with the placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "lowered.hpp"

namespace codegen::place {
namespace {

using testing::lowered;
using testing::road;

// A label and a lowering thunk, so each program is built inside its own SCOPED_TRACE.
struct Program {
    std::string what;
    std::function<low::LowProgram()> lower;
};

// The last label's mention of scratch is what the final check of
// EveryTilesBuffersAreThePlanThePlacementUses keys on.
std::vector<Program> programs() {
    return {
        {"the road on 4 tiles", [] { return road(4); }},
        {"the road on 4 tiles with windows", [] { return road(4, low::ExchangeMode::Windows); }},
        {"a loop that rearranges in its body on 2 tiles",
         [] { return lowered(low::fixtures::repeat_mid_graph(2, 3, 3, true), 2); }},
        {"a loop whose carried values swap through scratch copies", [] { return lowered(testing::swapping_loop(), 1); }},
    };
}

std::vector<std::uint16_t> every_tile(const low::LowProgram& program) {
    std::vector<std::uint16_t> tiles(program.tile_count);
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) tiles[tile] = tile;
    return tiles;
}

// Empty when the value is no program input, which is the name expected for every other buffer.
std::string input_name(const low::LowProgram& program, mid::MidValueId value) {
    for (const low::LowInput& input : program.inputs) {
        if (input.value == value) return input.name;
    }
    return "";
}

// The shards the kernel runs of a work list write, loop bodies included.
void run_outputs(const low::TileWorkList& list, std::set<low::LowShardId>& outputs) {
    // Recurses into repeat bodies so shards written only inside a loop count as written too.
    for (const low::TileWork& work : list.work) {
        if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
            outputs.insert(kernel->run.output.shard);
        } else if (const auto* repeat = work.get_if<low::TileWork::Repeat>()) {
            run_outputs(*repeat->run.body, outputs);
        }
    }
}

TEST(TileLayouts, EveryTilesBuffersAreThePlanThePlacementUses) {
    const MachineDescription machine;
    for (const Program& each : programs()) {
        SCOPED_TRACE(each.what);
        const low::LowProgram program = each.lower();
        const auto plan = plan_memory(program, machine);
        const Placement placement = testing::placed(program, machine);
        const std::vector<std::uint16_t> tiles = every_tile(program);
        const auto layouts = tile_layouts(program, machine, tiles);
        // Reports whichever of the two calls failed.
        ASSERT_TRUE(plan && layouts) << to_string(plan ? layouts.error() : plan.error());
        ASSERT_EQ(layouts->size(), tiles.size());
        std::set<low::LowShardId> written;
        for (const low::TileWorkList& list : program.tiles) run_outputs(list, written);
        bool scratch = false;
        for (const std::uint16_t tile : tiles) {
            SCOPED_TRACE("tile " + std::to_string(tile));
            const TileLayout& layout = (*layouts)[tile];
            const TileMemory& memory = layout.memory;
            EXPECT_EQ(memory, plan->tiles[tile]);
            // The shards start after the tables, rounded up to the alignment: data start 4096,
            // tables 1320, alignment 16 give 5416, rounded to 5424.
            EXPECT_EQ(layout.shard_base, (machine.data().start + memory.tables + machine.alignment - 1) /
                                             machine.alignment * machine.alignment);
            // Needed is measured from the data region start, so it includes the tables and the
            // alignment padding.
            EXPECT_EQ(memory.needed, layout.shard_base - machine.data().start + memory.peak);

            // The live bytes, recounted from the buffers' lifetimes, peak first where the plan says.
            ASSERT_EQ(layout.live_bytes.size(), layout.steps + 2u);
            std::vector<std::uint64_t> live(layout.steps + 2u, 0);
            for (const PlacedBuffer& placed : layout.buffers) {
                ASSERT_LE(placed.first, placed.last);
                ASSERT_LE(placed.last, layout.steps + 1);
                // A buffer counts at every position from first to last inclusive, at its planned,
                // aligned size.
                for (std::uint32_t p = placed.first; p <= placed.last; ++p) live[p] += placed.planned_bytes;
            }
            EXPECT_EQ(layout.live_bytes, live);
            EXPECT_EQ(*std::ranges::max_element(layout.live_bytes), memory.live_peak);
            ASSERT_LT(layout.peak_position, layout.live_bytes.size());
            EXPECT_EQ(layout.live_bytes[layout.peak_position], memory.live_peak);
            // The peak position must be the first position that reaches the peak.
            for (std::uint32_t p = 0; p < layout.peak_position; ++p) EXPECT_LT(layout.live_bytes[p], memory.live_peak) << p;

            for (std::size_t i = 0; i < layout.buffers.size(); ++i) {
                const PlacedBuffer& a = layout.buffers[i];
                const low::LowShard& shard = program.shards[a.buffer.shard.index()];
                SCOPED_TRACE((a.scratch ? "a scratch copy of shard " : "shard ") + std::to_string(a.buffer.shard.index()));
                EXPECT_EQ(shard.tile, tile);
                // Planned bytes round up to the alignment with a floor of one alignment unit: with
                // alignment 16, 10 bytes plan 16, 0 bytes also 16 and 4096 stay 4096.
                EXPECT_EQ(a.planned_bytes,
                          std::max<std::uint64_t>(machine.alignment, (a.buffer.bytes + machine.alignment - 1) /
                                                                         machine.alignment * machine.alignment));
                EXPECT_GE(a.address, layout.shard_base);
                EXPECT_LE(a.address + a.planned_bytes, layout.shard_base + memory.peak);
                if (a.scratch) {
                    scratch = true;
                } else {
                    // Scratch copies have no entry in the placement's shard addresses; only real
                    // shards are compared.
                    EXPECT_EQ(a.address, placement.shard_addresses[a.buffer.shard.index()]);
                }
                // Named as the plan's largest buffers are: an input's shard by the input, a
                // shard a run writes by the run's operation, a copy by its first reader's.
                EXPECT_EQ(a.buffer.name, input_name(program, a.buffer.value));
                // An operation is named exactly when a run writes the shard or the shard is an
                // exchange copy.
                EXPECT_EQ(a.buffer.operation.has_value(), written.contains(a.buffer.shard) ||
                                                             shard.definition.is<low::ShardDefinition::ExchangeCopy>());
                if (i > 0) {
                    const PlacedBuffer& before = layout.buffers[i - 1];
                    // Buffers come sorted by first position, then last, then shard, with a shard's
                    // own buffer before its scratch copy.
                    EXPECT_LE(std::tuple(before.first, before.last, before.buffer.shard, before.scratch),
                              std::tuple(a.first, a.last, a.buffer.shard, a.scratch));
                }
                for (std::size_t j = 0; j < i; ++j) {
                    const PlacedBuffer& b = layout.buffers[j];
                    // Buffers whose lifetimes are disjoint may reuse the same bytes; overlapping
                    // ones may not.
                    if (a.last < b.first || b.last < a.first) continue;
                    EXPECT_TRUE(a.address + a.planned_bytes <= b.address || b.address + b.planned_bytes <= a.address)
                        << "meets shard " << b.buffer.shard.index() << " in time and in memory";
                }
            }
            // Each of the plan's largest buffers must appear in the layout and be live at the peak
            // position.
            for (const LiveBuffer& largest : memory.largest) {
                EXPECT_TRUE(std::ranges::any_of(layout.buffers, [&](const PlacedBuffer& placed) {
                    return placed.buffer == largest && placed.first <= layout.peak_position &&
                           layout.peak_position <= placed.last;
                })) << "shard " << largest.shard.index() << " is not listed live at the peak";
            }
        }
        // Scratch copies appear in the swapping loop and in no other program here.
        EXPECT_EQ(scratch, each.what.find("scratch") != std::string::npos);
    }
}

// Results follow the requested order, repeats included, and an empty request gives an empty
// result.
TEST(TileLayouts, OnlyTheRequestedTilesComeInTheirOrder) {
    const low::LowProgram program = road(4);
    const auto all = tile_layouts(program, MachineDescription(), every_tile(program));
    const std::vector<std::uint16_t> some{3, 1, 3};
    const auto chosen = tile_layouts(program, MachineDescription(), some);
    ASSERT_TRUE(all && chosen);
    ASSERT_EQ(chosen->size(), 3u);
    EXPECT_EQ((*chosen)[0], (*all)[3]);
    EXPECT_EQ((*chosen)[1], (*all)[1]);
    EXPECT_EQ((*chosen)[2], (*all)[3]);
    const auto none = tile_layouts(program, MachineDescription(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A tile index at or past the program's tile count is an invalid program; a bad machine fails with
// the same error plan_memory gives.
TEST(TileLayouts, FailuresAreTheMemoryPlansOrAnUnknownTile) {
    const low::LowProgram program = road(4);
    const std::vector<std::uint16_t> unknown{0, 4};
    const auto beyond = tile_layouts(program, MachineDescription(), unknown);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), PlacementError(PlacementError::InvalidProgram{
                                  InvariantError{"tile 4 is not one of the program's 4 tiles"}}));

    const MachineDescription broken = MachineDescription().with_alignment(3);
    const std::vector<std::uint16_t> first{0};
    const auto refused = tile_layouts(program, broken, first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), plan_memory(program, broken).error());
    EXPECT_TRUE(refused.error().is<PlacementError::InvalidMachine>());
}

}  // namespace
}  // namespace codegen::place
