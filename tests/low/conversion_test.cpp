// Pointwise kernels on every tile's own shards, and conversions that gather the whole input.
#include <gtest/gtest.h>

#include "codegen/low.hpp"
#include "low/lowering_state.hpp"
#include "expected_error.hpp"
#include "mid_fixtures.hpp"
#include "program_invariants.hpp"

namespace codegen::low {
namespace {

using fixtures::error_of;
using fixtures::GraphBuilder;
using mid::Layout;
using mid::MidOperation;
using mid::Precision;

// Builds one empty work list per tile, each stamped with its own index; the last test compares
// against a fresh call to show that failed lowerings appended nothing.
std::vector<TileWorkList> work_lists(std::uint16_t tiles) {
    std::vector<TileWorkList> lists(tiles);
    for (std::uint16_t t = 0; t < tiles; ++t) lists[t].tile = t;
    return lists;
}

// Callers check fixtures::work_kinds first, so the item at position is a kernel before its run is
// read.
const KernelRun& run_at(const TileWorkList& list, std::size_t position) {
    return list.work.at(position).get_if<TileWork::Kernel>()->run;
}

// x [8, 16] row-sharded F16 over `tiles` tiles, rearranged into y, then cast into z.
struct Conversions {
    GraphBuilder b;
    MidValueId x, y, z;

