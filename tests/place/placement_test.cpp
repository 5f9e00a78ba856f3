// Placed programs: steps in the order of the tile's work, rows and tables in their documented
// formats, host phases, loops kept as loops, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>

#include "lowered.hpp"

namespace codegen::place {
namespace {

using testing::lowered;
using testing::placed;
using testing::road;
using testing::word_at;

// For each tile count the placement must give one placed tile per program tile and pass three
// checks: verify_placement, and verify_manifest on the manifest made from the same program and
// placement.
TEST(Place, TheRoadPlacesAndVerifiesAtEveryTileCount) {
    for (const std::uint16_t tiles : {1, 4, 16, 256}) {
        SCOPED_TRACE(tiles);
        const low::LowProgram program = road(tiles);
        const Placement placement = placed(program);
        ASSERT_EQ(placement.tiles.size(), tiles);
        const auto verified = verify_placement(program, placement);
        EXPECT_TRUE(verified.has_value()) << verified.error().message;
        const auto manifest = verify_manifest(program, placement, make_manifest(program, placement));
        EXPECT_TRUE(manifest.has_value()) << manifest.error().message;
        // Every routine has its entry from the start of the routine region, in name order.
        std::uint32_t next = 0;
        // Entries are packed back to back with no gaps, all routine_entry_bytes long, so the third
        // symbol sits at 2 * routine_entry_bytes.
        for (const auto& [name, address] : placement.symbols) {
            EXPECT_EQ(address, next) << name;
            next += routine_entry_bytes;
        }
        EXPECT_TRUE(placement.symbols.contains(std::string(complete_symbol)));
        // The worker barrier routine appears only when there is more than one tile; on one tile it
        // is absent, but the completion routine is always there.
        EXPECT_EQ(placement.symbols.contains(std::string(worker_barrier_symbol)), tiles > 1);
    }
}

// Tile 1 of the road on four tiles, whose first phase gathers x's four shards on every tile.
TEST(Place, RowsAndTransferTablesSayWhatATileSendsAndReceives) {
    // Four tiles, so each of x's four shards is sent to three other tiles and each tile receives
    // three copies.
    const low::LowProgram program = road(4);
    const Placement placement = placed(program);
    // Tile 1's data image starts at the data region and is exactly as long as its tables; word_at
    // reads the tables from it by absolute address.
    const auto data = tile_data(program, placement, 1);
    ASSERT_TRUE(data.has_value()) << to_string(data.error());
    EXPECT_EQ(data->address, MachineDescription().data().start);
    EXPECT_EQ(data->bytes.size(), placement.tiles[1].tables.size);
    const auto address = [&](std::uint32_t shard) { return placement.shard_addresses[shard]; };

    const auto& first = placement.tiles[1].program.steps.front();
    // The first work item is x's gather, so the first step is an exchange whose row sits at the
    // very start of the rows region.
    ASSERT_TRUE(first.is<TileStep::Exchange>());
    const ExchangeStep& exchange = first.get_if<TileStep::Exchange>()->step;
    EXPECT_EQ(exchange.address, MachineDescription().rows().start);
    // Words 3 and 6 are the addresses of the send and receive tables, which are followed below.
    // The two byte totals are 3 * 4096 because three copies of a 4096-byte shard leave and three
    // arrive.
    const std::vector<std::uint32_t>& row = exchange.row;
    // x is value 0: its shard on tile 1 is shard 1, [16, 128] in F16, 4096 bytes.
    EXPECT_EQ(row, (std::vector<std::uint32_t>{row_active_word, 0, 1, row[3], 3 * 4096, 3, row[6], 3 * 4096, 1}));
    // The send table: one window, the whole shard, to tiles 0, 2 and 3.
    const low::LogicalExchange& transfer = program.exchange_phases[0].transfers[1];
    // Transfer 1 of the first phase is tile 1's own shard, so its destinations are what the send
    // table must list.
    ASSERT_EQ(transfer.source.shard, low::LowShardId(1));
    std::vector<std::uint32_t> send;
    // Eight fixed words, then two words for each of the three destinations: 8 + 2 * 3 = 14 words,
    // read four bytes apart.
    for (std::uint32_t at = row[3]; send.size() < 4 + 2 * 2 + 2 * 3; at += 4) send.push_back(word_at(*data, at));
    std::vector<std::uint32_t> expected_send = {2, address(1), 2, 16, 128, 256, 2, 3};
    // Each destination adds its tile and the address its copy was placed at, in the transfer's own
    // destination order.
    for (const low::LowShardId destination : transfer.destinations) {
        expected_send.push_back(program.shards[destination.index()].tile);
        expected_send.push_back(address(destination.index()));
    }
    EXPECT_EQ(send, expected_send);
    // The receive table: the copies of the shards of tiles 0, 2 and 3, in the phase's order.
    std::vector<std::uint32_t> receive;
    // Three incoming copies of three words each (source, copy address, bytes) make nine words.
    for (std::uint32_t at = row[6]; receive.size() < 9; at += 4) receive.push_back(word_at(*data, at));
    std::vector<std::uint32_t> expected_receive;
    // Transfer index equals source tile here, and tile 1 is skipped because it sends rather than
    // receives its own shard.
    for (const std::uint32_t source : {0u, 2u, 3u}) {
        const auto& destinations = program.exchange_phases[0].transfers[source].destinations;
        // Of each source's destinations only the copy placed on tile 1 concerns this table; the
        // dereference relies on every source sending one there.
        const auto copy = *std::find_if(destinations.begin(), destinations.end(), [&](low::LowShardId d) {
            return program.shards[d.index()].tile == 1;
        });
        expected_receive.insert(expected_receive.end(), {source, address(copy.index()), 4096});
    }
    EXPECT_EQ(receive, expected_receive);

    // x arrives in one host phase whose run table moves tile 1's 16 rows as one run.
    const HostPhase& x = placement.tiles[1].host.inputs.at(0);
    // The run table is taken from x itself, so this checks only the address (shard 1's) and the
    // active flag.
    EXPECT_EQ(x, (HostPhase{address(1), true, x.run_table}));
    std::vector<std::uint32_t> runs;
    // Ten words in all: the direction word and nine more describing the single run.
    for (std::uint32_t at = *x.run_table; runs.size() < 10; at += 4) runs.push_back(word_at(*data, at));
    // The run moves 16 * 128 = 2048 elements, 4096 bytes in F16, and shard 1's address appears
    // twice.
    EXPECT_EQ(runs, (std::vector<std::uint32_t>{host_to_tile, 0, address(1), 4096, 2, 1, address(1), 16 * 128, 0,
                                                16 * 128}));
}

// Work items and steps correspond one to one, and exchange rows are taken in order from the start
// of the rows region, one row_bytes apart; the third exchange's row is at rows().start + 2 *
// row_bytes.
TEST(Place, StepsFollowTheTileWorkAtThePlacedAddresses) {
    const low::LowProgram program = road(4);
    const Placement placement = placed(program);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const auto& work = program.tiles[tile].work;
        const auto& steps = placement.tiles[tile].program.steps;
        ASSERT_EQ(steps.size(), work.size());
        std::uint32_t row = MachineDescription().rows().start;
        for (std::size_t i = 0; i < work.size(); ++i) {
            if (work[i].is<low::TileWork::Exchange>()) {
                ASSERT_TRUE(steps[i].is<TileStep::Exchange>()) << i;
                EXPECT_EQ(steps[i].get_if<TileStep::Exchange>()->step.address, row);
                row += row_bytes;
                continue;
            }
            // The road has no loops, so every item that is not an exchange is a kernel run.
            const low::KernelRun& run = work[i].get_if<low::TileWork::Kernel>()->run;
            ASSERT_TRUE(steps[i].is<TileStep::Compute>()) << i;
            const ComputeStep& step = steps[i].get_if<TileStep::Compute>()->step;
            // The output view's first element: its row offset in the shard's box, row-major.
            const low::LowShard& out = program.shards[run.output.shard.index()];
            std::uint64_t offset = 0;
            // Row-major fold over the shard's padded box (physical_end - start): for a box 16 by
            // 256 and a view starting at (4, 128), the offset is 4 * 256 + 128 = 1152 elements,
            // 2304 bytes in F16.
            for (std::size_t axis = 0; axis < out.extents.size(); ++axis) {
                offset = offset * (out.extents[axis].physical_end - out.extents[axis].start) +
                         (run.output.extents[axis].start - out.extents[axis].start);
            }
            offset *= out.tensor_type->format.precision.bytes();
            EXPECT_EQ(step.output_address, placement.shard_addresses[run.output.shard.index()] + offset) << i;
            // One input address per operand of the run.
            EXPECT_EQ(step.input_addresses.size(), run.inputs.size());
        }
    }
    // The GELU of the last step takes the dense form: output, input and the element count.
    const ComputeStep& gelu = placement.tiles[2].program.steps.back().get_if<TileStep::Compute>()->step;
    // Dense GELU takes a single argument word, the element count: 16 * 256 = 4096.
    EXPECT_EQ(gelu.symbol, "vek_kernel_gelu_dense_f16_f16");
    EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{16 * 256}));
}

