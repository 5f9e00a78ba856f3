// Broadcast operands: a pointwise run fetches what its tile lacks, and only then.
#include <gtest/gtest.h>

#include "pipeline.hpp"

namespace codegen::sim {
namespace {

using mid::Layout;
using mid::Precision;

// How an operand arrives across the tiles: split by rows, split by heads, or a full copy on every
// tile.
enum class Spread { Rows, Heads, Everywhere };

Layout layout(Spread spread, std::uint16_t tiles) {
    switch (spread) {
        case Spread::Rows: return Layout::row_sharded(tiles);
        case Spread::Heads: return Layout::head_sharded(tiles);
        // A row-major layout replicated across all tiles.
        case Spread::Everywhere: return Layout::row_major(mid::TensorTiling::replicated(tiles));
    }
    // Reached only for a value outside the enumeration.
    return {};
}

struct Operand {
    TensorShape shape;
    Spread spread;
};

// One broadcast scenario, the catalogue it needs, and the number of exchange phases and fetched
// shards lowering must produce for it.
struct Case {
    const char* what;
    std::vector<Operand> operands;  // two for an addition, three for attention
    // Chooses the extended operator catalogue over the default one.
    bool extended;
    std::size_t phases;
    // The number of shards defined as exchange copies, i.e. fetched from another tile.
    std::size_t copies;
};

struct Built {
    graph::ComputeGraph graph;
    std::vector<std::pair<graph::ValueId, mid::TensorFormat>> formats;
};

// Each operand becomes host input "in0", "in1", … in F32 with its own layout. Two operands are
// added together; three go to flash attention, in the order query, key, value.
Built build(const Case& c, std::uint16_t tiles) {
    Built built;
    std::vector<graph::ValueId> ids;
    for (std::size_t i = 0; i < c.operands.size(); ++i) {
        ids.push_back(*built.graph.host_input("in" + std::to_string(i), c.operands[i].shape.dimensions));
        built.formats.emplace_back(ids.back(), testing::format(Precision::F32{}, layout(c.operands[i].spread, tiles)));
    }
    const auto result = c.operands.size() == 2 ? built.graph.add(ids[0], ids[1])
                                               : built.graph.flash_attention(ids[0], ids[1], ids[2]);
    EXPECT_TRUE(result) << c.what;
    (void)built.graph.set_outputs({*result});
    return built;
}

// Counts the shards whose definition is an exchange copy.
std::size_t copies(const low::LowProgram& program) {
    std::size_t count = 0;
    for (const low::LowShard& shard : program.shards) count += shard.definition.is<low::ShardDefinition::ExchangeCopy>();
    return count;
}

// The views of a program's runs and of its transfer sources.
std::uint64_t views(const low::LowProgram& program) {
    std::uint64_t count = 0;
    for (const low::TileWorkList& list : program.tiles) {
        for (const low::TileWork& work : list.work) {
            if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
                for (const low::KernelOperand& operand : kernel->run.inputs) count += operand.views.size();
                count += 1;
            }
        }
    }
    for (const low::ExchangePhase& phase : program.exchange_phases) count += phase.transfers.size();
    return count;
}

// The expected phase and copy counts are the same at 2, 4 and 8 tiles. A broadcast operand is
// fetched only when its broadcast axis is the split axis, as with the bias rows and the batch-1
// key and value (one phase, two copies). Replicated operands need the extended catalogue and are
// never fetched.
TEST(Broadcast, OnlyOperandsBroadcastAlongASplitAxisAreFetchedAndEveryTileComputesRightNumbers) {
    const Case cases[] = {
        {"a bias row under rows split over the tiles", {{{2, 3}, Spread::Rows}, {{1, 3}, Spread::Rows}}, false, 1, 1},
        {"the same with the bias first", {{{1, 3}, Spread::Rows}, {{2, 3}, Spread::Rows}}, false, 1, 1},
        {"a column broadcast along the unsplit axis", {{{4, 6}, Spread::Rows}, {{4, 1}, Spread::Rows}}, false, 0, 0},
        {"a leading axis broadcast but not split", {{{2, 4, 6}, Spread::Rows}, {{1, 4, 6}, Spread::Rows}}, false, 0, 0},
        {"no broadcast", {{{4, 6}, Spread::Rows}, {{4, 6}, Spread::Rows}}, false, 0, 0},
        {"a replicated bias of lower rank", {{{3, 4, 5}, Spread::Rows}, {{5}, Spread::Everywhere}}, true, 0, 0},
        {"a replicated scalar", {{{}, Spread::Everywhere}, {{3, 4, 5}, Spread::Rows}}, true, 0, 0},
        {"key and value of batch 1 under a split batch",
         {{{2, 4, 8}, Spread::Heads}, {{1, 4, 8}, Spread::Heads}, {{1, 4, 8}, Spread::Heads}}, false, 1, 2},
        {"replicated key and value", {{{2, 4, 8}, Spread::Heads}, {{1, 4, 8}, Spread::Everywhere}, {{1, 4, 8}, Spread::Everywhere}},
         true, 0, 0},
    };
    for (const Case& c : cases) {
        for (const std::uint16_t tiles : {2, 4, 8}) {
            const Built built = build(c, tiles);
            const auto lowered = testing::lower(built.graph, tiles, built.formats,
                                                c.extended ? mid::extended_operator_candidates(tiles)
                                                           : mid::default_operator_candidates(tiles));
            ASSERT_TRUE(lowered) << c.what << ": " << lowered.error();
            EXPECT_EQ(lowered->program.exchange_phases.size(), c.phases) << c.what << " on " << tiles;
            EXPECT_EQ(copies(lowered->program), c.copies) << c.what << " on " << tiles;
            // The program verifies, and its size was known before it was made.
            EXPECT_TRUE(low::verify(lowered->program)) << c.what << " on " << tiles;
            // The size is predicted from the plan alone, before lowering, and must match the
            // lowered program's shard and view counts exactly.
            const low::ProgramSize predicted = low::predict_program_size(lowered->planned, tiles);
            EXPECT_EQ(predicted.shards, lowered->program.shards.size()) << c.what << " on " << tiles;
            EXPECT_EQ(predicted.views, views(lowered->program)) << c.what << " on " << tiles;
            // Random inputs seeded with the tile count; the tiles' results must pass the check
            // against the graph.
            const auto report = check(built.graph, lowered->planned, lowered->program, testing::inputs_for(built.graph, tiles));
            ASSERT_TRUE(report);
            EXPECT_TRUE(report->passed) << c.what << " on " << tiles << ": " << to_string(*report);
        }
    }
}

TEST(Broadcast, ARunReadingItsOwnEmptyShardOfABroadcastOperandIsAFault) {
    // What lowering did before it fetched broadcast operands: tile 1 reads its own shard of the
    // bias, which holds no row.
    const Case c{"bias", {{{2, 3}, Spread::Rows}, {{1, 3}, Spread::Rows}}, false, 1, 1};
    const Built built = build(c, 2);
    auto lowered = testing::lower(built.graph, 2, built.formats);
    ASSERT_TRUE(lowered) << lowered.error();
    low::LowProgram& program = lowered->program;
    for (low::TileWorkList& list : program.tiles) {
        // Each tile holds exactly one exchange followed by one kernel run. Erasing the exchange
        // removes the fetch of the bias.
        ASSERT_EQ(list.work.size(), 2U);
        ASSERT_TRUE(list.work[0].is<low::TileWork::Exchange>());
        list.work.erase(list.work.begin());
    }
    low::KernelRun& run = program.tiles[1].work[0].get_if<low::TileWork::Kernel>()->run;
    // Shard index value * tiles + tile gives 1 * 2 + 1 = 3, the bias (value 1) on tile 1.
    const low::LowShard& own = program.shards[1 * 2 + 1];  // the bias's canonical shard on tile 1
    // Points tile 1's bias input at that shard alone, so the simulator finds no view holding the
    // row it reads.
    run.inputs[1].views = {low::ShardView{own.id, own.extents}};
    const auto report = check(built.graph, lowered->planned, program, testing::inputs_for(built.graph, 0));
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->fault) << to_string(*report);
    EXPECT_EQ(report->fault->tile, 1);
    // The fault names the first element read that no view holds.
    EXPECT_EQ(report->fault->reason, "the run reads element [0, 0] of input 1, which none of its views holds");
}

