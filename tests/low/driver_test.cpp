// The tile-lowering driver: the road example, repeats, invariants and the order of errors.
#include <gtest/gtest.h>

#include <functional>

#include "codegen/low.hpp"
#include "expected_error.hpp"
#include "mid_fixtures.hpp"
#include "program_invariants.hpp"

namespace codegen::low {
namespace {

using fixtures::error_of;
using mid::Layout;
using mid::MidGraph;
using mid::MidOperation;
using mid::Precision;

// Consecutive shard ids starting at first: ids(4, 4) gives 4, 5, 6, 7.
std::vector<LowShardId> ids(std::uint32_t first, std::uint32_t count) {
    std::vector<LowShardId> result;
    for (std::uint32_t i = 0; i < count; ++i) result.push_back(LowShardId(first + i));
    return result;
}

// Callers check the work kinds first, so the item at position is a kernel.
const KernelRun& run_at(const TileWorkList& list, std::size_t position) {
    return list.work.at(position).get_if<TileWork::Kernel>()->run;
}

TEST(LowerToTiles, TheRoadExampleOnFourTiles) {
    const MidGraph graph = fixtures::road_mid_graph(4);
    const auto program = lower_to_tiles(graph, {4});
    ASSERT_TRUE(program.has_value()) << to_string(program.error());
    EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
    EXPECT_EQ(program->tile_count, 4);
    // Seven values on four tiles make shards 0-27; the gathers and GEMM steps add 12 + 12 + 24 +
    // 12 = 60 copies, for 88 in all.
    EXPECT_EQ(program->shards.size(), 88u);
    // Two gathers, eight GEMM steps and a final gather give 11 phases.
    ASSERT_EQ(program->exchange_phases.size(), 11u);
    // x is value 0 with shards 0-3 and w is value 1 with shards 4-7; each keeps its input kind.
    EXPECT_EQ(program->inputs, (std::vector<LowInput>{{"x", graph::GraphInputKind::Host, MidValueId(0), ids(0, 4)},
                                                      {"w", graph::GraphInputKind::Parameter, MidValueId(1), ids(4, 4)}}));
    // The single output is value 6, whose shards 24-27 are the GELU results checked below.
    EXPECT_EQ(program->outputs, (std::vector<LowValue>{{MidValueId(6), ids(24, 4)}}));

    // Phases: gather x (copies 28-39), gather w (40-51), eight GEMM steps each copying the right
    // block of column block c from w's AMP shard on tile c (52-75), gather y (76-87).
    const auto sources_of = [&](std::size_t phase) {
        // Collects the source shard of each transfer in one phase, in transfer order.
        std::vector<LowShardId> sources;
        for (const LogicalExchange& transfer : program->exchange_phases[phase].transfers) {
            sources.push_back(transfer.source.shard);
        }
        return sources;
    };
    EXPECT_EQ(sources_of(0), ids(0, 4));
    EXPECT_EQ(sources_of(1), ids(4, 4));
    for (std::uint32_t step = 0; step < 8; ++step) {
        // There are two steps per column block: steps 0 and 1 read shard 12 on tile 0, steps 2 and
        // 3 read shard 13, and so on; each step's one transfer goes to the other three tiles.
        EXPECT_EQ(sources_of(2 + step), ids(12 + step / 2, 1));
        EXPECT_EQ(program->exchange_phases[2 + step].transfers[0].destinations, ids(52 + 3 * step, 3));
    }
    EXPECT_EQ(sources_of(10), ids(16, 4));
    // Source 16 is the GEMM output on tile 0; copies are numbered tile by tile and source by
    // source, so its copies are the first of tiles 1, 2 and 3: 79, 82 and 85.
    EXPECT_EQ(program->exchange_phases[10].transfers[0].destinations, (std::vector<LowShardId>{LowShardId(79), LowShardId(82), LowShardId(85)}));

    // Even steps use the Initialize mode and odd steps the Accumulate mode.
    const mid::TileKernelSpec::Gemm gemm{Precision::F16{}, mid::AccumulationPrecision::F32, mid::GemmKernelMode::Initialize};
    mid::TileKernelSpec::Gemm accumulate = gemm;
    accumulate.mode = mid::GemmKernelMode::Accumulate;
    for (std::uint16_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        const TileWorkList& list = program->tiles[t];
        // 11 exchanges plus 12 kernels: two rearrangements, eight GEMM runs, one more
        // rearrangement and the GELU.
        ASSERT_EQ(list.work.size(), 23u);
        EXPECT_EQ(fixtures::work_kinds(list), "EKEKEKEKEKEKEKEKEKEKEKK");
        for (std::uint32_t phase = 0; phase < 11; ++phase) {
            // Phase p is the item at position 2 x p, so each exchange comes directly before a
            // kernel.
            EXPECT_EQ(list.work[2 * phase], TileWork(TileWork::Exchange{ExchangePhaseId(phase)}));
        }
        EXPECT_EQ(run_at(list, 1).kernel, TileKernel(TileKernel::Rearrange{Layout::row_sharded(4), Layout::amp_left(64, 4)}));
        EXPECT_EQ(run_at(list, 3).kernel, TileKernel(TileKernel::Rearrange{Layout::row_sharded(4), Layout::amp_right(64, 4)}));
        for (std::uint32_t step = 0; step < 8; ++step) {
            const KernelRun& run = run_at(list, 5 + 2 * step);
            EXPECT_EQ(run.kernel, TileKernel(TileKernel::Planned{step % 2 == 0 ? mid::TileKernelSpec(gemm) : mid::TileKernelSpec(accumulate)}));
            // All eight GEMM runs on a tile write into shard 16 + t, value 4's shard on that tile.
            EXPECT_EQ(run.output.shard, LowShardId(16 + t));
        }
        EXPECT_EQ(run_at(list, 21).kernel, TileKernel(TileKernel::Rearrange{Layout::amp_output(4), Layout::row_sharded(4)}));
        EXPECT_EQ(run_at(list, 22).kernel, TileKernel(TileKernel::Planned{mid::TileKernelSpec::Gelu{}}));
        EXPECT_EQ(run_at(list, 22).output, (ShardView{LowShardId(24 + t), program->shards[24 + t].extents}));
        // The rearrangements and the GEMM runs report graph operation 0, while the last
        // rearrangement and the GELU report operation 1, so several kernel runs trace back to one
        // graph operation.
        for (const std::size_t at : {1, 3, 5, 19}) EXPECT_EQ(run_at(list, at).source, graph::OperationId(0));
        for (const std::size_t at : {21, 22}) EXPECT_EQ(run_at(list, at).source, graph::OperationId(1));
    }
}

TEST(LowerToTiles, ProgramsKeepTheirInvariantsAndAreReproducible) {
    const std::vector<std::pair<const char*, std::function<MidGraph(std::uint16_t)>>> graphs = {
        {"road", fixtures::road_mid_graph},
        {"wide gemm", [](std::uint16_t tiles) { return fixtures::gemm_mid_graph(tiles, 3 * tiles, 100, 300); }},
        {"repeat", [](std::uint16_t tiles) { return fixtures::repeat_mid_graph(tiles, 3, 3); }},
        {"repeat with phases", [](std::uint16_t tiles) { return fixtures::repeat_mid_graph(tiles, 2, 2, true); }},
    };
    for (const auto& [name, make] : graphs) {
        for (const std::uint16_t tiles : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string(name) + " on " + std::to_string(tiles) + " tiles");
            const MidGraph graph = make(tiles);
            const auto first = lower_to_tiles(graph, {tiles});
            ASSERT_TRUE(first.has_value()) << to_string(first.error());
            EXPECT_TRUE(fixtures::satisfies_program_invariants(*first));
            // Lowering the same graph again gives an equal program.
            EXPECT_EQ(lower_to_tiles(graph, {tiles}), first);
            // The table was reserved for exactly the shards made: it never grew or moved.
            EXPECT_EQ(first->shards.capacity(), first->shards.size());
            if (tiles == 1) {
                EXPECT_TRUE(first->exchange_phases.empty());
                // On one tile every value keeps a single shard and nothing is copied, so shards
                // and values match one for one.
                EXPECT_EQ(first->shards.size(), graph.values.size());
            }
        }
    }
}

TEST(LowerToTiles, AGraphWithoutOperationsListsItsInputsAndOutputs) {
    fixtures::GraphBuilder b(3);
    const MidValueId x = b.input("x", graph::GraphInputKind::Host, {6, 2}, Precision::F32{}, Layout::row_sharded(3));
    // x is listed twice as an output, and both entries are kept.
    b.graph().outputs = {x, x};
    const auto program = lower_to_tiles(b.graph(), {3});
    ASSERT_TRUE(program.has_value());
    // With no operations, each tile still gets its own numbered, empty work list.
    EXPECT_EQ(program->tiles, (std::vector<TileWorkList>{{0, {}}, {1, {}}, {2, {}}}));
    EXPECT_EQ(program->inputs, (std::vector<LowInput>{{"x", graph::GraphInputKind::Host, x, ids(0, 3)}}));
    // Both outputs name x's input shards 0-2, because no operation made a new value.
    EXPECT_EQ(program->outputs, (std::vector<LowValue>{{x, ids(0, 3)}, {x, ids(0, 3)}}));
}

TEST(LowerToTiles, RepeatsKeepOneEntryPerTileWithThatTilesBodyAndBindings) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        for (std::uint32_t count = 1; count <= 8; ++count) {
            SCOPED_TRACE(std::to_string(tiles) + " tiles, count " + std::to_string(count));
            // The fixture's count and sequence length are both count, so every case here is valid.
            const auto program = lower_to_tiles(fixtures::repeat_mid_graph(tiles, count, count), {tiles});
            ASSERT_TRUE(program.has_value()) << to_string(program.error());
            EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
            // Values: 0 state, 1..count the sequence, then the carried and element arguments,
            // the sum and the loop's result.
            const std::uint32_t carried = count + 1;
            for (std::uint16_t t = 0; t < tiles; ++t) {
                const TileWorkList& list = program->tiles[t];
                ASSERT_EQ(fixtures::work_kinds(list), "R");
                const RepeatRun& run = list.work[0].get_if<TileWork::Repeat>()->run;
                EXPECT_EQ(run.count, count);
                // Shards are laid out value by value, one per tile: on 2 tiles, value 4 on tile 1
                // is shard 9.
                const auto shard = [&](std::uint32_t value) { return LowShardId(value * tiles + t); };
                EXPECT_EQ(run.carried, (std::vector<RepeatCarried>{
                                           {shard(0), shard(carried), shard(carried + 2), shard(carried + 3)}}));
                EXPECT_TRUE(run.invariants.empty());
                ASSERT_EQ(run.iterated.size(), 1u);
                std::vector<LowShardId> elements;
                for (std::uint32_t i = 1; i <= count; ++i) elements.push_back(shard(i));
                // The sequence's shards 1 to count on this tile are paired with the element
                // argument's shard.
                EXPECT_EQ(run.iterated[0], (RepeatIterated{elements, shard(carried + 1)}));
                // Each tile's body is its own work list, holding only the sum kernel.
                EXPECT_EQ(run.body->tile, t);
                EXPECT_EQ(fixtures::work_kinds(*run.body), "K");
            }
        }
    }
}

