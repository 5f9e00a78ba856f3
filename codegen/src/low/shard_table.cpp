// The shard table: canonical shards of every value, shard lookups and views of shards.
#include <algorithm>
#include <exception>
#include <limits>

#include "lowering_state.hpp"
#include "codegen/low/shard_extents.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/try.hpp"

namespace codegen::low {

namespace {

constexpr std::uint64_t max_shards = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// Reserves the table for the whole lowering. Pages of the reservation that the lowering never
// touches cost address space only. A reservation the machine refuses is not an error of the
// graph: the table then grows as it goes, and the lowering reports its own errors.
void reserve_table(std::vector<LowShard>& shards, std::uint64_t count) {
    try {
        shards.reserve(static_cast<std::size_t>(std::min(count, max_shards)));
    } catch (const std::exception&) {
    }
}

}  // namespace

std::expected<LoweringState, LowLoweringError> LoweringState::create(const MidGraph& graph, LowLoweringConfig config,
                                                                     std::uint64_t expected_shards) {
    LoweringState state;
    state.config = config;
    state.canonical.resize(graph.values.size());
    reserve_table(state.shards, std::max(expected_shards, support::saturating_mul(graph.values.size(), config.tile_count)));

    for (const mid::MidValue& value : graph.values) {
        const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
        if (declared != config.tile_count) {
            return std::unexpected(LowLoweringError::TileCountMismatch{value.id, declared, config.tile_count});
        }
        CODEGEN_TRY(extents, shard_extents(value.tensor_type));
        // Values are numbered by position; a value claiming another position has no place.
        if (value.id.index() >= state.canonical.size()) {
            return std::unexpected(LowLoweringError::UnknownValue{value.id});
        }
        // Every shard of the value, and every copy of one, refers to this one stored type.
        const SharedTensorType type(value.tensor_type);
        std::vector<LowShardId> ids;
        ids.reserve(extents.size());
        for (std::size_t tile = 0; tile < extents.size(); ++tile) {
            auto id = state.push_shard(LowShard{LowShardId(0), static_cast<std::uint16_t>(tile), type.local_copy(),
                                                std::move(extents[tile]), ShardDefinition::Value{value.id}});
            if (!id) return std::unexpected(std::move(id.error()));
            ids.push_back(*id);
        }
        state.canonical[value.id.index()] = std::move(ids);
    }
    return state;
}

std::expected<LowShardId, LowLoweringError> LoweringState::push_shard(LowShard shard) {
    if (shards.size() >= max_shards) return std::unexpected(LowLoweringError::IdOverflow{});
    const LowShardId id(static_cast<std::uint32_t>(shards.size()));
    shard.id = id;
    shards.push_back(std::move(shard));
    return id;
}

std::expected<std::span<const LowShardId>, LowLoweringError> LoweringState::value_shards(MidValueId value) const {
    if (value.index() >= canonical.size() || canonical[value.index()].empty()) {
        return std::unexpected(LowLoweringError::UnknownValue{value});
    }
    return std::span<const LowShardId>(canonical[value.index()]);
}

std::expected<LowShardId, LowLoweringError> LoweringState::local_shard(MidValueId value, std::uint16_t tile) const {
    CODEGEN_TRY(list, value_shards(value));
    // The canonical shard on tile t sits at position t; the search only runs if a caller has
    // rearranged the table by hand.
    if (tile < list.size() && shards[list[tile].index()].tile == tile) return list[tile];
    for (const LowShardId id : list) {
        if (shards[id.index()].tile == tile) return id;
    }
    return std::unexpected(LowLoweringError::UnknownValue{value});
}

ShardView LoweringState::full_view(LowShardId shard) const {
    if (shard.index() >= shards.size()) return ShardView{shard, {}};
    return ShardView{shard, shards[shard.index()].extents.local_copy()};
}

std::expected<ShardView, LowLoweringError> LoweringState::narrow_view(LowShardId shard,
                                                                      support::ListView<AxisRange> ranges) const {
    ShardView view = full_view(shard);
    support::SmallVector<ShardExtent, 4> narrowed(std::span<const ShardExtent>(view.extents));
    for (const AxisRange& range : ranges) {
        if (range.axis >= narrowed.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        ShardExtent& extent = narrowed[range.axis];
        if (!(extent.start <= range.start && range.end <= extent.physical_end && range.start < range.end)) {
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        }
        extent.start = range.start;
        extent.physical_end = range.end;
        extent.logical_end = std::max(std::min(range.end, extent.logical_end), range.start);
    }
    view.extents = ShardExtents(narrowed);
    return view;
}

}  // namespace codegen::low