TEST(Broadcast, TheExtendedCatalogueKeepsTheDefaultEntriesFirstAndPlansBiases) {
    for (const std::uint16_t tiles : {1, 4}) {
        const auto extended = mid::extended_operator_candidates(tiles);
        const auto standard = mid::default_operator_candidates(tiles);
        // For both tile counts, the extended catalogue is the default one followed by 6 more
        // entries and the function candidates for 4 tiles.
        ASSERT_EQ(extended.size(), standard.size() + 6 + mid::function_operator_candidates(4).size());
        EXPECT_TRUE(std::equal(standard.begin(), standard.end(), extended.begin()));
    }
    graph::ComputeGraph g;
    const auto x = *g.host_input("x", {3, 4, 5});
    const auto b = *g.parameter("b", {5});
    (void)g.set_outputs({*g.add(x, b)});
    // An F16 row-sharded x plus a replicated rank-1 F16 parameter: the default catalogue finds no
    // candidate for the addition, and the extended one plans it.
    const std::vector<std::pair<graph::ValueId, mid::TensorFormat>> formats = {
        {x, testing::format(Precision::F16{}, Layout::row_sharded(4))},
        {b, testing::format(Precision::F16{}, Layout::row_major(mid::TensorTiling::replicated(4)))}};
    const auto standard = testing::lower(g, 4, formats, mid::default_operator_candidates(4));
    ASSERT_FALSE(standard);
    EXPECT_EQ(standard.error(), "plan: NoCandidate(OperationId(0))");
    const auto extended = testing::lower(g, 4, formats, mid::extended_operator_candidates(4));
    ASSERT_TRUE(extended) << extended.error();
}

}  // namespace
}  // namespace codegen::sim
