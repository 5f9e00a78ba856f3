// Blocked GEMM: block steps, right blocks copied to every tile, and the plans it refuses.
#include <gtest/gtest.h>

#include "codegen/low.hpp"
#include "low/lowering_state.hpp"
#include "expected_error.hpp"
#include "mid_fixtures.hpp"
#include "program_invariants.hpp"

namespace codegen::low {
namespace {

using fixtures::error_of;
using mid::GemmKernelMode;
using mid::Layout;
using mid::MidOperation;
using mid::Precision;

// The work at that position must be a Kernel item; at throws past the end of the list.
const KernelRun& run_at(const TileWorkList& list, std::size_t position) {
    return list.work.at(position).get_if<TileWork::Kernel>()->run;
}

GemmKernelMode mode_of(const KernelRun& run) {
    return run.kernel->get_if<TileKernel::Planned>()->kernel.get_if<mid::TileKernelSpec::Gemm>()->mode;
}

// Measures the width of the last axis up to physical_end, so padding counts: the window {1, 64,
// 100, 128} has width 64.
std::uint32_t width(const ShardView& view) { return view.extents.back().physical_end - view.extents.back().start; }

// Lowers only the GEMM of a GEMM graph (its operands made directly in the AMP layouts).
struct GemmOnly {
    // b owns the mid graph, and gemm is a copy of its single operation that tests may alter before
    // lowering.
    fixtures::GraphBuilder b;
    MidOperation gemm;

    // Both operands are F16 with an AMP block of 64 spread over all tiles.
    GemmOnly(std::uint16_t tiles, graph::TensorShape left, graph::TensorShape right, mid::OperatorPlan plan) : b(tiles) {
        const MidValueId l = b.value(std::move(left), Precision::F16{}, Layout::amp_left(64, tiles));
        const MidValueId r = b.value(std::move(right), Precision::F16{}, Layout::amp_right(64, tiles));
        b.gemm(b.graph().operations, l, r, 0, plan);
        gemm = b.graph().operations[0];
    }