TEST(Place, HostPhasesMoveEveryElementOnceAndSkipReplicas) {
    // A replicated input through GELU into a replicated output: every tile receives the input,
    // only tile 0 hands the output back.
    low::fixtures::GraphBuilder b(3);
    // Every one of the three tiles holds the whole 8 by 64 tensor.
    const auto replicated = mid::Layout::row_major(mid::TensorTiling::replicated(3));
    const auto x = b.input("x", graph::GraphInputKind::Host, {8, 64}, mid::Precision::F16{}, replicated);
    const auto p = b.input("p", graph::GraphInputKind::Parameter, {8, 64}, mid::Precision::F16{}, replicated);
    const mid::TensorFormat format{mid::Precision::F16{}, replicated};
    const auto z = b.value({8, 64}, mid::Precision::F16{}, replicated);
    // z = x + p, a single pointwise Add over the replicated operands, so no exchange is needed.
    b.graph().operations.push_back(mid::MidOperation{
        graph::OperationId(0), {x, p}, {z}, mid::MidOperationKind::Operator{mid::MidOperator::Add{}},
        low::fixtures::pointwise_plan(mid::MidOperator::Add{}, mid::TileKernelSpec::Add{}, {format, format}, format), 0});
    b.graph().outputs = {z};
    const low::LowProgram program = lowered(b.graph(), 3);
    const Placement placement = placed(program);
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
        const HostProgram& host = placement.tiles[tile].host;
        // Each tile has exactly one phase of each kind, whether or not it is active.
        ASSERT_EQ(host.initialize.size(), 1u);
        ASSERT_EQ(host.inputs.size(), 1u);
        ASSERT_EQ(host.outputs.size(), 1u);
        EXPECT_TRUE(host.initialize[0].active);
        EXPECT_TRUE(host.inputs[0].active);
        // With all three tiles holding the same z, tile 0 alone hands it back, so the host gets
        // each element once.
        EXPECT_EQ(host.outputs[0].active, tile == 0);
        if (tile > 0) {
            // An inactive phase carries address 0 and no run table.
            EXPECT_EQ(host.outputs[0], (HostPhase{0, false, std::nullopt}));
        }
    }
    EXPECT_TRUE(placement.symbols.contains(std::string(repeat_call_symbol)));
    EXPECT_TRUE(verify_placement(program, placement).has_value());
}

