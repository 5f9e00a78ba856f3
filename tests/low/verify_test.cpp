// The verifiers of mid-level graphs and lowered programs, and the predicted size of a lowering:
// sound graphs pass and lower to the predicted size, and each broken promise is named.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "mid_fixtures.hpp"

namespace codegen::low {
namespace {

using mid::MidGraph;
using mid::MidOperationKind;
using mid::MidValueId;

// The first fault a verifier names, or "" when there is none.
std::string fault(const std::expected<void, InvariantError>& verified) {
    // Returning the message rather than a bool lets EXPECT_EQ against "" print the verifier's
    // exact fault when a check fails.
    return verified ? std::string() : verified.error().message;
}

// The views of a program's runs, loop bodies included once, and of its transfer sources.
std::uint64_t count_views(const TileWorkList& list) {
    // Counts the ShardView records a list stores, to compare with the view count of
    // predict_program_size.
    std::uint64_t views = 0;
    for (const TileWork& work : list.work) {
        if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
            // Every view of every input operand is counted; the + 1 is the run's single output
            // view.
            for (const KernelOperand& operand : kernel->run.inputs) views += operand.views.size();
            views += 1;
        } else if (const auto* repeat = work.get_if<TileWork::Repeat>()) {
            // A loop body is counted once, not once per iteration, as it is stored once. Exchange
            // items add nothing here; they are counted per transfer below.
            views += count_views(*repeat->run.body);
        }
    }
    return views;
}

std::uint64_t count_views(const LowProgram& program) {
    std::uint64_t views = 0;
    for (const TileWorkList& list : program.tiles) views += count_views(list);
    // Each transfer stores one source ShardView, so a phase adds as many views as it has
    // transfers.
    for (const ExchangePhase& phase : program.exchange_phases) views += phase.transfers.size();
    return views;
}

// The test covers 1, 2, 4 and 8 tiles and three fixture graphs. The prediction must equal the
// built program's shard and view counts exactly, while its byte count need only cover the shard
// and view records.
TEST(Verify, SoundGraphsAndTheirProgramsPassAndLowerToThePredictedSize) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        for (const MidGraph& graph : {fixtures::road_mid_graph(tiles), fixtures::gemm_mid_graph(tiles, 8u * tiles, 128, 100),
                                      fixtures::repeat_mid_graph(tiles, 3, 3, true)}) {
            SCOPED_TRACE(tiles);
            EXPECT_EQ(fault(mid::verify(graph)), "");
            const auto program = lower_to_tiles(graph, LowLoweringConfig{tiles});
            // ASSERT_TRUE returns from the whole test, so a failed lowering skips every remaining
            // graph and tile count after printing the error's text form.
            ASSERT_TRUE(program.has_value()) << to_string(program.error());
            EXPECT_EQ(fault(verify(*program)), "");
            const ProgramSize predicted = predict_program_size(graph, tiles);
            EXPECT_EQ(predicted.shards, program->shards.size());
            EXPECT_EQ(predicted.views, count_views(*program));
            // The stored records alone take shards * sizeof(LowShard) plus views *
            // sizeof(ShardView) bytes, so the predicted bytes are held to that floor.
            EXPECT_GE(predicted.bytes, predicted.shards * sizeof(LowShard) + predicted.views * sizeof(ShardView));
        }
    }
}

// Only predict_program_size runs here; no program is lowered.
TEST(Verify, ThePredictionOfAGatheringConversionGrowsWithTheSquareOfTheTiles) {
    // Every tile gathers every other tile's shard of x: 16384 x 16383 copies, each a shard.
    const ProgramSize size = predict_program_size(fixtures::road_mid_graph(16384), 16384);
    // The bound is formed in 64 bits: 16384 * 16383 is 268419072, and multiplying it by any record
    // size over 16 bytes passes the 32-bit range.
    EXPECT_GT(size.shards, std::uint64_t{16384} * 16383);
    EXPECT_GT(size.bytes, std::uint64_t{16384} * 16383 * sizeof(LowShard));
}

