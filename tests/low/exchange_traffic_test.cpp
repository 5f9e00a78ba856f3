// Exchange traffic by phase and by tile: the figures add up to the program's totals, and each
// matches the program's transfers counted one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "codegen/low.hpp"
#include "mid_fixtures.hpp"

namespace codegen::low {
namespace {

LowProgram lowered(const mid::MidGraph& graph, std::uint16_t tiles, ExchangeMode exchange) {
    auto program = lower_to_tiles(graph, LowLoweringConfig{tiles, exchange});
    EXPECT_TRUE(program.has_value()) << to_string(program.error());
    return program ? std::move(*program) : LowProgram{};
}

// The real bytes of a transfer's window: [start, logical_end) on every axis.
std::uint64_t window_bytes(const LowProgram& program, const LogicalExchange& transfer) {
    std::uint64_t elements = 1;
    for (const ShardExtent& extent : transfer.source.extents) elements *= extent.logical_end - extent.start;
    return elements * program.shards[transfer.source.shard.index()].tensor_type->format.precision.bytes();
}

struct Program {
    std::string what;
    std::function<LowProgram()> lower;
};

std::vector<Program> programs() {
    std::vector<Program> all;
    for (const ExchangeMode mode : {ExchangeMode::Design, ExchangeMode::Windows}) {
        const std::string suffix = mode == ExchangeMode::Design ? ", whole shards" : ", windows";
        all.push_back({"the road on 4 tiles" + suffix, [mode] { return lowered(fixtures::road_mid_graph(4), 4, mode); }});
        // With windows the loop's rearrangements stay on their tiles: no phases at all.
        all.push_back({"a loop that rearranges in its body on 2 tiles" + suffix,
                       [mode] { return lowered(fixtures::repeat_mid_graph(2, 3, 3, true), 2, mode); }});
    }
    return all;
}

TEST(TrafficBreakdown, EveryPhaseAndTileCountsItsOwnTransfersAndTheTotalsFollow) {
    for (const Program& each : programs()) {
        SCOPED_TRACE(each.what);
        const LowProgram program = each.lower();
        std::vector<std::uint64_t> phases(program.exchange_phases.size(), 0);
        std::vector<std::uint64_t> received(program.tile_count, 0);
        std::vector<std::uint64_t> sent(program.tile_count, 0);
        for (std::size_t p = 0; p < program.exchange_phases.size(); ++p) {
            for (const LogicalExchange& transfer : program.exchange_phases[p].transfers) {
                const std::uint64_t bytes = window_bytes(program, transfer);
                phases[p] += bytes * transfer.destinations.size();
                sent[program.shards[transfer.source.shard.index()].tile] += bytes * transfer.destinations.size();
                for (const LowShardId destination : transfer.destinations) {
                    received[program.shards[destination.index()].tile] += bytes;
                }
            }
        }
        const TrafficBreakdown breakdown = traffic_breakdown(program);
        EXPECT_EQ(breakdown.phase_bytes, phases);
        EXPECT_EQ(breakdown.received_bytes, received);
        EXPECT_EQ(breakdown.sent_bytes, sent);
        ASSERT_EQ(breakdown.lower_bound_bytes.size(), program.tile_count);

        const ExchangeTraffic traffic = exchange_traffic(program);
        EXPECT_EQ(std::accumulate(phases.begin(), phases.end(), std::uint64_t{0}), traffic.exchanged_bytes);
        EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), std::uint64_t{0}), traffic.exchanged_bytes);
        EXPECT_EQ(*std::ranges::max_element(received), traffic.max_received_bytes);
        EXPECT_EQ(std::accumulate(breakdown.lower_bound_bytes.begin(), breakdown.lower_bound_bytes.end(),
                                  std::uint64_t{0}),
                  traffic.lower_bound_bytes);
    }
}

// Counted by hand, F16: each tile's runs need its column block of w (128 x 64) less its own 32
// rows, and all of w's columns (128 x 256) less its own block. Windows move exactly that to each.
TEST(TrafficBreakdown, TheRoadsLowerBoundIsWhatEachTileLacks) {
    const std::vector<std::uint64_t> lacks(4, 2 * (96 * 64 + 128 * 192));
    const TrafficBreakdown design = traffic_breakdown(lowered(fixtures::road_mid_graph(4), 4, ExchangeMode::Design));
    const TrafficBreakdown windows = traffic_breakdown(lowered(fixtures::road_mid_graph(4), 4, ExchangeMode::Windows));
    EXPECT_EQ(design.lower_bound_bytes, lacks);
    EXPECT_EQ(windows.lower_bound_bytes, lacks);
    EXPECT_EQ(windows.received_bytes, lacks);
    for (std::size_t tile = 0; tile < 4; ++tile) EXPECT_GT(design.received_bytes[tile], lacks[tile]) << tile;
}

// Ids beyond the program are passed over as exchange_traffic() passes them over: a transfer from
// no shard counts nowhere, a destination that is no shard counts in its phase and for its sender
// but for no receiver, and a work list of a tile beyond the program adds to no tile's bound.
TEST(TrafficBreakdown, IdsBeyondTheProgramCountForNoTile) {
    LowProgram program = lowered(fixtures::road_mid_graph(4), 4, ExchangeMode::Windows);
    const TrafficBreakdown sound = traffic_breakdown(program);
    const ExchangeTraffic sound_traffic = exchange_traffic(program);
    const auto shards = static_cast<std::uint32_t>(program.shards.size());
    LogicalExchange& first = program.exchange_phases[0].transfers[0];
    const std::uint64_t bytes = window_bytes(program, first);
    const std::uint16_t sender = program.shards[first.source.shard.index()].tile;
    first.destinations.push_back(LowShardId(shards));
    LogicalExchange stray = first;
    stray.source.shard = LowShardId(shards + 1);
    program.exchange_phases[0].transfers.push_back(stray);
    program.tiles.push_back(program.tiles[0]);
    program.tiles.back().tile = 7;

    const TrafficBreakdown damaged = traffic_breakdown(program);
    EXPECT_EQ(damaged.phase_bytes[0], sound.phase_bytes[0] + bytes);
    EXPECT_EQ(damaged.sent_bytes[sender], sound.sent_bytes[sender] + bytes);
    EXPECT_EQ(damaged.received_bytes, sound.received_bytes);
    EXPECT_EQ(damaged.lower_bound_bytes, sound.lower_bound_bytes);
    const ExchangeTraffic traffic = exchange_traffic(program);
    EXPECT_EQ(traffic.exchanged_bytes, sound_traffic.exchanged_bytes + bytes);
    EXPECT_EQ(traffic.max_received_bytes, sound_traffic.max_received_bytes);
    EXPECT_GT(traffic.lower_bound_bytes, std::accumulate(damaged.lower_bound_bytes.begin(),
                                                         damaged.lower_bound_bytes.end(), std::uint64_t{0}))
        << "the stray work list still needs what its runs read";
}

}  // namespace
}  // namespace codegen::low