// Every element of every output is handed to the host exactly once, whatever the layout: read
// back from the tiles' run tables.
TEST(Place, OutputRunsCoverEveryElementOnce) {
    struct Case {
        const char* label;
        mid::MidGraph graph;
        std::uint16_t tiles;
    };
    // Two replicas of two column partitions, through GELU, into the same layout.
    low::fixtures::GraphBuilder b(4);
    mid::TensorTiling tiling;
    tiling.tile_count = 4;
    tiling.replicas = 2;
    tiling.axes.push_back(mid::AxisTiling(mid::TensorAxis::FromEnd{1}, 2, 8, mid::Padding::Zero));
    const auto quartered = mid::Layout::row_major(tiling);
    const auto x = b.input("x", graph::GraphInputKind::Host, {6, 60}, mid::Precision::F32{}, quartered);
    const mid::TensorFormat format{mid::Precision::F32{}, quartered};
    const auto z = b.value({6, 60}, mid::Precision::F32{}, quartered);
    b.graph().operations.push_back(mid::MidOperation{
        graph::OperationId(0), {x}, {z}, mid::MidOperationKind::Operator{mid::MidOperator::Gelu{}},
        low::fixtures::pointwise_plan(mid::MidOperator::Gelu{}, mid::TileKernelSpec::Gelu{}, {format}, format), 0});
    b.graph().outputs = {z};
    // One output whose padded GEMM columns must not be handed back, and one whose replicas must
    // not hand back the same element twice.
    const std::vector<Case> cases = {
        {"GEMM output with padded columns", low::fixtures::gemm_mid_graph(4, 64, 128, 200), 4},
        {"replicas of column partitions", std::move(b.graph()), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const low::LowProgram program = lowered(c.graph, c.tiles);
        const Placement placement = placed(program);
        // The element counters span the whole output tensor, whose shape any shard's tensor type
        // carries.
        const graph::TensorShape& shape = program.shards[program.outputs[0].shards[0].index()].tensor_type->shape;
        std::vector<int> handed(shape.elements(), 0);
        for (std::uint16_t tile = 0; tile < c.tiles; ++tile) {
            const HostPhase& phase = placement.tiles[tile].host.outputs.at(0);
            // Inactive phases hand nothing back and have no table to read.
            if (!phase.active) continue;
            const auto data = tile_data(program, placement, tile);
            ASSERT_TRUE(data.has_value());
            const std::uint32_t table = *phase.run_table;
            // Output run table: direction word at byte 0, run count at byte 20, then 16-byte runs
            // from byte 24 with the element offset in words 1 and 2 and the element count in word
            // 3; run 2 starts at table + 24 + 32.
            ASSERT_EQ(word_at(*data, table), tile_to_host);
            const std::uint32_t runs = word_at(*data, table + 20);
            for (std::uint32_t r = 0; r < runs; ++r) {
                const std::uint32_t at = table + 24 + 16 * r;
                // The element offset is 64 bits wide, low word first.
                const std::uint64_t offset = word_at(*data, at + 4) | std::uint64_t{word_at(*data, at + 8)} << 32;
                for (std::uint32_t e = 0; e < word_at(*data, at + 12); ++e) ++handed.at(offset + e);
            }
        }
        // Every counter must be exactly one: a zero is an element never handed back, a two an
        // element handed back twice.
        EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(handed.size()));
    }
}