TEST(Verify, TheSizeAndTheErrorHaveTextForms) {
    // An empty graph predicts zero shards, views and bytes, whatever the tile count.
    EXPECT_EQ(to_string(predict_program_size(MidGraph{}, 4)), "ProgramSize { shards: 0, views: 0, bytes: 0 }");
    // The message prints quoted inside InvariantError(...).
    EXPECT_EQ(to_string(InvariantError{"shard 0 lies on tile 9"}), "InvariantError(\"shard 0 lies on tile 9\")");
}

// One case: a label for the trace, a change applied to a fresh graph, and the exact first fault
// the verifier must report.
struct Breakage {
    const char* name;
    std::function<void(MidGraph&)> change;
    const char* message;
};

// Each case breaks one promise, and its check must be the first to fire. An index of 99 lies past
// the seven values. Popping the last operation drops the GELU that defines z, so output 0 names an
// undefined value. Giving value 2 F32 makes operation 0 change precision as well as layout.
TEST(Verify, ABrokenMidGraphIsNamedByItsFirstFault) {
    // The road graph: values 0 x, 1 w, 2 x (left), 3 w (right), 4 y, 5 y (rows), 6 z; operations
    // 0 and 1 rearrange x and w, 2 is the GEMM, 3 rearranges y, 4 is the GELU.
    const std::vector<Breakage> cases = {
        {"id off its position", [](MidGraph& g) { g.values[2].id = MidValueId(7); }, "value at 2 has id 7"},
        {"operand outside the table", [](MidGraph& g) { g.operations[2].inputs[1] = MidValueId(99); },
         "operation 2 input 1: MidValueId(99) is not in the value table of 7"},
        {"result defined twice", [](MidGraph& g) { g.operations[3].results[0] = MidValueId(2); },
         "operation 3 result 0: MidValueId(2) is defined twice"},
        {"operand used before it is made", [](MidGraph& g) { g.operations[0].inputs[0] = MidValueId(6); },
         "operation 0 input 0: MidValueId(6) is not defined before it in its scope"},
        {"output never made", [](MidGraph& g) { g.operations.pop_back(); },
         "output 0: MidValueId(6) is not defined before it in its scope"},
        {"operator without plan", [](MidGraph& g) { g.operations[4].operator_plan.reset(); },
         "operation 4: an operator without a plan"},
        {"plan of another operator",
         [](MidGraph& g) { g.operations[4].operator_plan = g.operations[2].operator_plan; },
         "operation 4: the plan is for Gemm { multiply: F16, accumulate: F32 }"},
        {"conversion with a plan", [](MidGraph& g) { g.operations[0].operator_plan = g.operations[2].operator_plan; },
         "operation 0: a conversion or loop with an operator plan"},
        {"rearrangement that casts",
         [](MidGraph& g) { g.values[2].tensor_type.format.precision = mid::Precision::F32{}; },
         "operation 0: the conversion changes more than its kind says"},
        {"conversion of two inputs", [](MidGraph& g) { g.operations[3].inputs.push_back(MidValueId(0)); },
         "operation 3: a conversion with 2 inputs and 1 results"},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh graph per case keeps one breakage from hiding or adding to the next.
        MidGraph graph = fixtures::road_mid_graph(4);
        c.change(graph);
        EXPECT_EQ(fault(mid::verify(graph)), c.message);
    }
}

