// Whole-shard copies kept once per region, and exchange phases made from gathered transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "codegen/low.hpp"
#include "low/lowering_state.hpp"
#include "expected_error.hpp"
#include "mid_fixtures.hpp"

namespace codegen::low {
namespace {

// The road graph's canonical shards on four tiles: value v on tile t is shard 4v + t.
LoweringState road_state() { return *LoweringState::create(fixtures::road_mid_graph(4), {4}); }

// One empty work list per tile, each tagged with its tile number; tests compare against a fresh
// call to show nothing was appended.
std::vector<TileWorkList> work_lists(std::uint16_t tiles) {
    std::vector<TileWorkList> lists(tiles);
    for (std::uint16_t t = 0; t < tiles; ++t) lists[t].tile = t;
    return lists;
}

TEST(Residency, ASourceIsCopiedOntoATileOncePerRegionAndNeverOntoItsOwn) {
    LoweringState state = road_state();
    ResidentCopies resident(4);
    ShardTransfers transfers;
    const LowShardId source(6);  // value 1 on tile 2

    // On the shard's own tile the source itself is returned and nothing is recorded or created:
    // the table stays at the 28 canonical shards of seven values on four tiles.
    EXPECT_EQ(state.ensure_resident(source, 2, resident, transfers), source);
    EXPECT_TRUE(resident.empty());
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(state.shards.size(), 28u);

    // Copies take the next free ids, 28 and 29, in the order they are first asked for.
    EXPECT_EQ(state.ensure_resident(source, 1, resident, transfers), LowShardId(28));
    EXPECT_EQ(state.ensure_resident(source, 3, resident, transfers), LowShardId(29));
    ShardTransfers later;
    // The repeat request on tile 3 is answered from `resident`, so a fresh transfer list stays
    // empty: within a region each (source, tile) pair is copied once.
    EXPECT_EQ(state.ensure_resident(source, 3, resident, later), LowShardId(29));
    EXPECT_TRUE(later.empty());

    EXPECT_EQ(resident.entries(), (std::map<ResidentKey, LowShardId>{{{source, 1}, LowShardId(28)},
                                                                     {{source, 3}, LowShardId(29)}}));
    // Transfers group the copies under their source, in the order they were made.
    EXPECT_EQ(transfers.entries(),
              (std::map<LowShardId, std::vector<LowShardId>>{{source, {LowShardId(28), LowShardId(29)}}}));
    for (const std::uint32_t copy : {28u, 29u}) {
        const LowShard& shard = state.shards[copy];
        EXPECT_EQ(shard.tile, copy == 28 ? 1 : 3);
        // The copy refers to its source's stored type and extents rather than holding its own,
        // as does a view of the whole copy: millions of copies cost a few pointers each.
        EXPECT_TRUE(shard.tensor_type.same(state.shards[source.index()].tensor_type));
        EXPECT_TRUE(shard.extents.same(state.shards[source.index()].extents));
        EXPECT_TRUE(state.full_view(LowShardId(copy)).extents.same(shard.extents));
        EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::ExchangeCopy{source}));
    }
    // Only shards 0 to 29 exist at this point, so id 30 is refused.
    EXPECT_EQ(fixtures::error_of(state.ensure_resident(LowShardId(30), 0, resident, transfers)),
              LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
}

TEST(Residency, ShardTransfersReadBackInSourceOrderWhateverTheOrderOfCopies) {
    ShardTransfers transfers;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> added = {{9, 40}, {5, 41}, {9, 42}, {2, 43}, {30, 44}};
    for (const auto& [source, copy] : added) transfers.add(LowShardId(source), LowShardId(copy));
    // Five adds name four distinct sources, so size() counts sources; source 9 keeps its copies in
    // add order, 40 before 42.
    EXPECT_EQ(transfers.size(), 4u);
    const std::vector<std::pair<LowShardId, std::vector<LowShardId>>> expected = {
        {LowShardId(2), {LowShardId(43)}},
        {LowShardId(5), {LowShardId(41)}},
        {LowShardId(9), {LowShardId(40), LowShardId(42)}},
        {LowShardId(30), {LowShardId(44)}},
    };
    // Sources come back ascending, and taking them leaves the transfers empty.
    EXPECT_EQ(transfers.take_in_source_order(), expected);
    EXPECT_TRUE(transfers.empty());
}

// Both maps answer as ordered maps do, whatever order the keys come in: ascending runs (as
// conversions ask), descending runs, scattered keys and ids far apart.
TEST(Residency, MapsAnswerAsOrderedMapsForAnyKeyOrder) {
    ResidentCopies resident(4);
    ShardTransfers transfers;
    std::map<ResidentKey, LowShardId> resident_model;
    std::map<LowShardId, std::vector<LowShardId>> transfers_model;
    // A fixed seed keeps the key sequence the same on every run; the unsigned arithmetic wraps
    // modulo 2^32.
    std::uint32_t state = 12345;
    const auto next = [&](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    std::uint32_t copy = 1000;
    for (std::uint32_t round = 0; round < 600; ++round) {
        const std::uint32_t pattern = round / 200;  // ascending, descending, scattered
        // Drawn every round, even when unused, so the tile draws that follow do not depend on the
        // pattern.
        const std::uint32_t scattered = next(60);
        // Rounds 0 to 199 cycle 0 up to 39, rounds 200 to 399 cycle 39 down to 0, and the rest use
        // a draw below 50 as is or turn draws 50 to 59 into keys 4,000,000,050 to 4,000,000,059,
        // which still fit in 32 bits.
        const std::uint32_t key = pattern == 0   ? round % 40
                                  : pattern == 1 ? 39 - round % 40
                                  : scattered < 50 ? scattered
                                                   : 4'000'000'000u + scattered;
        const LowShardId source(key);
        const auto tile = static_cast<std::uint16_t>(next(6));
        const auto known = resident_model.find({source, tile});
        const std::optional<LowShardId> expected =
            known == resident_model.end() ? std::nullopt : std::optional<LowShardId>(known->second);
        // A key is inserted only after a miss, as ensure_resident does, so each (source, tile)
        // pair is added once and copy ids stay unique from 1000 up.
        ASSERT_EQ(resident.find(source, tile), expected) << "round " << round;
        if (!expected) {
            resident.insert(source, tile, LowShardId(copy));
            resident_model[{source, tile}] = LowShardId(copy);
            transfers.add(source, LowShardId(copy));
            transfers_model[source].push_back(LowShardId(copy));
            ++copy;
        }
    }
    EXPECT_EQ(resident.entries(), resident_model);
    EXPECT_EQ(resident.size(), resident_model.size());
    EXPECT_EQ(transfers.entries(), transfers_model);
    const auto ordered = transfers.take_in_source_order();
    // The ordered list is compared as a map for its contents, then checked separately for
    // ascending sources.
    const std::map<LowShardId, std::vector<LowShardId>> read_back(ordered.begin(), ordered.end());
    EXPECT_EQ(read_back, transfers_model);
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(ExchangePhases, NoTransfersMakeNoPhaseAndNoEntry) {
    LoweringState state = road_state();
    std::vector<TileWorkList> lists = work_lists(4);
    // Empty transfers of either kind add no phase and leave every work list untouched.
    EXPECT_TRUE(state.append_phase(ViewTransfers{}, lists).has_value());
    EXPECT_TRUE(state.append_phase(ShardTransfers{}, lists).has_value());
    EXPECT_TRUE(state.phases.empty());
    EXPECT_EQ(lists, work_lists(4));
}

TEST(ExchangePhases, EveryTileTakesPartAndTransfersFollowTheirSourceOrder) {
    LoweringState state = road_state();
    std::vector<TileWorkList> lists = work_lists(4);
    // Two views of shard 5 share a start of 32 and differ only in end, 64 against 48; shard 6 has
    // one view.
    const ShardView wide{LowShardId(5), {{0, 32, 64, 64}, {1, 0, 256, 256}}};
    const ShardView narrow{LowShardId(5), {{0, 32, 48, 48}, {1, 0, 256, 256}}};
    const ShardView later{LowShardId(6), {{0, 0, 1, 1}, {1, 0, 1, 1}}};
    ViewTransfers transfers;
    transfers[later] = {LowShardId(30)};
    transfers[wide] = {LowShardId(31), LowShardId(32)};
    transfers[narrow] = {LowShardId(33)};
    ASSERT_TRUE(state.append_phase(std::move(transfers), lists).has_value());

    ShardTransfers whole;
    whole.add(LowShardId(7), LowShardId(34));
    whole.add(LowShardId(4), LowShardId(35));
    ASSERT_TRUE(state.append_phase(std::move(whole), lists).has_value());

    // Within a phase, views sort by shard and then by extents, so narrow precedes wide and both
    // precede shard 6's view; whole-shard transfers become full views of their sources, 4 before
    // 7; phase ids follow append order.
    const std::vector<ExchangePhase> expected = {
        {ExchangePhaseId(0),
         {{narrow, {LowShardId(33)}}, {wide, {LowShardId(31), LowShardId(32)}}, {later, {LowShardId(30)}}}},
        {ExchangePhaseId(1),
         {{state.full_view(LowShardId(4)), {LowShardId(35)}}, {state.full_view(LowShardId(7)), {LowShardId(34)}}}},
    };
    EXPECT_EQ(state.phases, expected);
    // Every tile gets one exchange entry per phase, in phase order.
    for (const TileWorkList& list : lists) {
        EXPECT_EQ(list.work, (std::vector<TileWork>{TileWork::Exchange{ExchangePhaseId(0)},
                                                    TileWork::Exchange{ExchangePhaseId(1)}}));
    }
}

}  // namespace
}  // namespace codegen::low