// A loop of `count` passes over a carried state and an invariant bias: state = state + bias.
mid::MidGraph accumulating_loop(std::uint16_t tiles, std::uint32_t count) {
    low::fixtures::GraphBuilder b(tiles);
    const auto rows = mid::Layout::row_sharded(tiles);
    // Two rows per tile, so each tile's shard of state and bias is 2 by 64.
    const graph::TensorShape shape{2u * tiles, 64};
    const auto state = b.input("state", graph::GraphInputKind::Host, shape, mid::Precision::F16{}, rows);
    const auto bias = b.input("bias", graph::GraphInputKind::Parameter, shape, mid::Precision::F16{}, rows);
    mid::MidRepeat repeat;
    repeat.count = count;
    repeat.carried_inputs = 1;
    repeat.invariant_inputs = 1;
    const auto carried = b.value(shape, mid::Precision::F16{}, rows);
    const auto invariant = b.value(shape, mid::Precision::F16{}, rows);
    repeat.body.arguments = {carried, invariant};
    // The body's single yield, carried + invariant, becomes next pass's carried argument.
    repeat.body.yields = {b.add(repeat.body.operations, carried, invariant, 0)};
    const auto result = b.value(shape, mid::Precision::F16{}, rows);
    // Inputs are listed carried first, then invariant, matching carried_inputs and
    // invariant_inputs of one each.
    b.graph().operations.push_back(mid::MidOperation{graph::OperationId(1), {state, bias}, {result},
                                                     mid::MidOperationKind::Repeat{std::move(repeat)}, std::nullopt, 0});
    b.graph().outputs = {result};
    return std::move(b.graph());
}

