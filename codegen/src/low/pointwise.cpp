// Pointwise kernels (each tile reads its own shards, and gathers only what a broadcast operand
// lacks there) and conversions (every tile gathers the whole input first).
#include <algorithm>
#include <optional>
#include <utility>

#include "broadcast_window.hpp"
#include "lowering_state.hpp"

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
    return std::nullopt;
}

// A run goes to the list of its tile; a slice without that tile is not the region's.
std::expected<void, LowLoweringError> check_tile(std::span<TileWorkList> tiles, std::uint16_t tile) {
    if (tile >= tiles.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    return {};
}

}  // namespace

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
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    const auto results = value_shards(operation.results[0]);
    if (!results) return std::unexpected(results.error());
    std::vector<std::span<const LowShardId>> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId input : operation.inputs) {
        // Unknown inputs are reported per tile below, as the tile lookup meets them.
        const auto shards_of_input = value_shards(input);
        inputs.push_back(shards_of_input ? *shards_of_input : std::span<const LowShardId>{});
    }
    const bool attention = kernel.is<mid::TileKernelSpec::FlashAttention>();
    // Every tile's run refers to one stored kernel and one stored requirement list.
    const support::Shared<TileKernel> shared_kernel(TileKernel::Planned{kernel});
    const support::Shared<std::optional<OperatorRequirements>> shared_requirements(requirements);

    ShardTransfers transfers;
    std::vector<std::pair<std::uint16_t, KernelRun>> pending;
    pending.reserve(results->size());
    for (const LowShardId result : *results) {
        const std::uint16_t tile = shards[result.index()].tile;
        if (auto ok = check_tile(tiles, tile); !ok) return ok;
        std::vector<KernelOperand> operands;
        operands.reserve(operation.inputs.size());
        for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
            const auto own = local_shard(operation.inputs[position], tile);
            if (!own) return std::unexpected(own.error());
            const Window window = needed_window(shards[result.index()].extents, shards[result.index()].tensor_type->shape,
                                                shards[own->index()].tensor_type->shape, attention, position);
            if (covers(shards[own->index()].extents, window)) {
                operands.push_back(single_view(full_view(*own)));
                continue;
            }
            // The tile lacks part of what the run reads (an input broadcast along an axis that
            // its layout splits): gather every shard holding part of the window, once each.
            KernelOperand operand;
            std::vector<const ShardExtents*> taken;
            for (const LowShardId source : inputs[position]) {
                const ShardExtents& extents = shards[source.index()].extents;
                if (!meets(extents, window)) continue;
                if (std::ranges::any_of(taken, [&](const ShardExtents* seen) { return *seen == extents; })) continue;
                taken.push_back(&extents);
                const auto resident_shard = ensure_resident(source, tile, resident, transfers);
                if (!resident_shard) return std::unexpected(resident_shard.error());
                operand.views.push_back(full_view(*resident_shard));
            }
            operands.push_back(std::move(operand));
        }
        pending.emplace_back(tile, KernelRun{operation.source, shared_kernel.local_copy(), std::move(operands),
                                             full_view(result), shared_requirements.local_copy()});
    }
    if (auto phase = append_phase(std::move(transfers), tiles); !phase) return phase;
    for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
    return {};
}

std::expected<void, LowLoweringError> LoweringState::lower_conversion(const MidOperation& operation,
                                                                      const MidOperationKind& kind,
                                                                      ResidentCopies& resident,
                                                                      std::span<TileWorkList> tiles) {
    if (operation.results.size() != 1) return std::unexpected(LowLoweringError::ResultArity{});
    // The canonical lists never change once made, so the spans stay valid while copies are added.
    const auto results = value_shards(operation.results[0]);
    if (!results) return std::unexpected(results.error());
    std::vector<std::span<const LowShardId>> inputs;
    inputs.reserve(operation.inputs.size());
    for (const MidValueId input : operation.inputs) {
        const auto shards_of_input = value_shards(input);
        if (!shards_of_input) return std::unexpected(shards_of_input.error());
        inputs.push_back(*shards_of_input);
    }
    const std::optional<TileKernel> kernel = conversion_kernel(kind);
    if (!kernel) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    const support::Shared<TileKernel> shared_kernel(*kernel);
    const support::Shared<std::optional<OperatorRequirements>> no_requirements;  // refers to none

    // Each source goes to every result tile but its own.
    ShardTransfers transfers(results->size() - 1);
    std::vector<std::pair<std::uint16_t, KernelRun>> pending;
    pending.reserve(results->size());
    for (const LowShardId result : *results) {
        const std::uint16_t tile = shards[result.index()].tile;
        if (auto ok = check_tile(tiles, tile); !ok) return ok;
        std::vector<KernelOperand> operands;
        operands.reserve(inputs.size());
        for (const std::span<const LowShardId> input : inputs) {
            KernelOperand operand;
            operand.views.reserve(input.size());
            for (const LowShardId source : input) {
                const auto resident_shard = ensure_resident(source, tile, resident, transfers);
                if (!resident_shard) return std::unexpected(resident_shard.error());
                operand.views.push_back(full_view(*resident_shard));
            }
            operands.push_back(std::move(operand));
        }
        pending.emplace_back(tile,
                             KernelRun{operation.source, shared_kernel.local_copy(), std::move(operands),
                                       full_view(result), no_requirements});
    }
    if (auto phase = append_phase(std::move(transfers), tiles); !phase) return phase;
    for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
    return {};
}

}  // namespace codegen::low