    // Values are made in order, so x is value 0, y value 1 and z value 2; the last argument of
    // rearrange and cast is the graph operation id that their kernel runs report as source.
    explicit Conversions(std::uint16_t tiles) : b(tiles) {
        auto& ops = b.graph().operations;
        x = b.input("x", graph::GraphInputKind::Host, {8, 16}, Precision::F16{}, Layout::row_sharded(tiles));
        y = b.rearrange(ops, x, Layout::amp_output(tiles), 0);
        // z casts x rather than y, so both conversions read the same input and the second can
        // reuse the copies the first brought in.
        z = b.cast(ops, x, Precision::F32{}, 1);
        b.graph().outputs = {y, z};
    }
};

TEST(Conversion, EveryTileGathersTheWholeInputThroughOnePhase) {
    Conversions c(4);
    const mid::MidGraph& graph = c.b.graph();
    // Creating the state makes one shard per value per tile: 3 x 4 = 12 shards, numbered 0-11,
    // before any conversion adds copies.
    LoweringState state = *LoweringState::create(graph, {4});
    std::vector<TileWorkList> lists = work_lists(4);
    // The same resident set goes to both conversions below; it is what lets the cast find x's
    // copies already on each tile.
    ResidentCopies resident(4);
    ASSERT_TRUE(state.lower_conversion(graph.operations[0], graph.operations[0].kind, resident, lists).has_value());

    // Shards 0-3 are x, 4-7 y, 8-11 z. Copies come tile by tile, source by source: tile 0 gets
    // x1, x2, x3 (12, 13, 14), tile 1 gets x0, x2, x3 (15, 16, 17), and so on.
    const std::vector<std::vector<std::uint32_t>> views = {
        {0, 12, 13, 14}, {15, 1, 16, 17}, {18, 19, 2, 20}, {21, 22, 23, 3}};
    // Transfer s sends x's shard s to every other tile: x0 lands in 15, 18 and 21, the first
    // copies of tiles 1, 2 and 3.
    const std::vector<std::vector<std::uint32_t>> destinations = {
        {15, 18, 21}, {12, 19, 22}, {13, 16, 23}, {14, 17, 20}};
    // 12 value shards plus 4 tiles x 3 copies each gives 24.
    ASSERT_EQ(state.shards.size(), 24u);
    ASSERT_EQ(state.phases.size(), 1u);
    const ExchangePhase& phase = state.phases[0];
    ASSERT_EQ(phase.transfers.size(), 4u);
    for (std::uint32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(phase.transfers[s].source, state.full_view(LowShardId(s)));
        EXPECT_EQ(phase.transfers[s].destinations,
                  std::vector<LowShardId>(destinations[s].begin(), destinations[s].end()));
    }
    for (std::uint16_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(fixtures::work_kinds(lists[t]), "EK");
        EXPECT_EQ(lists[t].work[0], TileWork(TileWork::Exchange{ExchangePhaseId(0)}));
        const KernelRun& run = run_at(lists[t], 1);
        EXPECT_EQ(run.source, graph::OperationId(0));
        EXPECT_EQ(run.kernel, TileKernel(TileKernel::Rearrange{Layout::row_sharded(4), Layout::amp_output(4)}));
        // A rearrangement carries no requirements, whereas the planned kernel in the pointwise
        // test carries its operator plan's.
        EXPECT_EQ(run.requirements, std::nullopt);
        ASSERT_EQ(run.inputs.size(), 1u);
        std::vector<ShardView> expected;
        // Each tile reads all four pieces of x in source order: its own shard in place, and the
        // other three through its copies.
        for (const std::uint32_t shard : views[t]) expected.push_back(state.full_view(LowShardId(shard)));
        EXPECT_EQ(run.inputs[0].views, expected);
        EXPECT_EQ(run.output, state.full_view(LowShardId(4 + t)));
    }

    // A later conversion of x in the region finds every copy in place: no copy, no phase.
    ASSERT_TRUE(state.lower_conversion(graph.operations[1], graph.operations[1].kind, resident, lists).has_value());
    // The cast adds no shards and no phase; it only appends a kernel after the existing exchange
    // and rearrangement.
    EXPECT_EQ(state.shards.size(), 24u);
    EXPECT_EQ(state.phases.size(), 1u);
    for (std::uint16_t t = 0; t < 4; ++t) {
        ASSERT_EQ(fixtures::work_kinds(lists[t]), "EKK");
        const KernelRun& cast = run_at(lists[t], 2);
        EXPECT_EQ(cast.source, graph::OperationId(1));
        EXPECT_EQ(cast.kernel, TileKernel(TileKernel::Cast{Precision::F16{}, Precision::F32{}}));
        // The cast reads the same views as the rearrangement, which are the copies the first call
        // made.
        EXPECT_EQ(cast.inputs, run_at(lists[t], 1).inputs);
        EXPECT_EQ(cast.output, state.full_view(LowShardId(8 + t)));
    }
}

// One phase serves both conversions at any tile count, because the cast reuses the copies; on one
// tile nothing needs moving.
TEST(Conversion, CopiesAndPhasesGrowWithTheTileCountAndVanishOnOneTile) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        SCOPED_TRACE(tiles);
        Conversions c(tiles);
        const auto program = lower_to_tiles(c.b.graph(), {tiles});
        ASSERT_TRUE(program.has_value()) << to_string(program.error());
        EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
        // Three values per tile plus tiles - 1 copies per tile: 4 tiles give 12 + 12 = 24, and one
        // tile gives 3 + 0.
        EXPECT_EQ(program->shards.size(), 3u * tiles + tiles * (tiles - 1u));
        EXPECT_EQ(program->exchange_phases.size(), tiles == 1 ? 0u : 1u);
        for (const ExchangePhase& phase : program->exchange_phases) {
            ASSERT_EQ(phase.transfers.size(), tiles);
            for (const LogicalExchange& transfer : phase.transfers) EXPECT_EQ(transfer.destinations.size(), tiles - 1u);
        }
        if (tiles == 1) {
            // The run reads x's own shard.
            const std::vector<ShardView> own = {ShardView{LowShardId(0), program->shards[0].extents}};
            // With no exchange item, the rearrangement is the first work item, and its only view
            // is x's shard 0 over its full extents.
            EXPECT_EQ(run_at(program->tiles[0], 0).inputs[0].views, own);
        }
    }
}