TEST(LowerToTiles, PhasesOfALoopBodyAreNamedOnlyInsideTheBodies) {
    const auto program = lower_to_tiles(fixtures::repeat_mid_graph(4, 2, 2, true), {4});
    ASSERT_TRUE(program.has_value()) << to_string(program.error());
    EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
    // The body's two phases are still entries in the program's phase table.
    EXPECT_EQ(program->exchange_phases.size(), 2u);
    for (const TileWorkList& list : program->tiles) {
        ASSERT_EQ(fixtures::work_kinds(list), "R");
        // The exchanges show up only inside each body, never in the top-level lists, which hold
        // just the repeat.
        EXPECT_EQ(fixtures::work_kinds(*list.work[0].get_if<TileWork::Repeat>()->run.body), "EKEKK");
    }
}

// Applies `change` to the loop operation of a repeat graph (count 2, sequence of 2).
MidGraph changed_repeat(const std::function<void(MidOperation&, mid::MidRepeat&)>& change) {
    MidGraph graph = fixtures::repeat_mid_graph(2, 2, 2);
    // The fixture puts the loop last; change receives both the operation and its repeat.
    MidOperation& loop = graph.operations.back();
    change(loop, loop.kind.get_if<mid::MidOperationKind::Repeat>()->repeat);
    return graph;
}