    // Lowers the given operation, which may differ from the one in the graph, into one empty work
    // list per tile tagged with its index. It returns the state so tests can inspect its shards
    // and phases; a failure of create or lower_operator comes back as the error.
    std::expected<LoweringState, LowLoweringError> lower(const MidOperation& operation,
                                                         std::vector<TileWorkList>& lists) {
        auto state = LoweringState::create(b.graph(), {b.tiles()});
        if (!state) return state;
        lists.assign(b.tiles(), {});
        for (std::uint16_t t = 0; t < b.tiles(); ++t) lists[t].tile = t;
        if (auto ok = state->lower_operator(operation, lists); !ok) return std::unexpected(ok.error());
        return state;
    }
};

TEST(BlockedGemm, StepsRunOverColumnBlocksThenInnerBlocksWithTheRightBlockCopiedFirst) {
    // Left [64, 128] in rows of 16 per tile, right [128, 256] in 64 columns per tile, output
    // [64, 256] in rows of 16: 4 column blocks by 2 inner blocks.
    GemmOnly g(4, {64, 128}, {128, 256}, fixtures::gemm_plan(4));
    std::vector<TileWorkList> lists;
    const auto state = g.lower(g.gemm, lists);
    ASSERT_TRUE(state.has_value()) << to_string(state.error());
    // Left pieces are LowShardId(0) to (3), right pieces (4) to (7) and output pieces (8) to (11).
    // Each of the 8 steps then adds 3 copies, giving 12 + 24 shards and one exchange phase per
    // step.
    ASSERT_EQ(state->phases.size(), 8u);
    ASSERT_EQ(state->shards.size(), 12u + 8 * 3);
    const mid::OperatorPlan& plan = *g.gemm.operator_plan;
    const auto& dispatch = *plan.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();

    // Copy shards are numbered from 12 in step order and, within a step, in tile order.
    std::uint32_t next_copy = 12;
    for (std::uint32_t c = 0; c < 4; ++c) {
        for (std::uint32_t k = 0; k < 2; ++k) {
            SCOPED_TRACE("column block " + std::to_string(c) + ", inner block " + std::to_string(k));
            // Column block c is the outer loop, so the step is 2c + k; for c = 2 and k = 1 this is
            // step 5.
            const std::size_t step = 2 * c + k;
            // The right block lies on tile c; every other tile receives a copy, in tile order.
            const ShardView block{LowShardId(4 + c), {{0, 64 * k, 64 * k + 64, 64 * k + 64}, {1, 64 * c, 64 * c + 64, 64 * c + 64}}};
            std::vector<LowShardId> copies;
            for (std::uint16_t t = 0; t < 4; ++t) {
                if (t != c) copies.push_back(LowShardId(next_copy++));
            }
            EXPECT_EQ(state->phases[step], (ExchangePhase{ExchangePhaseId(static_cast<std::uint32_t>(step)), {{block, copies}}}));
            std::size_t copy = 0;
            for (std::uint16_t t = 0; t < 4; ++t) {
                SCOPED_TRACE(t);
                // Every tile, including the one holding the block, waits on the step's exchange.
                // Work therefore alternates: an exchange at 2 * step and a kernel at 2 * step + 1.
                EXPECT_EQ(lists[t].work[2 * step], TileWork(TileWork::Exchange{ExchangePhaseId(static_cast<std::uint32_t>(step))}));
                const KernelRun& run = run_at(lists[t], 2 * step + 1);
                const ShardView right = t == c ? block : ShardView{copies[copy++], block.extents};
                // The first inner block initializes the output window and the second accumulates
                // into it. The left view takes the tile's 16 rows and inner columns 64k to 64k +
                // 64, and the output window takes the tile's rows and column block c.
                const KernelRun expected{
                    graph::OperationId(0),
                    TileKernel::Planned{k == 0 ? dispatch.initialize : dispatch.accumulate},
                    {KernelOperand{{ShardView{LowShardId(t), {{0, 16u * t, 16u * t + 16, 16u * t + 16}, {1, 64 * k, 64 * k + 64, 64 * k + 64}}}}},
                     KernelOperand{{right}}},
                    ShardView{LowShardId(8 + t), {{0, 16u * t, 16u * t + 16, 16u * t + 16}, {1, 64 * c, 64 * c + 64, 64 * c + 64}}},
                    plan.requirements};
                EXPECT_EQ(run, expected);
            }
        }
    }
    for (const TileWorkList& list : lists) EXPECT_EQ(fixtures::work_kinds(list), "EKEKEKEKEKEKEKEK");
}

TEST(BlockedGemm, EveryTileRunsOneStepPerBlockPairOverAnyTileCount) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        for (const auto& [n, k] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {3, 2}, {2, 3}}) {
            SCOPED_TRACE(std::to_string(tiles) + " tiles, n " + std::to_string(n) + ", k " + std::to_string(k));
            // Rows are 16 per tile, the inner extent is 64k and the right operand has 64n columns,
            // so each tile sees n column blocks of k inner blocks each.
            const auto program = lower_to_tiles(fixtures::gemm_mid_graph(tiles, tiles * 2 * 8, 64 * k, 64 * n), {tiles});
            ASSERT_TRUE(program.has_value()) << to_string(program.error());
            EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
            const std::size_t conversions = tiles == 1 ? 2 : 4;  // two conversions, with a phase each unless alone
            for (const TileWorkList& list : program->tiles) {
                std::size_t runs = 0;
                // Skipping that many leading items and every non-kernel item leaves only the GEMM
                // runs.
                for (std::size_t i = conversions; i < list.work.size(); ++i) {
                    const auto* kernel = list.work[i].get_if<TileWork::Kernel>();
                    if (kernel == nullptr) continue;
                    // Within a column block only the first run initializes; with k = 3 the modes
                    // go initialize, accumulate, accumulate, then initialize again.
                    EXPECT_EQ(mode_of(kernel->run), runs % k == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
                    ASSERT_EQ(kernel->run.inputs.size(), 2u);
                    EXPECT_EQ(kernel->run.inputs[0].views.size(), 1u);
                    EXPECT_EQ(kernel->run.inputs[1].views.size(), 1u);
                    EXPECT_EQ(width(kernel->run.inputs[0].views[0]), 64u);
                    EXPECT_EQ(width(kernel->run.output), 64u);
                    ++runs;
                }
                EXPECT_EQ(runs, n * k);
            }
        }
    }
}