// Each case breaks one promise of the single Repeat in repeat_mid_graph(2, 3, 3, true). Its body
// sees only values defined inside it, so neither the outer state 0, the weight 1 nor the loop's
// own result 9 may be read or yielded there.
TEST(Verify, ABrokenLoopIsNamedByItsFirstFault) {
    // Values 0 state, 1 to 3 the weights, 4 the carried argument, 5 the element, 6 and 7 the
    // body's rearrangements, 8 the sum, 9 the result; the loop is operation 0.
    auto loop = [](MidGraph& g) -> mid::MidRepeat& { return g.operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat; };
    // A count of 4 against a sequence of 3 values fails, as does an extra yield, which leaves the
    // counts of inputs, results, arguments and yields disagreeing.
    const std::vector<Breakage> cases = {
        {"more iterations than elements", [&](MidGraph& g) { loop(g).count = 4; },
         "operation 0 sequence 0: 3 values for 4 iterations"},
        {"a yield too many", [&](MidGraph& g) { loop(g).body.yields.push_back(MidValueId(8)); },
         "operation 0: the loop's counts of inputs, results, arguments and yields disagree"},
        {"body reads the outside", [&](MidGraph& g) { loop(g).body.operations[0].inputs[0] = MidValueId(0); },
         "operation 0 body operation 0 input 0: MidValueId(0) is not defined before it in its scope"},
        {"yield from outside the body", [&](MidGraph& g) { loop(g).body.yields[0] = MidValueId(1); },
         "operation 0 yield 0: MidValueId(1) is not defined before it in its scope"},
        {"result used inside", [&](MidGraph& g) { loop(g).body.yields[0] = MidValueId(9); },
         "operation 0 yield 0: MidValueId(9) is not defined before it in its scope"},
        {"element of another format",
         [&](MidGraph& g) { g.values[2].tensor_type.format.precision = mid::Precision::F32{}; },
         "operation 0 sequence 0: MidValueId(2) differs in type from the body's argument"},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh two-tile loop graph per case, as above.
        MidGraph graph = fixtures::repeat_mid_graph(2, 3, 3, true);
        c.change(graph);
        EXPECT_EQ(fault(mid::verify(graph)), c.message);
    }
}

// The same shape of case, applied to a lowered program.
struct ProgramBreakage {
    const char* name;
    std::function<void(LowProgram&)> change;
    const char* message;
};

// `extents` with the extent on `axis` changed by `change`; stored extents are never changed in place.
template <class Change>
ShardExtents with_extent(const ShardExtents& extents, std::size_t axis, Change change) {
    // ShardExtents is rebuilt from an edited vector copy; axis must index an existing extent.
    std::vector<ShardExtent> copy(extents.begin(), extents.end());
    change(copy[axis]);
    return ShardExtents(copy);
}

