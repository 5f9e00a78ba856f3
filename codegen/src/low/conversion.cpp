// Conversions: every tile gathers the whole input first, then converts into its own shard. The
// plan, the builder and the prediction's count of one conversion.
#include <optional>
#include <utility>

#include "lowering_state.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/try.hpp"

namespace codegen::low {

namespace {

// The conversion kernel of a CastPrecision or Rearrange kind, recording what the operation
// converts from and to.
std::optional<TileKernel> conversion_kernel(const MidOperationKind& kind) {
    if (const auto* cast = kind.get_if<MidOperationKind::CastPrecision>()) {
        return TileKernel(TileKernel::Cast{cast->from, cast->to});
    }
    if (const auto* rearrange = kind.get_if<MidOperationKind::Rearrange>()) {
        return TileKernel(TileKernel::Rearrange{rearrange->from, rearrange->to});
    }
    // Any other kind has no conversion kernel, and plan_conversion reports that as
    // InvalidOperatorPlan.
    return std::nullopt;
}

}  // namespace

// The template runs over either table type, so lowering (LoweringState) and size prediction
// (CanonicalTable) derive the same plan; if the shard list of the result or of any input cannot be
// found, planning ends with that lookup's error.
template <class Table>
std::expected<ConversionPlan, LowLoweringError> plan_conversion(const Table& table, const MidOperation& operation,
                                                                const MidOperationKind& kind) {
    // Only a single result is planned; zero or several results give a ResultArity error.
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    // The canonical lists never change once made, so the spans stay valid while copies are added.
    CODEGEN_TRY(results, table.value_shards(operation.results[0]));
    // The Cast kernel only holds the place until conversion_kernel's result replaces it below;
    // windowed stays empty unless the exchange mode is Windows, and both the builder and the
    // counter branch on that emptiness.
    ConversionPlan plan{operation.source, results, operation.inputs, {}, TileKernel(TileKernel::Cast{}), {}};
    plan.inputs.reserve(operation.inputs.size());
    for (const MidValueId input : operation.inputs) {
        CODEGEN_TRY(shards, table.value_shards(input));
        plan.inputs.push_back(shards);
    }
    std::optional<TileKernel> kernel = conversion_kernel(kind);
    if (!kernel) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    plan.kernel = std::move(*kernel);
    // In Windows mode each result gets one operand list in input order, so plan.windowed[position]
    // lines up with results[position] and its entries line up with operation.inputs.
    if (table.exchange() == ExchangeMode::Windows) {
        // A conversion keeps every element where it is in the tensor: a run needs of each input
        // exactly the real elements of its result shard.
        plan.windowed.reserve(results.size());
        for (const LowShardId result : results) {
            const std::uint16_t tile = table.tile_of(result);
            const Box box = real_box(table.extents_of(result));
            std::vector<PlannedOperand> operands;
            operands.reserve(operation.inputs.size());
            for (const MidValueId input : operation.inputs) {
                // The operand's windows are the source index's pieces of this input for the
                // result's real box on this tile; when there are none, the operand reads the
                // tile's own local shard of the input whole, and if the tile has no such shard,
                // planning fails.
                PlannedOperand operand{{}, table.source_index(input).pieces(box, tile)};
                if (operand.windows.empty()) {
                    CODEGEN_TRY(own, table.local_shard(input, tile));
                    operand.whole.push_back(own);
                }
                operands.push_back(std::move(operand));
            }
            plan.windowed.push_back(std::move(operands));
        }
    }
    return plan;
}

// The template is defined only in this file, so each table type used elsewhere needs its
// instantiation here.
template std::expected<ConversionPlan, LowLoweringError> plan_conversion(const LoweringState&, const MidOperation&,
                                                                         const MidOperationKind&);
template std::expected<ConversionPlan, LowLoweringError> plan_conversion(const CanonicalTable&, const MidOperation&,
                                                                         const MidOperationKind&);

std::expected<void, LowLoweringError> LoweringState::lower_conversion(const MidOperation& operation,
                                                                      const MidOperationKind& kind,
                                                                      ResidentCopies& resident,
                                                                      std::span<TileWorkList> tiles) {
    CODEGEN_TRY(plan, plan_conversion(*this, operation, kind));
    // Each call starts a fresh WindowCopies, so window copies recorded while building this
    // conversion stay local to it.
    WindowCopies copies;
    return build_conversion(plan, resident, copies, tiles);
}

std::expected<void, LowLoweringError> LoweringState::build_conversion(const ConversionPlan& plan,
                                                                      ResidentCopies& resident, WindowCopies& copies,
                                                                      std::span<TileWorkList> tiles) {
    // Every run takes a local_copy of this one shared kernel.
    const support::Shared<TileKernel> shared_kernel(plan.kernel);
    const support::Shared<std::optional<OperatorRequirements>> no_requirements;  // refers to none
    // In the windowed branch each operand reads what plan_conversion chose, either the needed
    // pieces or the tile's own shard, not every shard of every input.
    if (!plan.windowed.empty()) {
        ShardTransfers whole;
        ViewTransfers windows;
        // Runs wait in pending until append_phase has added the phase that holds this conversion's
        // transfers, so on each tile a kernel comes after the exchange that brings its operands.
        std::vector<std::pair<std::uint16_t, KernelRun>> pending;
        pending.reserve(plan.results.size());
        for (std::size_t position = 0; position < plan.results.size(); ++position) {
            const LowShardId result = plan.results[position];
            const std::uint16_t tile = shards[result.index()].tile;
            // A result on a tile with no work list makes the plan invalid.
            if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
            std::vector<KernelOperand> operands;
            operands.reserve(plan.windowed[position].size());
            for (const PlannedOperand& planned : plan.windowed[position]) {
                // read_operand is given resident and the whole, copies and windows collections
                // that feed the phase below; any error it returns ends the build.
                CODEGEN_TRY(operand, read_operand(planned, tile, resident, whole, copies, windows));
                operands.push_back(std::move(operand));
            }
            pending.emplace_back(tile, KernelRun{plan.source, shared_kernel.local_copy(), std::move(operands),
                                                 full_view(result), no_requirements});
        }
        CODEGEN_CHECK(append_phase(std::move(whole), std::move(windows), tiles));
        for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
        return {};
    }

    // Each source goes to every result tile but its own.
    ShardTransfers transfers(plan.results.size() - 1);
    std::vector<std::pair<std::uint16_t, KernelRun>> pending;
    pending.reserve(plan.results.size());
    for (const LowShardId result : plan.results) {
        const std::uint16_t tile = shards[result.index()].tile;
        if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        std::vector<KernelOperand> operands;
        operands.reserve(plan.inputs.size());
        for (const std::span<const LowShardId> input : plan.inputs) {
            KernelOperand operand;
            operand.views.reserve(input.size());
            for (const LowShardId source : input) {
                // Each shard of each input goes through ensure_resident for this tile with the
                // shared transfers, and the operand views the shard it returns, so every tile
                // reads the whole input before converting.
                const auto resident_shard = ensure_resident(source, tile, resident, transfers);
                if (!resident_shard) return std::unexpected(resident_shard.error());
                operand.views.push_back(full_view(*resident_shard));
            }
            operands.push_back(std::move(operand));
        }
        pending.emplace_back(tile,
                             KernelRun{plan.source, shared_kernel.local_copy(), std::move(operands),
                                       full_view(result), no_requirements});
    }
    // As in the windowed branch, the transfers form one phase appended before any run, so each run
    // follows the gather it reads.
    CODEGEN_CHECK(append_phase(std::move(transfers), tiles));
    for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
    return {};
}

// The builder walks results by sources; counting copy by copy would cost the prediction as much,
// so a gather is counted per source: every result tile but the source's own receives a copy,
// unless the region already holds one there. Results are one canonical shard per tile.
void count_conversion(const CanonicalTable& table, const ConversionPlan& plan, CountedResidency& resident,
                      SizeCounts& counts) {
    using support::saturating_add;
    using support::saturating_mul;
    // Each result shard is one run, so 4 results give runs = 4.
    const std::uint64_t runs = plan.results.size();
    // Windowed counting mirrors build_conversion's windowed branch: for each result it counts one
    // run, one output view and one operand per input, and count_operand adds each operand's reads
    // and its transfer sources to the set.
    if (!plan.windowed.empty()) {
        std::set<ShardView> sources;
        for (std::size_t position = 0; position < plan.results.size(); ++position) {
            const std::uint16_t tile = table.tile_of(plan.results[position]);
            counts.runs = saturating_add(counts.runs, 1);
            counts.views = saturating_add(counts.views, 1);  // the output
            counts.operands = saturating_add(counts.operands, plan.windowed[position].size());
            for (std::size_t input = 0; input < plan.windowed[position].size(); ++input) {
                count_operand(table, plan.windowed[position][input], plan.input_values[input], tile, resident, counts,
                              sources);
            }
        }
        counts.views = saturating_add(counts.views, sources.size());  // one source view per transfer
        // A phase is counted only when some transfer exists, at one entry per tile.
        if (!sources.empty()) counts.phase_entries = saturating_add(counts.phase_entries, table.tile_count());
        return;
    }
    std::uint64_t read = 0;
    bool copied = false;
    for (std::size_t position = 0; position < plan.inputs.size(); ++position) {
        const std::span<const LowShardId> input = plan.inputs[position];
        read = saturating_add(read, input.size());
        // An input value the region has already gathered still adds its reads but no copies,
        // because its copies were counted with the first gather.
        if (!resident.gathered.insert(plan.input_values[position]).second) continue;
        for (const LowShardId source : input) {
            const std::uint16_t own = table.tile_of(source);
            // Results are indexed by tile, so the source's own tile runs the conversion when
            // results[own] sits on tile own, and that tile then needs no copy.
            const bool runs_there = own < plan.results.size() && table.tile_of(plan.results[own]) == own;
            const std::uint64_t receivers = runs - (runs_there ? 1 : 0);
            const auto fetched = resident.fetched_per_source.find(source);
            // Copies of this source fetched earlier are subtracted: with 4 runs, the source's own
            // tile among them and 1 copy already held, receivers is 3 and 2 new copies are
            // counted.
            const std::uint64_t held = fetched == resident.fetched_per_source.end() ? 0 : fetched->second;
            if (receivers <= held) continue;
            copied = true;
            counts.copies = saturating_add(counts.copies, receivers - held);
            // Each counted copy names one destination shard id.
            counts.shard_ids = saturating_add(counts.shard_ids, receivers - held);
            counts.views = saturating_add(counts.views, 1);  // the transfer's source
        }
    }
    // The gather forms a phase, counted once per tile, only when at least one copy was counted.
    if (copied) counts.phase_entries = saturating_add(counts.phase_entries, table.tile_count());
    counts.runs = saturating_add(counts.runs, runs);
    counts.operands = saturating_add(counts.operands, saturating_mul(runs, plan.inputs.size()));
    // Each run has one view per input shard it reads plus its output view: 4 runs reading inputs
    // of 4 shards in all count 4 × 5 = 20 views.
    counts.views = saturating_add(counts.views, saturating_mul(runs, saturating_add(read, 1)));
}


}  // namespace codegen::low
