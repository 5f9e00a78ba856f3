// Placed programs run in the emulator: every tile calls its exchange rows and kernels in the
// order of its work, at the placed addresses, and every loop runs its count.
#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/codegen.hpp"
#include "mid_fixtures.hpp"
#include "vek_emulator/emulator.hpp"

namespace vek_emulator {
namespace {

using codegen::place::Placement;

// One call the tile's work implies: an exchange row of a phase, or a kernel or copy routine
// whose register 2 (its output) holds `output`.
struct Expected {
    RoutineKind kind;
    std::uint32_t phase_or_output;

    friend bool operator==(const Expected&, const Expected&) = default;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << (e.kind == RoutineKind::ExchangeRow ? "row of phase " : "routine writing ") << e.phase_or_output;
}

// The calls a tile's work implies, from the lowered program and the shard addresses alone.
class ExpectedCalls {
public:
    ExpectedCalls(const codegen::low::LowProgram& program, const Placement& placement)
        : program_(program), placement_(placement) {}

    void list(const codegen::low::TileWorkList& list) {
        for (const auto& work : list.work) {
            if (const auto* exchange = work.get_if<codegen::low::TileWork::Exchange>()) {
                calls.push_back({RoutineKind::ExchangeRow, exchange->phase.index()});
            } else if (const auto* kernel = work.get_if<codegen::low::TileWork::Kernel>()) {
                calls.push_back({RoutineKind::Kernel, view_address(kernel->run.output)});
            } else {
                repeat(work.get_if<codegen::low::TileWork::Repeat>()->run);
            }
        }
    }

    std::vector<Expected> calls;

private:
    std::uint32_t address(codegen::low::LowShardId shard) const { return placement_.shard_addresses[shard.index()]; }

    // The first element of a view: its offset in the shard's box, row-major.
    std::uint32_t view_address(const codegen::low::ShardView& view) const {
        const auto& shard = program_.shards[view.shard.index()];
        std::uint64_t offset = 0;
        for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
            offset = offset * (shard.extents[axis].physical_end - shard.extents[axis].start) +
                     (view.extents[axis].start - shard.extents[axis].start);
        }
        return address(view.shard) + static_cast<std::uint32_t>(offset * shard.tensor_type->format.precision.bytes());
    }

    void copy_into(codegen::low::LowShardId shard) { calls.push_back({RoutineKind::Runtime, address(shard)}); }

    void repeat(const codegen::low::RepeatRun& run) {
        for (const auto& carried : run.carried) copy_into(carried.argument);
        for (const auto& invariant : run.invariants) copy_into(invariant.argument);
        for (std::uint32_t pass = 0; pass < run.count; ++pass) {
            for (const auto& iterated : run.iterated) copy_into(iterated.argument);
            list(*run.body);
            for (const auto& carried : run.carried) {
                if (carried.yielded != carried.argument) copy_into(carried.argument);
            }
        }
        for (const auto& carried : run.carried) copy_into(carried.result);
    }

    const codegen::low::LowProgram& program_;
    const Placement& placement_;
};

// The calls of every tile's emitted code that stand for its work: rows by their phase, kernels
// and copies by their output; barriers, host phases and the completion routine are left out.
void expect_work_in_order(const codegen::low::LowProgram& program, const Placement& placement) {
    codegen::CodegenOptions options;
    options.code_address = placement.machine.code_address();
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        SCOPED_TRACE(tile);
        const auto& placed = placement.tiles[tile];
        const auto generated = codegen::emit(placed.program, placement.symbols, placed.host, options);
        ASSERT_TRUE(generated.has_value()) << to_string(generated.error());
        RunOptions run_options;
        run_options.code_address = options.code_address;
        run_options.stack_address = placement.machine.stack_address();
        run_options.kernel_registers = kernel_registers(placed.program);
        const auto trace = run(*generated, placement.symbols, run_options);
        ASSERT_TRUE(trace.has_value()) << to_string(trace.error());
        std::vector<Expected> called;
        for (const RoutineCall& call : calls(*trace)) {
            if (call.kind == RoutineKind::ExchangeRow) {
                const auto& row = *std::find_if(generated->exchange_rows.begin(), generated->exchange_rows.end(),
                                                [&](const auto& r) { return r.address == call.address; });
                called.push_back({call.kind, row.words[codegen::place::row_word::phase]});
            } else if (call.kind == RoutineKind::Kernel || call.routine == codegen::copy_symbol ||
                       call.routine == codegen::copy_element_symbol) {
                called.push_back({call.kind, call.arguments.at(0)});
            }
        }
        ExpectedCalls expected(program, placement);
        expected.list(program.tiles[tile]);
        EXPECT_EQ(called, expected.calls);
    }
}

codegen::low::LowProgram lowered(const codegen::mid::MidGraph& graph, std::uint16_t tiles,
                                 codegen::low::ExchangeMode exchange = codegen::low::ExchangeMode::Design) {
    auto program = codegen::low::lower_to_tiles(graph, codegen::low::LowLoweringConfig{tiles, exchange});
    EXPECT_TRUE(program.has_value()) << to_string(program.error());
    return program ? std::move(*program) : codegen::low::LowProgram{};
}

TEST(PlacedPrograms, EveryTileOfTheRoadCallsItsWorkInOrder) {
    for (const auto exchange : {codegen::low::ExchangeMode::Design, codegen::low::ExchangeMode::Windows}) {
        for (const std::uint16_t tiles : {1, 4, 16, 256}) {
            SCOPED_TRACE(testing::Message() << tiles << " tiles, " << to_string(exchange));
            const auto program = lowered(codegen::low::fixtures::road_mid_graph(tiles), tiles, exchange);
            const auto placement = codegen::place::place(program, codegen::place::MachineDescription());
            ASSERT_TRUE(placement.has_value()) << to_string(placement.error());
            expect_work_in_order(program, *placement);
        }
    }
}

TEST(PlacedPrograms, LoopsRunTheirCountThroughTheLoopCode) {
    // The body rearranges the element and back, so it has exchange phases of its own.
    const auto program = lowered(codegen::low::fixtures::repeat_mid_graph(4, 3, 3, true), 4);
    const auto placement = codegen::place::place(program, codegen::place::MachineDescription());
    ASSERT_TRUE(placement.has_value()) << to_string(placement.error());
    expect_work_in_order(program, *placement);
}

}  // namespace
}  // namespace vek_emulator