// Canonical shards lie value by value, four per value. Shard 1 is x on tile 1, shard 5 is w on
// tile 1, and shard 8 is value 2 on tile 0.
TEST(Verify, ABrokenProgramIsNamedByItsFirstFault) {
    // The road program on 4 tiles: 28 canonical shards (7 values), then the copies; phase 0
    // gathers x, phase 1 gathers w; each tile's work starts with phase 0 and the first rearrangement.
    auto first_kernel = [](LowProgram& p, std::size_t tile) -> KernelRun& {
        // Index 1 skips the phase-0 exchange that opens every tile's list.
        return p.tiles[tile].work[1].get_if<TileWork::Kernel>()->run;
    };
    // Moving shard 5 to tile 2 breaks the value-then-tile order. Phase 1's first transfer, given
    // phase 0's destinations, claims shard 31, which is no copy of its source 4. Dropping tile 3's
    // first item makes phase 1 the first phase it meets.
    const std::vector<ProgramBreakage> cases = {
        {"shard id off its position", [](LowProgram& p) { p.shards[3].id = LowShardId(4); }, "shard at 3 has id 4"},
        {"shard beyond the tiles", [](LowProgram& p) { p.shards[0].tile = 9; }, "shard 0 lies on tile 9"},
        {"extent ends before it starts", [](LowProgram& p) {
             // x's shard on tile 1 starts at 16 and ends physically at 32, so a logical end of 99
             // passes it; the fault quotes the whole extent.
             p.shards[1].extents = with_extent(p.shards[1].extents, 0, [](ShardExtent& e) { e.logical_end = 99; });
         },
         "shard 1 extent 0: ShardExtent { axis: 0, start: 16, logical_end: 99, physical_end: 32 }"},
        {"copy of a later shard",
         [](LowProgram& p) { p.shards[28].definition = ShardDefinition::ExchangeCopy{LowShardId(30)}; },
         "copy 28 of the later shard 30"},
        {"canonical shards out of order", [](LowProgram& p) { p.shards[5].tile = 2; },
         "canonical shard 5 of MidValueId(1) on tile 2"},
        {"output short of a tile", [](LowProgram& p) { p.outputs[0].shards.pop_back(); },
         "output MidValueId(6) lists 3 shards"},
        {"transfers out of order",
         [](LowProgram& p) { std::swap(p.exchange_phases[0].transfers[0], p.exchange_phases[0].transfers[1]); },
         "phase 0 transfers out of order at 1"},
        {"destination written twice",
         [](LowProgram& p) { p.exchange_phases[1].transfers[0].destinations = p.exchange_phases[0].transfers[0].destinations; },
         "destination 31 is no copy of 4"},
        {"work list of another tile", [](LowProgram& p) { p.tiles[1].tile = 2; }, "work list 1 is for tile 2"},
        {"run on another tile's shard",
         [&](LowProgram& p) { first_kernel(p, 1).output = ShardView{LowShardId(8), p.shards[8].extents}; },
         "tile 1 runs over shard 8 of tile 0"},
        {"window outside its shard", [&](LowProgram& p) {
             // The first kernel's output window is value 2's tile-0 shard, rows 0 to 16, so a
             // physical end of 99 leaves the shard's bounds.
             ShardView& output = first_kernel(p, 0).output;
             output.extents = with_extent(output.extents, 0, [](ShardExtent& e) { e.physical_end = 99; });
         },
         "tile 0 runs over a window outside its shard: ShardView { shard: LowShardId(8), extents: [ShardExtent { axis: 0, "
         "start: 0, logical_end: 16, physical_end: 99 }, ShardExtent { axis: 1, start: 0, logical_end: 128, physical_end: 128 }] }"},
        {"phase skipped", [](LowProgram& p) { p.tiles[3].work.erase(p.tiles[3].work.begin()); },
         "tile 3 meets phase 1 where phase 0 is next"},
        {"tile without its list", [](LowProgram& p) { p.tiles.pop_back(); }, "3 work lists for 4 tiles"},
    };
    // Lowered once; each case below edits its own copy, so the sound program stays unchanged
    // across cases.
    const auto sound = lower_to_tiles(fixtures::road_mid_graph(4), LowLoweringConfig{4});
    ASSERT_TRUE(sound.has_value());
    for (const ProgramBreakage& c : cases) {
        SCOPED_TRACE(c.name);
        LowProgram program = *sound;
        c.change(program);
        EXPECT_EQ(fault(verify(program)), c.message);
    }
}

// In the two-tile loop program, tile 1's first work item is its Repeat. The program is reset from
// the sound copy before each single break.
TEST(Verify, ALoopBindingOnAnotherTileOrShortOfItsIterationsIsNamed) {
    const auto sound = lower_to_tiles(fixtures::repeat_mid_graph(2, 3, 3), LowLoweringConfig{2});
    ASSERT_TRUE(sound.has_value());
    auto run = [](LowProgram& p) -> RepeatRun& { return p.tiles[1].work[0].get_if<TileWork::Repeat>()->run; };
    LowProgram program = *sound;
    // Shard 0 is a canonical shard of tile 0, so binding it as tile 1's carried result crosses
    // tiles.
    run(program).carried[0].result = LowShardId(0);
    EXPECT_EQ(fault(verify(program)), "tile 1 binds shard 0 of another tile");
    program = *sound;
    // Three iterations need three sequence shards; dropping one leaves two.
    run(program).iterated[0].inputs.pop_back();
    EXPECT_EQ(fault(verify(program)), "tile 1 binds 2 sequence shards for 3 iterations");
    program = *sound;
    // A body must be for the same tile as the list that holds it.
    run(program).body->tile = 0;
    EXPECT_EQ(fault(verify(program)), "a body in tile 1's list is for tile 0");
}

}  // namespace
}  // namespace codegen::low
