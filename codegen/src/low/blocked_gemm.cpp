// Blocked GEMM: block steps over column and inner blocks, the right block copied to every tile.
// The plan, the builder and the prediction's count of one GEMM.
#include <algorithm>
#include <optional>
#include <utility>

#include "codegen/graph/reads.hpp"
#include "lowering_state.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/try.hpp"

namespace codegen::low {

namespace {

// The most narrowed views of one GEMM kept for reuse (steps times tiles).
constexpr std::uint64_t view_cache_limit = std::uint64_t{1} << 22;

// The last padded extent of a value's type, or its layout error.
std::expected<std::uint32_t, LowLoweringError> last_padded_extent(const TensorType& type) {
    CODEGEN_TRY(padded, type.format.layout.padded_shape(type.shape));
    return padded.dimensions.back();
}

// Whether every tile's left shard holds the rows of its output shard (and the batch entries
// the two share), so that each run computes its own output rows from the matching left rows.
template <class Table>
bool rows_aligned(const Table& state, MidValueId left, const TensorType& left_type,
                  std::span<const LowShardId> output, const TensorType& output_type) {
    const std::size_t left_rank = left_type.shape.rank();
    const std::size_t output_rank = output_type.shape.rank();
    for (const LowShardId out : output) {
        const auto left_shard = state.local_shard(left, state.tile_of(out));
        if (!left_shard) continue;  // reported where the block steps meet it
        const ShardExtents& left_extents = state.extents_of(*left_shard);
        const ShardExtents& output_extents = state.extents_of(out);
        for (std::size_t back = 2; back <= std::min(left_rank, output_rank); ++back) {
            // A broadcast batch axis is read whole by every run.
            if (left_type.shape.dimensions[left_rank - back] != output_type.shape.dimensions[output_rank - back]) {
                continue;
            }
            const ShardExtent& l = left_extents[left_rank - back];
            const ShardExtent& o = output_extents[output_rank - back];
            if (l.start != o.start || l.logical_end != o.logical_end) return false;
        }
    }
    return true;
}

// Where a windowed block step's left window ends: the left's real inner elements stop at
// `inner_real`, and the kernel then reads no padding of either operand.
std::uint32_t left_window_end(const GemmPlan& plan, std::uint32_t inner_start) {
    const std::uint32_t inner_end = inner_start + plan.inner_block;
    return plan.windows ? std::max(inner_start, std::min(inner_end, plan.inner_real)) : inner_end;
}

// Whether a windowed block step has real inner elements; the first always runs, to initialise.
bool step_runs(const GemmPlan& plan, std::uint32_t inner_start) {
    return !plan.windows || inner_start == 0 || inner_start < plan.inner_real;
}

// The box of the right operand a run needs in a windowed step (graph::input_box): its batch
// entries, the step's real inner rows and the block's real columns; empty when the run has no
// real output there.
Box right_box(const GemmPlan& plan, const TensorType& right_type, const TensorType& output_type,
              const ShardExtents& output, std::uint32_t inner_start, std::uint32_t column_start) {
    const std::size_t output_rank = plan.output_rank;
    Box out = real_box(output);
    Box box;
    box.lo.resize(right_type.shape.rank(), 0);
    box.hi.resize(right_type.shape.rank(), 0);
    if (out.rank() != output_rank || output_type.shape.rank() != output_rank) return box;
    out.hi[output_rank - 1] = std::min(out.hi[output_rank - 1], column_start + plan.output_column_block);
    out.hi[output_rank - 1] = std::min(out.hi[output_rank - 1], plan.column_real);
    out.lo[output_rank - 1] = std::max(out.lo[output_rank - 1], column_start);
    const graph::OperationKind gemm = graph::OperationKind::Gemm{};
    graph::input_box(&gemm, 1, right_type.shape, output_type.shape, out.lo.data(), out.hi.data(), box.lo.data(),
                     box.hi.data(), graph::InnerRange{inner_start, left_window_end(plan, inner_start)});
    return box;
}

}  // namespace

template <class Table>
std::expected<GemmPlan, LowLoweringError> plan_blocked_gemm(const Table& table, const MidOperation& operation,
                                                            const mid::OperatorDispatch::BlockedGemm& gemm,
                                                            const OperatorRequirements& requirements) {
    if (operation.inputs.size() != 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    if (gemm.inner_block == 0 || gemm.output_column_block == 0) {
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }
    CODEGEN_TRY(left, table.value_shards(operation.inputs[0]));
    CODEGEN_TRY(right, table.value_shards(operation.inputs[1]));
    CODEGEN_TRY(output, table.value_shards(operation.results[0]));

    const TensorType& left_type = table.type_of(left.front());
    const TensorType& output_type = table.type_of(output.front());
    GemmPlan plan;
    plan.operation = &operation;
    plan.initialize = &gemm.initialize;
    plan.accumulate = &gemm.accumulate;
    plan.requirements = &requirements;
    plan.left = left;
    plan.right = right;
    plan.output = output;
    plan.left_rank = left_type.shape.rank();
    plan.output_rank = output_type.shape.rank();
    plan.inner_block = gemm.inner_block;
    plan.output_column_block = gemm.output_column_block;
    if (plan.left_rank < 2 || plan.output_rank < 2) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    CODEGEN_TRY(inner_extent, last_padded_extent(left_type));
    CODEGEN_TRY(column_extent, last_padded_extent(output_type));
    plan.inner_extent = inner_extent;
    plan.column_extent = column_extent;
    if (inner_extent % gemm.inner_block != 0 || column_extent % gemm.output_column_block != 0) {
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }
    if (!rows_aligned(table, operation.inputs[0], left_type, output, output_type)) {
        return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    }
    // The right source depends only on the column block: the first right shard, in tile order,
    // whose last extent covers it.
    plan.right_sources.reserve(column_extent / gemm.output_column_block);
    for (std::uint32_t column_start = 0; column_start < column_extent; column_start += gemm.output_column_block) {
        const std::uint32_t column_end = column_start + gemm.output_column_block;
        const auto found = std::ranges::find_if(right, [&](LowShardId candidate) {
            const ShardExtents& extents = table.extents_of(candidate);
            return !extents.empty() && extents.back().start <= column_start && extents.back().physical_end >= column_end;
        });
        if (found == right.end()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        plan.right_sources.push_back(*found);
    }
    plan.windows = table.exchange() == ExchangeMode::Windows;
    plan.inner_real = left_type.shape.dimensions.back();
    plan.column_real = output_type.shape.dimensions.back();
    return plan;
}

template std::expected<GemmPlan, LowLoweringError> plan_blocked_gemm(const LoweringState&, const MidOperation&,
                                                                     const mid::OperatorDispatch::BlockedGemm&,
                                                                     const OperatorRequirements&);
template std::expected<GemmPlan, LowLoweringError> plan_blocked_gemm(const CanonicalTable&, const MidOperation&,
                                                                     const mid::OperatorDispatch::BlockedGemm&,
                                                                     const OperatorRequirements&);

std::expected<void, LowLoweringError> LoweringState::lower_blocked_gemm(
    const MidOperation& operation, const TileKernelSpec& initialize, const TileKernelSpec& accumulate,
    std::uint32_t inner_block, std::uint32_t output_column_block, const OperatorRequirements& requirements,
    std::span<TileWorkList> tiles) {
    const mid::OperatorDispatch::BlockedGemm gemm{initialize, accumulate, inner_block, output_column_block};
    CODEGEN_TRY(plan, plan_blocked_gemm(*this, operation, gemm, requirements));
    WindowCopies copies;
    return build_blocked_gemm(plan, copies, tiles);
}

std::expected<void, LowLoweringError> LoweringState::build_blocked_gemm(const GemmPlan& plan, WindowCopies& copies,
                                                                        std::span<TileWorkList> tiles) {
    const MidOperation& operation = *plan.operation;
    const std::span<const LowShardId> output = plan.output;
    const std::size_t left_rank = plan.left_rank;
    const std::size_t output_rank = plan.output_rank;
    const std::uint32_t inner_extent = plan.inner_extent;
    const std::uint32_t column_extent = plan.column_extent;
    const std::uint32_t inner_block = plan.inner_block;
    const std::uint32_t output_column_block = plan.output_column_block;
    // Every run refers to one of two stored kernels and to one stored requirement list.
    const support::Shared<TileKernel> initialize_kernel(TileKernel::Planned{*plan.initialize});
    const support::Shared<TileKernel> accumulate_kernel(TileKernel::Planned{*plan.accumulate});
    const support::Shared<std::optional<OperatorRequirements>> shared_requirements(*plan.requirements);

    // A tile's left rows restricted to an inner block are the same in every column block, and
    // its output columns the same in every inner step: each view is narrowed when first needed
    // (where a failure is reported) and shared by the later runs. Beyond a bound on the number of
    // steps and tiles, views are narrowed for every run instead.
    const std::uint64_t inner_steps = inner_extent / inner_block;
    const bool cached = inner_steps * output.size() <= view_cache_limit;
    std::vector<std::optional<ShardView>> left_views(cached ? inner_steps * output.size() : 0);
    std::vector<std::optional<ShardView>> output_views(cached ? output.size() : 0);
    // The view kept in `slot` (none when views are not kept), else the one `narrow` makes.
    const auto reuse = [](std::optional<ShardView>* slot, auto narrow) -> std::expected<ShardView, LowLoweringError> {
        if (slot != nullptr && *slot) return local_copy(**slot);
        CODEGEN_TRY(view, narrow());
        if (slot != nullptr) *slot = local_copy(view);
        return std::move(view);
    };

    if (inner_extent == 0) {
        // A product over an empty inner axis sums nothing, and block steps over the inner extent
        // would be none, leaving the output unwritten: one Initialize run per column block writes
        // its zeros, reading the tile's own operands (of no inner element), without a phase.
        for (std::uint32_t column_start = 0; column_start < column_extent; column_start += output_column_block) {
            for (const LowShardId out : output) {
                const std::uint16_t tile = shards[out.index()].tile;
                if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
                CODEGEN_TRY(left, local_shard(operation.inputs[0], tile));
                CODEGEN_TRY(right, local_shard(operation.inputs[1], tile));
                CODEGEN_TRY(output_view,
                            narrow_view(out, {AxisRange{output_rank - 1, column_start, column_start + output_column_block}}));
                std::vector<KernelOperand> inputs;
                inputs.push_back(single_view(full_view(left)));
                inputs.push_back(single_view(full_view(right)));
                tiles[tile].work.emplace_back(TileWork::Kernel{KernelRun{operation.source, initialize_kernel.local_copy(),
                                                                         std::move(inputs), std::move(output_view),
                                                                         shared_requirements.local_copy()}});
            }
        }
        return {};
    }

    for (std::uint32_t column_start = 0; column_start < column_extent; column_start += output_column_block) {
        const std::uint32_t column_end = column_start + output_column_block;
        const std::optional<LowShardId> right_source = plan.right_sources[column_start / output_column_block];
        for (std::optional<ShardView>& view : output_views) view.reset();
        for (std::uint32_t inner_start = 0; inner_start < inner_extent; inner_start += inner_block) {
            if (!step_runs(plan, inner_start)) continue;
            const std::uint32_t inner_end = inner_start + inner_block;
            const std::uint32_t left_end = left_window_end(plan, inner_start);
            // The windows of the step, the same for every run that needs the same box.
            ViewTransfers windows;
            std::optional<Box> last_box;
            std::vector<Piece> last_pieces;
            // Likewise the right view depends only on the step.
            std::optional<ShardView> right_view;
            std::vector<LowShardId> destinations;
            std::vector<std::pair<std::uint16_t, KernelRun>> pending;
            pending.reserve(output.size());
            for (std::size_t position = 0; position < output.size(); ++position) {
                const LowShardId out = output[position];
                const std::uint16_t tile = shards[out.index()].tile;
                if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
                CODEGEN_TRY(left_view,
                            reuse(cached ? &left_views[inner_start / inner_block * output.size() + position] : nullptr,
                                  [&]() -> std::expected<ShardView, LowLoweringError> {
                                      CODEGEN_TRY(left_shard, local_shard(operation.inputs[0], tile));
                                      return narrow_view(left_shard,
                                                         {AxisRange{left_rank - 1, inner_start, left_end}});
                                  }));

                if (!right_view) {
                    // A right operand of rank below 2 wraps the axis number around: no such extent.
                    const std::size_t right_rank = shards[right_source->index()].extents.size();
                    auto view = narrow_view(*right_source, {AxisRange{right_rank - 2, inner_start, inner_end},
                                                            AxisRange{right_rank - 1, column_start, column_end}});
                    if (!view) return std::unexpected(view.error());
                    right_view = std::move(*view);
                }

                KernelOperand right_operand;
                if (plan.windows) {
                    const Box box = right_box(plan, *shards[right_source->index()].tensor_type, *shards[out.index()].tensor_type,
                                              shards[out.index()].extents, inner_start, column_start);
                    // Runs of one step mostly need the same box; which replica serves a piece
                    // depends on the tile only where the right operand has replicas.
                    const SourceIndex& index = source_index(operation.inputs[1]);
                    if (!last_box || *last_box != box || index.replicated()) {
                        last_pieces = index.pieces(box, tile);
                        last_box = box;
                    }
                    PlannedOperand planned{{}, last_pieces};
                    if (planned.windows.empty()) {
                        CODEGEN_TRY(own, local_shard(operation.inputs[1], tile));
                        planned.whole.push_back(own);
                    }
                    ShardTransfers unused;
                    ResidentCopies no_resident;
                    CODEGEN_TRY(operand, read_operand(planned, tile, no_resident, unused, copies, windows));
                    right_operand = std::move(operand);
                } else if (shards[right_source->index()].tile == tile) {
                    right_operand = single_view(local_copy(*right_view));
                } else {
                    auto copy = push_shard(LowShard{LowShardId(0), tile,
                                                    shards[right_source->index()].tensor_type.local_copy(),
                                                    right_view->extents.local_copy(),
                                                    ShardDefinition::ExchangeCopy{*right_source}});
                    if (!copy) return std::unexpected(copy.error());
                    destinations.push_back(*copy);
                    right_operand = single_view(full_view(*copy));
                }

                CODEGEN_TRY(output_view, reuse(cached ? &output_views[position] : nullptr, [&] {
                                return narrow_view(out, {AxisRange{output_rank - 1, column_start, column_end}});
                            }));
                const support::Shared<TileKernel>& kernel = inner_start == 0 ? initialize_kernel : accumulate_kernel;
                std::vector<KernelOperand> inputs;
                inputs.reserve(2);
                inputs.push_back(single_view(std::move(left_view)));
                inputs.push_back(std::move(right_operand));
                pending.emplace_back(tile, KernelRun{operation.source, kernel.local_copy(), std::move(inputs),
                                                     std::move(output_view), shared_requirements.local_copy()});
            }
            // Every copy of the step reads the same window, so the step's phase has one transfer.
            if (!destinations.empty()) {
                ViewTransfers transfers;
                transfers.emplace(std::move(*right_view), std::move(destinations));
                if (auto phase = append_phase(std::move(transfers), tiles); !phase) return phase;
            }
            CODEGEN_CHECK(append_phase(std::move(windows), tiles));
            for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
        }
    }
    return {};
}

// Every output shard's tile runs every step; each step's right block is copied once onto every
// other such tile, in one phase with one transfer.
void count_blocked_gemm(const CanonicalTable& table, const GemmPlan& plan, CountedResidency& resident,
                        SizeCounts& counts) {
    using support::saturating_add;
    using support::saturating_mul;
    if (plan.inner_extent == 0) {
        // One Initialize run per column block and output shard, of three views, without a phase.
        const std::uint64_t runs = saturating_mul(plan.column_extent / plan.output_column_block, plan.output.size());
        counts.runs = saturating_add(counts.runs, runs);
        counts.operands = saturating_add(counts.operands, saturating_mul(runs, 2));
        counts.views = saturating_add(counts.views, saturating_mul(runs, 3));
        return;
    }
    if (plan.windows) {
        // Run by run, as the builder reads: each run's right windows from other tiles are copies
        // unless the region holds them there already.
        const MidValueId right = plan.operation->inputs[1];
        const SourceIndex& index = table.source_index(right);
        const TensorType& right_type = table.type_of(plan.right.front());
        const TensorType& output_type = table.type_of(plan.output.front());
        for (std::uint32_t column_start = 0; column_start < plan.column_extent; column_start += plan.output_column_block) {
            for (std::uint32_t inner_start = 0; inner_start < plan.inner_extent; inner_start += plan.inner_block) {
                if (!step_runs(plan, inner_start)) continue;
                std::set<ShardView> sources;
                std::optional<Box> last_box;
                PlannedOperand operand;
                for (const LowShardId out : plan.output) {
                    const std::uint16_t tile = table.tile_of(out);
                    const Box box = right_box(plan, right_type, output_type, table.extents_of(out), inner_start, column_start);
                    if (!last_box || *last_box != box || index.replicated()) {
                        operand.windows = index.pieces(box, tile);
                        last_box = box;
                    }
                    operand.whole.clear();
                    if (operand.windows.empty()) operand.whole.push_back(LowShardId(right.index() * table.tile_count() + tile));
                    counts.runs = saturating_add(counts.runs, 1);
                    counts.operands = saturating_add(counts.operands, 2);
                    counts.views = saturating_add(counts.views, 2);  // the left view and the output
                    count_operand(table, operand, right, tile, resident, counts, sources);
                }
                counts.views = saturating_add(counts.views, sources.size());  // one source view per transfer
                if (!sources.empty()) counts.phase_entries = saturating_add(counts.phase_entries, table.tile_count());
            }
        }
        return;
    }
    const std::uint64_t steps_per_block = plan.inner_steps();
    const std::uint64_t runs = plan.output.size();
    for (const LowShardId source : plan.right_sources) {
        std::uint64_t receivers = 0;
        for (const LowShardId out : plan.output) receivers += table.tile_of(out) != table.tile_of(source) ? 1 : 0;
        counts.runs = saturating_add(counts.runs, saturating_mul(steps_per_block, runs));
        counts.operands = saturating_add(counts.operands, saturating_mul(steps_per_block, saturating_mul(runs, 2)));
        counts.views = saturating_add(counts.views, saturating_mul(steps_per_block, saturating_mul(runs, 3)));
        if (receivers == 0) continue;
        counts.copies = saturating_add(counts.copies, saturating_mul(steps_per_block, receivers));
        counts.shard_ids = saturating_add(counts.shard_ids, saturating_mul(steps_per_block, receivers));
        counts.views = saturating_add(counts.views, steps_per_block);  // the transfer's source
        counts.phase_entries = saturating_add(counts.phase_entries, saturating_mul(steps_per_block, table.tile_count()));
    }
}


}  // namespace codegen::low
