// Pointwise kernels: each tile reads its own shards, and gathers only what a broadcast operand
// lacks there. The plan, the builder and the prediction's count of one pointwise operator.
#include <algorithm>
#include <utility>

#include "broadcast_window.hpp"
#include "lowering_state.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/try.hpp"

namespace codegen::low {

// One run per canonical shard of the result, on that shard's tile. For each input, the run reads
// either the tile's own shard whole, when it covers the window the run needs, or the pieces or
// shards that together hold that window.
template <class Table>
std::expected<PointwisePlan, LowLoweringError> plan_pointwise(const Table& table, const MidOperation& operation,
                                                              const TileKernelSpec& kernel,
                                                              const OperatorRequirements& requirements) {
    // A pointwise kernel writes exactly one result; zero or several results are rejected before
    // any shard lookup.
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    CODEGEN_TRY(results, table.value_shards(operation.results[0]));
    std::vector<std::span<const LowShardId>> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId input : operation.inputs) {
        // Unknown inputs are reported per tile below, as the tile lookup meets them.
        const auto shards_of_input = table.value_shards(input);
        // An empty span keeps positions aligned with the operation's inputs. The failure surfaces
        // later through local_shard.
        inputs.push_back(shards_of_input ? *shards_of_input : std::span<const LowShardId>{});
    }
    // The plan keeps pointers to the kernel and requirements, which must outlive both it and its
    // build.
    PointwisePlan plan{operation.source, &kernel, &requirements, operation.inputs, {}};
    plan.runs.reserve(results.size());
    for (const LowShardId result : results) {
        const std::uint16_t tile = table.tile_of(result);
        PointwiseRun run{result, {}};
        run.operands.reserve(operation.inputs.size());
        for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
            // An unknown input fails here, at the first tile that looks it up.
            CODEGEN_TRY(own, table.local_shard(operation.inputs[position], tile));
            const Window window = needed_window(table.extents_of(result), table.type_of(result).shape,
                                                table.type_of(own).shape, kernel, position);
            // This is the common case: the tile's own shard holds everything the run reads, so no
            // transfer is needed.
            if (covers(table.extents_of(own), window)) {
                run.operands.push_back(PlannedOperand{{own}, {}});
                continue;
            }
            if (table.exchange() == ExchangeMode::Windows) {
                Box box;
                // The window's per-axis [lo, hi) ranges become a box for the source index, which
                // splits it into pieces by source shard.
                for (const auto& [lo, hi] : window.ranges) {
                    box.lo.push_back(lo);
                    box.hi.push_back(hi);
                }
                PlannedOperand operand{{}, table.source_index(operation.inputs[position]).pieces(box, tile)};
                // When the index finds no pieces for the box, the run falls back to reading its
                // own shard whole.
                if (operand.windows.empty()) operand.whole.push_back(own);
                run.operands.push_back(std::move(operand));
                continue;
            }
            // The tile lacks part of what the run reads (an input broadcast along an axis that
            // its layout splits): every shard holding part of the window, once each.
            std::vector<LowShardId> sources;
            std::vector<const ShardExtents*> taken;
            for (const LowShardId source : inputs[position]) {
                const ShardExtents& extents = table.extents_of(source);
                // Shards that hold none of the window are skipped.
                if (!meets(extents, window)) continue;
                // Replicas with identical extents are taken once, and the first in tile order
                // wins. For example, an input replicated on tiles 0 and 2 with equal extents
                // contributes only tile 0's shard.
                if (std::ranges::any_of(taken, [&](const ShardExtents* seen) { return *seen == extents; })) continue;
                taken.push_back(&extents);
                sources.push_back(source);
            }
            run.operands.push_back(PlannedOperand{std::move(sources), {}});
        }
        plan.runs.push_back(std::move(run));
    }
    return plan;
}

template std::expected<PointwisePlan, LowLoweringError> plan_pointwise(const LoweringState&, const MidOperation&,
                                                                       const TileKernelSpec&,
                                                                       const OperatorRequirements&);
template std::expected<PointwisePlan, LowLoweringError> plan_pointwise(const CanonicalTable&, const MidOperation&,
                                                                       const TileKernelSpec&,
                                                                       const OperatorRequirements&);

std::expected<void, LowLoweringError> LoweringState::lower_pointwise(const MidOperation& operation,
                                                                     const TileKernelSpec& kernel,
                                                                     const OperatorRequirements& requirements,
                                                                     std::span<TileWorkList> tiles) {
    ResidentCopies resident(config.tile_count);
    return lower_pointwise(operation, kernel, requirements, resident, tiles);
}

