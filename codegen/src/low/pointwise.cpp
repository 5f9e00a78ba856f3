// Pointwise kernels (each tile reads its own shards, and gathers only what a broadcast operand
// lacks there) and conversions (every tile gathers the whole input first).
#include <algorithm>
#include <optional>
#include <utility>

#include "codegen/low/lowering_state.hpp"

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

// The positions [lo, hi) of each axis of an input that one run reads.
struct Window {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool empty = false;
};

// What the run writing `result` reads of the input at `position` whose shard on the run's tile
// is `own`: the result's real elements, with every broadcast axis (input extent 1 under a longer
// result axis) narrowed to [0, 1) and the result's extra leading axes dropped. Attention reads the
// whole key and value and every column of its query rows, so those axes are needed whole.
Window needed_window(const LowShard& result, const LowShard& own, bool attention, std::size_t position) {
    const auto& result_shape = result.tensor_type.shape.dimensions;
    const auto& input_shape = own.tensor_type.shape.dimensions;
    const std::size_t rank = input_shape.size();
    const std::size_t offset = result_shape.size() >= rank ? result_shape.size() - rank : 0;
    Window window;
    window.ranges.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t extent = input_shape[axis];
        const std::size_t result_axis = axis + offset;
        const bool whole = attention && (axis + 2 >= rank) && (position != 0 || axis + 1 == rank);
        std::uint32_t lo = 0;
        std::uint32_t hi = extent;
        if (!whole && result_axis < result.extents.size()) {
            const ShardExtent& covered = result.extents[result_axis];
            if (covered.start >= covered.logical_end) window.empty = true;
            if (extent != 1 || result_shape[result_axis] == 1) {
                lo = covered.start;
                hi = std::min(covered.logical_end, extent);
            } else {
                hi = 1;
            }
        }
        if (lo >= hi) window.empty = true;
        window.ranges.emplace_back(lo, hi);
    }
    return window;
}

// Whether a shard holds every real element of the window; an empty window needs nothing.
bool covers(const ShardExtents& extents, const Window& window) {
    if (window.empty) return true;
    if (extents.size() != window.ranges.size()) return false;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        if (extents[axis].start > window.ranges[axis].first ||
            extents[axis].logical_end < window.ranges[axis].second) {
            return false;
        }
    }
    return true;
}

// Whether a shard holds any real element of the window.
bool meets(const ShardExtents& extents, const Window& window) {
    if (window.empty || extents.size() != window.ranges.size()) return false;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        const std::uint32_t lo = std::max(extents[axis].start, window.ranges[axis].first);
        const std::uint32_t hi = std::min(extents[axis].logical_end, window.ranges[axis].second);
        if (lo >= hi) return false;
    }
    return true;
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
            const Window window = needed_window(shards[result.index()], shards[own->index()], attention, position);
            if (covers(shards[own->index()].extents, window)) {
                operands.push_back(KernelOperand{{full_view(*own)}});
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
        pending.emplace_back(tile, KernelRun{operation.source, TileKernel::Planned{kernel}, std::move(operands),
                                             full_view(result), requirements});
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
                             KernelRun{operation.source, *kernel, std::move(operands), full_view(result), std::nullopt});
    }
    if (auto phase = append_phase(std::move(transfers), tiles); !phase) return phase;
    for (auto& [tile, run] : pending) tiles[tile].work.emplace_back(TileWork::Kernel{std::move(run)});
    return {};
}

}  // namespace codegen::low