TEST(LowerToTiles, RefusesRepeatsWhoseCountsDisagree) {
    // Each case breaks one agreement between the loop's count, its inputs and results, and its
    // body's arguments and yields; SIZE_MAX invariant inputs make the expected input count
    // overflow, and that too must be refused as InvalidRepeat.
    const std::vector<std::pair<const char*, std::function<void(MidOperation&, mid::MidRepeat&)>>> cases = {
        {"sequence longer than the count", [](MidOperation&, mid::MidRepeat& r) { r.count = 1; }},
        {"sequence shorter than the count", [](MidOperation&, mid::MidRepeat& r) { r.count = 3; }},
        {"an input too many", [](MidOperation& op, mid::MidRepeat&) { op.inputs.push_back(op.inputs[0]); }},
        {"an invariant without its input", [](MidOperation&, mid::MidRepeat& r) { r.invariant_inputs = 1; }},
        {"a result too many", [](MidOperation& op, mid::MidRepeat&) { op.results.push_back(op.results[0]); }},
        {"an argument missing", [](MidOperation&, mid::MidRepeat& r) { r.body.arguments.pop_back(); }},
        {"a yield too many", [](MidOperation&, mid::MidRepeat& r) { r.body.yields.push_back(r.body.yields[0]); }},
        {"counts that overflow", [](MidOperation&, mid::MidRepeat& r) { r.invariant_inputs = SIZE_MAX; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(lower_to_tiles(changed_repeat(change), {2})), LowLoweringError(LowLoweringError::InvalidRepeat{}));
    }
}

TEST(LowerToTiles, ErrorsComeInTheOrderTheWorkMeetsThem) {
    const LowLoweringError missing_plan = LowLoweringError::MissingOperatorPlan{};
    const auto unknown = [](std::uint32_t value) { return LowLoweringError(LowLoweringError::UnknownValue{MidValueId(value)}); };
    // The road graph on two tiles: values 0 to 6, operations rearrange, rearrange, GEMM,
    // rearrange, GELU.
    const auto road = [](const std::function<void(MidGraph&)>& change) {
        MidGraph graph = fixtures::road_mid_graph(2);
        change(graph);
        return graph;
    };
    const auto without_plan = [](MidOperation& op) { op.operator_plan.reset(); };
    // Each case plants two faults and expects the one met first; the first pairs zero tiles with
    // input 0 naming unknown value 50 and expects EmptyTileGroup.
    const std::vector<std::tuple<const char*, MidGraph, std::uint16_t, LowLoweringError>> cases = {
        {"no tiles, whatever the graph", road([](MidGraph& g) { g.inputs[0].value = MidValueId(50); }), 0,
         LowLoweringError::EmptyTileGroup{}},
        {"values before operations", road([&](MidGraph& g) {
             // Operation 2 lacks its plan, but value 5's four-tile layout on two tiles is reported
             // first, because values are checked before operations.
             without_plan(g.operations[2]);
             g.values[5].tensor_type.format.layout = Layout::row_sharded(4);
         }),
         2, LowLoweringError::TileCountMismatch{MidValueId(5), 4, 2}},
        {"operations in order", road([&](MidGraph& g) {
             // The extra result on operation 1 is met before operation 2's missing plan.
             g.operations[1].results.push_back(MidValueId(0));
             without_plan(g.operations[2]);
         }),
         2, LowLoweringError::ResultArity{}},
        {"operations before inputs", road([&](MidGraph& g) {
             // The last operation's missing plan is reported ahead of input 0 naming unknown value
             // 50.
             without_plan(g.operations[4]);
             g.inputs[0].value = MidValueId(50);
         }),
         2, missing_plan},
        {"inputs before outputs", road([](MidGraph& g) {
             // An output and input 1 both name unknown values; the input's 51 is reported first.
             g.outputs = {MidValueId(60)};
             g.inputs[1].value = MidValueId(51);
         }),
         2, unknown(51)},
        {"outputs", road([](MidGraph& g) { g.outputs.push_back(MidValueId(60)); }), 2, unknown(60)},
        {"an unknown pointwise input", road([](MidGraph& g) { g.operations[4].inputs[0] = MidValueId(70); }), 2,
         unknown(70)},
        {"a loop body before later operations", changed_repeat([&](MidOperation&, mid::MidRepeat& r) {
             // A body operation without its plan fails the whole lowering.
             without_plan(r.body.operations[0]);
         }),
         2, missing_plan},
        {"a loop's checks before its body", changed_repeat([&](MidOperation&, mid::MidRepeat& r) {
             without_plan(r.body.operations[0]);
             // A count of 5 no longer matches the sequence of 2, and this is reported before the
             // body's missing plan.
             r.count = 5;
         }),
         2, LowLoweringError::InvalidRepeat{}},
        {"a loop's body before its bindings", changed_repeat([&](MidOperation& op, mid::MidRepeat& r) {
             without_plan(r.body.operations[0]);
             // The unknown result 80 loses to the body's missing plan.
             op.results[0] = MidValueId(80);
         }),
         2, missing_plan},
        {"a loop's bindings in binding order", changed_repeat([](MidOperation& op, mid::MidRepeat& r) {
             r.iterated_inputs[0][1] = MidValueId(81);
             // Sequence element 81 and result 80 are both unknown; the error names 80.
             op.results[0] = MidValueId(80);
         }),
         2, unknown(80)},
    };
    for (const auto& [name, graph, tiles, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(lower_to_tiles(graph, {tiles})), error);
    }
    // A later top-level operation's error does not hide a body's.
    MidGraph graph = changed_repeat([&](MidOperation&, mid::MidRepeat& r) { without_plan(r.body.operations[0]); });
    const Layout rows = Layout::row_sharded(2);
    // This appended rearrangement has a ResultArity fault and comes after the loop.
    graph.operations.push_back(MidOperation{graph::OperationId(2), {MidValueId(0)}, {MidValueId(0), MidValueId(0)},
                                            mid::MidOperationKind::Rearrange{rows, rows}, std::nullopt, 0});
    // The body's missing plan is still the error reported.
    EXPECT_EQ(error_of(lower_to_tiles(graph, {2})), missing_plan);
    // Restoring the body operation from a fresh fixture leaves only the appended operation's
    // fault.
    graph.operations.front().kind.get_if<mid::MidOperationKind::Repeat>()->repeat.body.operations[0] =
        fixtures::repeat_mid_graph(2, 2, 2).operations[0].kind.get_if<mid::MidOperationKind::Repeat>()->repeat.body.operations[0];
    EXPECT_EQ(error_of(lower_to_tiles(graph, {2})), LowLoweringError(LowLoweringError::ResultArity{}));
}

}  // namespace
}  // namespace codegen::low