// The pass count is data to the repeat step, not an unrolling, so 2 and 1000 passes give the same
// code size on every tile.
TEST(Place, LoopsStayLoopsWhoseCodeDoesNotGrowWithTheCount) {
    const low::LowProgram two = lowered(accumulating_loop(2, 2), 2);
    const low::LowProgram thousand = lowered(accumulating_loop(2, 1000), 2);
    const Placement placed_two = placed(two);
    const Placement placed_thousand = placed(thousand);
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        EXPECT_EQ(placed_two.tiles[tile].code_bytes, placed_thousand.tiles[tile].code_bytes);
    }
    EXPECT_TRUE(verify_placement(thousand, placed_thousand).has_value());
}

// A loop's steps: the carried value copied in, a repeat of the element copy, the body and the
// yield's copy, then the carried value copied out. The element table grows with the sequence.
TEST(Place, LoopsCopyTheirBindingsAroundARepeatStep) {
    const low::LowProgram two = lowered(low::fixtures::repeat_mid_graph(2, 2, 2), 2);
    const low::LowProgram thousand = lowered(low::fixtures::repeat_mid_graph(2, 1000, 1000), 2);
    const Placement placed_two = placed(two);
    const Placement placed_thousand = placed(thousand);
    // The element table needs more than one extra word for each of the 998 extra sequence
    // elements.
    EXPECT_GT(placed_thousand.tiles[0].tables.size, placed_two.tiles[0].tables.size + 998 * 4);
    EXPECT_TRUE(verify_placement(thousand, placed_thousand).has_value());

    const auto& steps = placed_two.tiles[0].program.steps;
    // Top level: copy in, the repeat, copy out; the body's steps are nested inside the repeat
    // step.
    ASSERT_EQ(steps.size(), 3u);
    const auto symbol = [](const TileStep& step) { return step.get_if<TileStep::Compute>()->step.symbol; };
    EXPECT_EQ(symbol(steps[0]), copy_symbol);
    EXPECT_EQ(symbol(steps[2]), copy_symbol);
    const RepeatStep& loop = steps[1].get_if<TileStep::Repeat>()->step;
    EXPECT_EQ(loop.count, 2u);
    ASSERT_EQ(loop.steps.size(), 3u);
    EXPECT_EQ(symbol(loop.steps[0]), copy_element_symbol);
    EXPECT_EQ(symbol(loop.steps[1]), "vek_kernel_add_dense_f16_f16_f16");
    EXPECT_EQ(symbol(loop.steps[2]), copy_symbol);
    // The yield goes into the carried argument, which the copy in filled and the copy out reads.
    const ComputeStep& copy_in = steps[0].get_if<TileStep::Compute>()->step;
    const ComputeStep& yield = loop.steps[2].get_if<TileStep::Compute>()->step;
    const ComputeStep& copy_out = steps[2].get_if<TileStep::Compute>()->step;
    // The yield is copied back into the same bytes the copy in filled, so the next pass and the
    // copy out read the new value.
    EXPECT_EQ(yield.output_address, copy_in.output_address);
    EXPECT_EQ(copy_out.input_addresses, std::vector<std::uint32_t>{copy_in.output_address});
    EXPECT_EQ(copy_in.arguments, std::vector<std::uint32_t>{2 * 64 * 2});
}