TEST(Pointwise, EachTileRunsTheKernelOnItsOwnShards) {
    GraphBuilder b(4);
    auto& ops = b.graph().operations;
    const MidValueId x = b.input("x", graph::GraphInputKind::Host, {8, 16}, Precision::F16{}, Layout::row_sharded(4));
    const MidValueId w = b.input("w", graph::GraphInputKind::Host, {8, 16}, Precision::F16{}, Layout::row_sharded(4));
    b.add(ops, x, w, 3);
    const mid::MidGraph& graph = b.graph();
    LoweringState state = *LoweringState::create(graph, {4});
    std::vector<TileWorkList> lists = work_lists(4);
    ASSERT_TRUE(state.lower_operator(graph.operations[0], lists).has_value());
    // x, w and the sum each get a shard per tile, 12 in all; matching row-sharded layouts need no
    // copies.
    EXPECT_EQ(state.shards.size(), 12u);
    EXPECT_TRUE(state.phases.empty());
    for (std::uint16_t t = 0; t < 4; ++t) {
        ASSERT_EQ(fixtures::work_kinds(lists[t]), "K");
        // Tile t adds x's shard t to w's shard 4 + t into the sum's shard 8 + t, and carries the
        // operator plan's requirements; the last builder argument made the source 3.
        const KernelRun expected{graph::OperationId(3),
                                 TileKernel::Planned{mid::TileKernelSpec::Add{}},
                                 {KernelOperand{{state.full_view(LowShardId(t))}},
                                  KernelOperand{{state.full_view(LowShardId(4 + t))}}},
                                 state.full_view(LowShardId(8 + t)),
                                 graph.operations[0].operator_plan->requirements};
        EXPECT_EQ(run_at(lists[t], 0), expected);
    }
}

TEST(Pointwise, ResultArityIsCheckedBeforeAnyLookup) {
    GraphBuilder b(2);
    auto& ops = b.graph().operations;
    const MidValueId x = b.input("x", graph::GraphInputKind::Host, {4, 4}, Precision::F16{}, Layout::row_sharded(2));
    const MidValueId y = b.gelu(ops, x, 0);
    b.rearrange(ops, x, Layout::amp_output(2), 1);
    LoweringState state = *LoweringState::create(b.graph(), {2});
    std::vector<TileWorkList> lists = work_lists(2);
    ResidentCopies resident(2);

    // Value 99 is unknown, yet the error is ResultArity, so the result count is checked before any
    // value is looked up.
    MidOperation two_results = ops[0];
    two_results.results = {y, MidValueId(99)};
    EXPECT_EQ(error_of(state.lower_operator(two_results, lists)), LowLoweringError(LowLoweringError::ResultArity{}));
    // The same holds for a conversion with no result and an unknown input.
    MidOperation no_result = ops[1];
    no_result.results = {};
    no_result.inputs = {MidValueId(99)};
    EXPECT_EQ(error_of(state.lower_conversion(no_result, no_result.kind, resident, lists)),
              LowLoweringError(LowLoweringError::ResultArity{}));

    // With one known result, the unknown input is reported by its id.
    MidOperation unknown_input = ops[0];
    unknown_input.inputs = {MidValueId(42)};
    EXPECT_EQ(error_of(state.lower_operator(unknown_input, lists)),
              LowLoweringError(LowLoweringError::UnknownValue{MidValueId(42)}));
    // Input 43 and result 44 are both unknown; the error names 44, so a conversion resolves its
    // result before its input.
    MidOperation unknown_result = ops[1];
    unknown_result.inputs = {MidValueId(43)};
    unknown_result.results = {MidValueId(44)};
    EXPECT_EQ(error_of(state.lower_conversion(unknown_result, unknown_result.kind, resident, lists)),
              LowLoweringError(LowLoweringError::UnknownValue{MidValueId(44)}));
    // None of the failing calls appended work to any tile.
    EXPECT_EQ(lists, work_lists(2));
}

}  // namespace
}  // namespace codegen::low