// One tile needs no copies: only the left, right and output shards exist and no phase is made.
// Every run reads shard 1, the right operand, directly, and 128 columns by 128 inner gives 2 by 2
// runs.
TEST(BlockedGemm, OnOneTileTheRightViewsNameTheRightOperandItself) {
    GemmOnly g(1, {8, 128}, {128, 128}, fixtures::gemm_plan(1));
    std::vector<TileWorkList> lists;
    const auto state = g.lower(g.gemm, lists);
    ASSERT_TRUE(state.has_value()) << to_string(state.error());
    EXPECT_EQ(state->shards.size(), 3u);
    EXPECT_TRUE(state->phases.empty());
    ASSERT_EQ(fixtures::work_kinds(lists[0]), "KKKK");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(run_at(lists[0], i).inputs[1].views[0].shard, LowShardId(1));
}

// Right [64, 100] over two tiles pads its columns to 128. The first window covers 0 to 64, and the
// second holds only 36 real columns, 64 to 100, inside a 64-wide window; one inner block by two
// column blocks gives EKEK.
TEST(BlockedGemm, PaddedColumnsGiveWindowsWithFewerRealElements) {
    GemmOnly g(2, {4, 64}, {64, 100}, fixtures::gemm_plan(2));
    std::vector<TileWorkList> lists;
    ASSERT_TRUE(g.lower(g.gemm, lists).has_value());
    for (const TileWorkList& list : lists) {
        ASSERT_EQ(fixtures::work_kinds(list), "EKEK");
        EXPECT_EQ(run_at(list, 1).output.extents.back(), (ShardExtent{1, 0, 64, 64}));
        EXPECT_EQ(run_at(list, 3).output.extents.back(), (ShardExtent{1, 64, 100, 128}));
    }
}

// A zero block, an inner block of 48 that does not divide 64, or a column block of 128 wider than
// one right shard is refused as an invalid plan. With both counts wrong the error is
// InvalidOperatorPlan, so the input count is checked first.
TEST(BlockedGemm, RefusesPlansItCannotExpand) {
    const LowLoweringError invalid = LowLoweringError::InvalidOperatorPlan{};
    struct Case {
        const char* name;
        std::uint32_t inner_block, column_block;
        std::size_t inputs, results;
        LowLoweringError error;
    };
    const std::vector<Case> cases = {
        {"inner block 0", 0, 64, 2, 1, invalid},
        {"column block 0", 64, 0, 2, 1, invalid},
        {"inner block does not divide", 48, 64, 2, 1, invalid},
        {"no right shard covers a column block", 64, 128, 2, 1, invalid},
        {"three inputs", 64, 64, 3, 1, invalid},
        {"two results", 64, 64, 2, 2, LowLoweringError::ResultArity{}},
        {"input count before result count", 64, 64, 3, 2, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Right [64, 256] over 4 tiles: shards of 64 columns each.
        GemmOnly g(4, {8, 64}, {64, 256}, fixtures::gemm_plan(4, Precision::F16{}, c.inner_block, c.column_block));
        MidOperation operation = g.gemm;
        // resize repeats the first value, changing the counts without making new values.
        operation.inputs.resize(c.inputs, operation.inputs[0]);
        operation.results.resize(c.results, operation.results[0]);
        std::vector<TileWorkList> lists;
        EXPECT_EQ(error_of(g.lower(operation, lists)), c.error);
    }
}

// Each case puts a rank-1 value as the left operand, the result or the right operand beside [4, 4]
// matrices, with blocks of 4 that would fit those matrices.
TEST(BlockedGemm, RefusesOperandsOfTooLowRank) {
    fixtures::GraphBuilder b(1);
    const Layout whole = Layout::row_major(mid::TensorTiling::replicated(1));
    const MidValueId matrix = b.value({4, 4}, Precision::F16{}, whole);
    const MidValueId vector = b.value({4}, Precision::F16{}, whole);
    const mid::OperatorPlan plan = fixtures::gemm_plan(1, Precision::F16{}, 4, 4);
    for (const auto& [left, right, result] : std::vector<std::array<MidValueId, 3>>{
             {vector, matrix, matrix}, {matrix, matrix, vector}, {matrix, vector, matrix}}) {
        const MidOperation operation{graph::OperationId(0), {left, right}, {result}, mid::MidOperationKind::Operator{plan.operator_}, plan, 0};
        LoweringState state = *LoweringState::create(b.graph(), {1});
        std::vector<TileWorkList> lists(1);
        EXPECT_EQ(error_of(state.lower_operator(operation, lists)), LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
    }
}

}  // namespace
}  // namespace codegen::low