// Carried values that swap each pass: each yield is the other's argument, so both go through
// scratch copies before either argument is written.
TEST(Place, YieldsThatAreOtherArgumentsChangeAllAtOnce) {
    const low::LowProgram program = lowered(testing::swapping_loop(), 1);
    const Placement placement = placed(program);
    EXPECT_TRUE(verify_placement(program, placement).has_value());
    const auto& steps = placement.tiles[0].program.steps;
    // The repeat is the third of five top-level steps on the single tile.
    ASSERT_EQ(steps.size(), 5u);
    const RepeatStep& loop = steps[2].get_if<TileStep::Repeat>()->step;
    ASSERT_EQ(loop.steps.size(), 4u);
    // Yields the first input and the output address of body step i.
    const auto copy = [&](std::size_t i) {
        const ComputeStep& step = loop.steps[i].get_if<TileStep::Compute>()->step;
        return std::pair{step.input_addresses.front(), step.output_address};
    };
    // Placed addresses of the two carried arguments, taken from the first work item of tile 0.
    const std::uint32_t arg_a = placement.shard_addresses[program.tiles[0].work[0].get_if<low::TileWork::Repeat>()->run.carried[0].argument.index()];
    const std::uint32_t arg_c = placement.shard_addresses[program.tiles[0].work[0].get_if<low::TileWork::Repeat>()->run.carried[1].argument.index()];
    // Both arguments are read into scratch before either is written; copying c straight into a
    // would leave a's old value lost before c needs it.
    EXPECT_EQ(copy(0).first, arg_c);
    EXPECT_EQ(copy(1).first, arg_a);
    // Then the scratch holding old c goes into a and the scratch holding old a goes into c,
    // swapping them.
    EXPECT_EQ(copy(2), std::pair(copy(0).second, arg_a));
    EXPECT_EQ(copy(3), std::pair(copy(1).second, arg_c));
    // The two scratch copies share bytes with neither argument nor each other, or one copy would
    // overwrite a value still to be read.
    for (const std::uint32_t scratch : {copy(0).second, copy(1).second}) {
        EXPECT_NE(scratch, arg_a);
        EXPECT_NE(scratch, arg_c);
    }
    EXPECT_NE(copy(0).second, copy(1).second);
}

TEST(Place, ALoopOfNoPassesOnlyCopiesItsInitialValuesOut) {
    // The body would rearrange, with exchange phases of its own, which no tile then meets.
    const low::LowProgram program = lowered(low::fixtures::repeat_mid_graph(2, 0, 0, true), 2);
    const Placement placement = placed(program);
    EXPECT_TRUE(verify_placement(program, placement).has_value());
    for (const PlacedTile& tile : placement.tiles) {
        // With a count of zero there is no repeat step at all, only one copy from the initial
        // values out.
        ASSERT_EQ(tile.program.steps.size(), 1u);
        EXPECT_EQ(tile.program.steps[0].get_if<TileStep::Compute>()->step.symbol, copy_symbol);
        // The body's exchange phases are never reached, so no tile reserves any exchange rows.
        EXPECT_EQ(tile.rows.size, 0u);
    }
}

TEST(Place, RefusalsNameTheRegionThatIsTooSmall) {
    const low::LowProgram program = road(4);
    const low::LowProgram loop = lowered(low::fixtures::repeat_mid_graph(2, 2, 2), 2);
    // Dropping one tile's work list breaks the program's invariant of one work list per tile.
    low::LowProgram broken = program;
    broken.tiles.pop_back();
    struct Case {
        const char* label;
        const low::LowProgram* program;
        MachineDescription machine;
        const char* error;
    };
    // Each case shrinks one machine region or breaks one input; routines are shared by all tiles,
    // so their refusal names no tile.
    const std::vector<Case> cases = {
        {"machine", &program, MachineDescription().with_alignment(3),
         "InvalidMachine(\"alignment 3 is not a power of two of at least 4\")"},
        {"program", &broken, MachineDescription(), "InvalidProgram(InvariantError(\"3 work lists for 4 tiles\"))"},
        {"rows", &program, MachineDescription().with_row_bytes(36 * 10),
         "RegionExceeded { tile: Some(0), region: Rows, needed: 396, available: 360 }"},
        {"stack", &loop, MachineDescription().with_stack_bytes(4),
         "RegionExceeded { tile: Some(0), region: Stack, needed: 8, available: 4 }"},
        {"routines", &program, MachineDescription().with_routine_bytes(64),
         "RegionExceeded { tile: None, region: Routines, needed: 112, available: 64 }"},
        {"code", &program, MachineDescription().with_code_bytes(256),
         "RegionExceeded { tile: Some(0), region: Code, needed: 428, available: 256 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Placement must fail and render exactly the expected text, down to the needed and
        // available byte counts.
        const auto placement = place(*c.program, c.machine);
        ASSERT_FALSE(placement.has_value());
        EXPECT_EQ(to_string(placement.error()), c.error);
    }
}

}  // namespace
}  // namespace codegen::place