std::expected<void, LowLoweringError> LoweringState::lower_pointwise(const MidOperation& operation,
                                                                     const TileKernelSpec& kernel,
                                                                     const OperatorRequirements& requirements,
                                                                     ResidentCopies& resident,
                                                                     std::span<TileWorkList> tiles) {
    CODEGEN_TRY(plan, plan_pointwise(*this, operation, kernel, requirements));
    // A fresh window map per call means window copies are not shared with other direct calls.
    WindowCopies copies;
    return build_pointwise(plan, resident, copies, tiles);
}

std::expected<void, LowLoweringError> LoweringState::build_pointwise(const PointwisePlan& plan,
                                                                     ResidentCopies& resident, WindowCopies& copies,
                                                                     std::span<TileWorkList> tiles) {
    // Every tile's run refers to one stored kernel and one stored requirement list.
    const support::Shared<TileKernel> shared_kernel(TileKernel::Planned{*plan.kernel});
    const support::Shared<std::optional<OperatorRequirements>> shared_requirements(*plan.requirements);

    ShardTransfers transfers;
    ViewTransfers windows;
    // Runs are held back until every tile's operands are read, so the phase carrying their copies
    // can be appended before any run.
    std::vector<std::pair<std::uint16_t, KernelRun>> pending;
    pending.reserve(plan.runs.size());
    for (const PointwiseRun& planned : plan.runs) {
        const std::uint16_t tile = shards[planned.result.index()].tile;
        // The tile is checked before it indexes the lists, so a result shard outside this region's
        // tiles is an error instead of an out-of-range access.
        if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        std::vector<KernelOperand> operands;
        operands.reserve(planned.operands.size());
        for (const PlannedOperand& read : planned.operands) {
            // Reading an operand may record copies in the residency and window maps and add
            // transfers for the phase.
            CODEGEN_TRY(operand, read_operand(read, tile, resident, transfers, copies, windows));
            operands.push_back(std::move(operand));
        }
        pending.emplace_back(tile, KernelRun{plan.source, shared_kernel.local_copy(), std::move(operands),
                                             full_view(planned.result), shared_requirements.local_copy()});
    }
    CODEGEN_CHECK(append_phase(std::move(transfers), std::move(windows), tiles));
    for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
    return {};
}

// Follows the plan read by read, as the builder does: a read from another tile is a copy unless
// the region holds one there already.
void count_pointwise(const CanonicalTable& table, const PointwisePlan& plan, CountedResidency& resident, SizeCounts& counts) {
    using support::saturating_add;
    // A set, so that a source view fetched onto several tiles counts once, matching one transfer
    // per source view in the phase.
    std::set<ShardView> sources;
    for (const PointwiseRun& run : plan.runs) {
        const std::uint16_t tile = table.tile_of(run.result);
        counts.runs = saturating_add(counts.runs, 1);
        counts.views = saturating_add(counts.views, 1);  // the output
        counts.operands = saturating_add(counts.operands, run.operands.size());
        for (std::size_t position = 0; position < run.operands.size(); ++position) {
            count_operand(table, run.operands[position], plan.input_values[position], tile, resident, counts, sources);
        }
    }
    // Each distinct source view becomes one transfer of the phase, and each transfer reads its
    // source through one view.
    counts.views = saturating_add(counts.views, sources.size());  // one source view per transfer
    // Any transfer makes a phase, and a phase adds an Exchange entry to every tile's list.
    if (!sources.empty()) counts.phase_entries = saturating_add(counts.phase_entries, table.tile_count());
}

void count_operand(const CanonicalTable& table, const PlannedOperand& operand, MidValueId value, std::uint16_t tile,
                   CountedResidency& resident, SizeCounts& counts, std::set<ShardView>& sources) {
    using support::saturating_add;
    for (const LowShardId source : operand.whole) {
        counts.views = saturating_add(counts.views, 1);
        // A shard already on the tile, or already fetched there in this region, costs a view but
        // no copy.
        if (table.tile_of(source) == tile || resident.holds(value, source, tile)) continue;
        resident.fetched.emplace(source, tile);
        ++resident.fetched_per_source[source];
        sources.insert(ShardView{source, table.extents_of(source)});
        counts.copies = saturating_add(counts.copies, 1);
        counts.shard_ids = saturating_add(counts.shard_ids, 1);
    }
    for (const Piece& piece : operand.windows) {
        counts.views = saturating_add(counts.views, 1);
        // A piece lying on the reading tile is read in place and needs no copy.
        if (table.tile_of(piece.source) == tile) continue;
        ShardView key{piece.source, piece.window};
        WindowCopies::Row& row = resident.windows.row(key);
        if (WindowCopies::find(row, tile)) continue;
        // The tile is recorded in the row, so a later read of the same window onto this tile
        // counts no second copy.
        WindowCopies::insert(row, tile, LowShardId(1));
        sources.insert(std::move(key));
        counts.copies = saturating_add(counts.copies, 1);
        counts.shard_ids = saturating_add(counts.shard_ids, 1);
    }
}

}  // namespace codegen::low
