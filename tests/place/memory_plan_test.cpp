// Memory plans: lifetimes, reuse of dead shards' bytes, the figures and the refusal of a tile
// that is too small.
#include <gtest/gtest.h>

#include "lowered.hpp"

namespace codegen::place {
namespace {

using testing::lowered;
using testing::road;

// The road on one tile, step by step: the rearrangements of x and w (steps 1, 2), eight GEMM
// block steps (3 to 10), the rearrangement of y (11), the GELU (12), the output phase (13). The
// live bytes peak at step 2 with w, x_left and w_right: 64 + 16 + 64 KiB. Placed largest first,
// each in the smallest hole among the shards live beside it, the shards need no more.
TEST(MemoryPlan, DeadShardsLeaveTheirBytesToLaterOnes) {
    const auto plan = plan_memory(road(1), MachineDescription());
    ASSERT_TRUE(plan.has_value()) << to_string(plan.error());
    ASSERT_EQ(plan->tiles.size(), 1u);
    const TileMemory& memory = plan->tiles[0];
    EXPECT_EQ(memory.live_peak, 147456u);
    EXPECT_EQ(memory.peak, 147456u);
    EXPECT_EQ(memory.fragmentation, 0u);
    // Tables: three host run tables of one run (10 words each) and eight GEMM argument blocks
    // (40 words each); the rearrangements and the GELU take the dense form.
    EXPECT_EQ(memory.tables, 4u * (3 * 10 + 8 * 40));
    EXPECT_EQ(memory.needed, memory.tables + memory.peak);
    EXPECT_EQ(memory.available, MachineDescription().data().size);
    // Seven shards of 16, 64, 16, 64, 32, 32 and 32 KiB would take 256 KiB side by side.
    ASSERT_EQ(memory.largest.size(), 3u);
    EXPECT_EQ(memory.largest[0], (LiveBuffer{low::LowShardId(1), mid::MidValueId(1), "w", std::nullopt, 65536}));
    EXPECT_EQ(memory.largest[1].shard, low::LowShardId(3));
    EXPECT_EQ(memory.largest[1].bytes, 65536u);
    EXPECT_EQ(memory.largest[1].name, "");
    EXPECT_TRUE(memory.largest[1].operation.has_value()) << "the rearrangement that writes it";
    EXPECT_EQ(memory.largest[2].shard, low::LowShardId(2));
}

TEST(MemoryPlan, ATileTooSmallIsRefusedWithItsLargestLiveShards) {
    const low::LowProgram program = road(1);
    const MachineDescription small = MachineDescription().with_tile_memory(0x64000 + 0x400 + 0x10000);
    const auto plan = plan_memory(program, small);
    ASSERT_TRUE(plan.has_value()) << "the figures come whether or not they fit";
    EXPECT_GT(plan->tiles[0].needed, plan->tiles[0].available);
    const auto placement = place(program, small);
    ASSERT_FALSE(placement.has_value());
    const auto* exceeded = placement.error().get_if<PlacementError::TileMemoryExceeded>();
    ASSERT_NE(exceeded, nullptr) << to_string(placement.error());
    EXPECT_EQ(exceeded->tile, 0u);
    EXPECT_EQ(exceeded->needed, plan->tiles[0].needed);
    EXPECT_EQ(exceeded->available, 0x10000u);
    EXPECT_EQ(exceeded->largest, plan->tiles[0].largest);
    EXPECT_TRUE(to_string(placement.error())
                    .starts_with("TileMemoryExceeded { tile: 0, needed: 148856, available: 65536, largest: "
                                 "[LiveBuffer { shard: LowShardId(1), value: MidValueId(1), name: \"w\", "
                                 "operation: None, bytes: 65536 }"))
        << to_string(placement.error());
}

// With windowed exchanges a tile receives only the windows its runs read, so no tile needs more
// than it does with the gathering exchanges, and most need far less; the placement verifies.
TEST(MemoryPlan, WindowedExchangesKeepEveryTileAtMostAtItsGatheringPeak) {
    for (const std::uint16_t tiles : {4, 16, 256}) {
        SCOPED_TRACE(tiles);
        const low::LowProgram gathering = road(tiles);
        const low::LowProgram windowed = road(tiles, low::ExchangeMode::Windows);
        const auto design = plan_memory(gathering, MachineDescription());
        const auto windows = plan_memory(windowed, MachineDescription());
        ASSERT_TRUE(design.has_value() && windows.has_value());
        std::uint64_t design_total = 0;
        std::uint64_t windows_total = 0;
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            EXPECT_LE(windows->tiles[tile].live_peak, design->tiles[tile].live_peak) << "tile " << tile;
            EXPECT_EQ(windows->tiles[tile].fragmentation, 0u) << "tile " << tile;
            design_total += design->tiles[tile].live_peak;
            windows_total += windows->tiles[tile].live_peak;
        }
        EXPECT_LT(windows_total, design_total);
        const auto placement = place(windowed, MachineDescription());
        ASSERT_TRUE(placement.has_value()) << to_string(placement.error());
        const auto verified = verify_placement(windowed, *placement);
        EXPECT_TRUE(verified.has_value()) << verified.error().message;
    }
}

// The shards a tile's kernel runs and loop bindings touch inside the loop body, and the
// sequence elements, which the body reads pass after pass: the elements must keep their bytes.
TEST(MemoryPlan, ShardsReadInsideALoopLiveThroughEveryPass) {
    const low::LowProgram program = lowered(low::fixtures::repeat_mid_graph(2, 3, 3, true), 2);
    const Placement placement = testing::placed(program);
    const auto bytes = [&](low::LowShardId id) {
        std::uint64_t n = 2;
        for (const auto& e : program.shards[id.index()].extents) n *= e.physical_end - e.start;
        return n;
    };
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        const auto& repeat = program.tiles[tile].work.back().get_if<low::TileWork::Repeat>()->run;
        std::vector<low::LowShardId> body;
        for (const auto& work : repeat.body->work) {
            if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
                body.push_back(kernel->run.output.shard);
                for (const auto& operand : kernel->run.inputs) {
                    for (const auto& view : operand.views) body.push_back(view.shard);
                }
            }
        }
        for (const low::LowShardId element : repeat.iterated[0].inputs) {
            const std::uint64_t start = placement.shard_addresses[element.index()];
            for (const low::LowShardId other : body) {
                const std::uint64_t other_start = placement.shard_addresses[other.index()];
                EXPECT_TRUE(start + bytes(element) <= other_start || other_start + bytes(other) <= start)
                    << "tile " << tile << ": element shard " << element.index() << " meets body shard "
                    << other.index();
            }
        }
    }
}

}  // namespace
}  // namespace codegen::place
