// The size of a lowering, counted from the plans of its steps before any shard is made.
#include "codegen/low/program_size.hpp"

#include "lowering_state.hpp"
#include "codegen/low/shard_extents.hpp"
#include "codegen/support/saturating.hpp"

namespace codegen::low {

using support::saturating_add;
using support::saturating_mul;

CanonicalTable::CanonicalTable(const MidGraph& graph, std::uint16_t tiles)
    : graph_(graph), tiles_(tiles), ids_(graph.values.size()), extents_(graph.values.size()) {
    // What LoweringState::create checks of every value, short of splitting it.
    usable_ = tiles != 0;
    for (std::size_t position = 0; usable_ && position < graph.values.size(); ++position) {
        const mid::MidValue& value = graph.values[position];
        usable_ = value.id.index() == position && value.tensor_type.format.layout.tiling.tile_count == tiles &&
                  value.tensor_type.format.layout.padded_shape(value.tensor_type.shape).has_value();
    }
}

std::expected<std::span<const LowShardId>, LowLoweringError> CanonicalTable::value_shards(MidValueId value) const {
    if (value.index() >= ids_.size()) return std::unexpected(LowLoweringError::UnknownValue{value});
    std::vector<LowShardId>& ids = ids_[value.index()];
    if (ids.empty()) {
        ids.reserve(tiles_);
        for (std::uint32_t tile = 0; tile < tiles_; ++tile) ids.emplace_back(value.index() * tiles_ + tile);
    }
    return std::span<const LowShardId>(ids);
}

std::expected<LowShardId, LowLoweringError> CanonicalTable::local_shard(MidValueId value, std::uint16_t tile) const {
    if (value.index() >= ids_.size() || tile >= tiles_) return std::unexpected(LowLoweringError::UnknownValue{value});
    return LowShardId(value.index() * tiles_ + tile);
}

const ShardExtents& CanonicalTable::extents_of(LowShardId shard) const {
    std::vector<ShardExtents>& extents = extents_[shard.index() / tiles_];
    if (extents.empty()) {
        // A usable table splits every value; a failure leaves the value without extents.
        auto split = shard_extents(graph_.values[shard.index() / tiles_].tensor_type);
        extents = split ? std::move(*split) : std::vector<ShardExtents>(tiles_);
    }
    return extents[tile_of(shard)];
}

const TensorType& CanonicalTable::type_of(LowShardId shard) const {
    return graph_.values[shard.index() / tiles_].tensor_type;
}

namespace {

// The stored extents of every canonical shard: one list per value and tile, with its count
// header. Copies and views of whole shards share them; narrowed views store their own, which
// are not counted.
std::uint64_t canonical_extent_bytes(const mid::MidGraph& graph, std::uint16_t tiles) {
    std::uint64_t bytes = 0;
    for (const mid::MidValue& value : graph.values) {
        const std::uint64_t rank = value.tensor_type.shape.rank();
        if (rank != 0) bytes = saturating_add(bytes, saturating_mul(tiles, saturating_add(16, saturating_mul(rank, sizeof(ShardExtent)))));
    }
    return bytes;
}

}  // namespace

const SourceIndex& CanonicalTable::source_index(MidValueId value) const {
    return cached_source_index(*this, value, indexes_);
}

ProgramSize predict_program_size(const mid::MidGraph& graph, std::uint16_t tiles) {
    return predict_program_size(graph, LowLoweringConfig{tiles});
}

ProgramSize predict_program_size(const mid::MidGraph& graph, const LowLoweringConfig& config) {
    const std::uint16_t tiles = config.tile_count;
    SizeCounts counts;
    CanonicalTable table(graph, tiles);
    table.set_exchange(config.exchange);
    // A graph lowering refuses at its values makes nothing beyond them.
    if (table.usable()) (void)count_region(table, graph.operations, counts);
    ProgramSize size;
    size.shards = saturating_add(saturating_mul(graph.values.size(), tiles), counts.copies);
    size.views = counts.views;
    std::uint64_t bytes = saturating_mul(size.shards, sizeof(LowShard));
    bytes = saturating_add(bytes, canonical_extent_bytes(graph, tiles));
    bytes = saturating_add(bytes, saturating_mul(size.views, sizeof(ShardView)));
    bytes = saturating_add(bytes, saturating_mul(saturating_add(counts.runs, counts.phase_entries), sizeof(TileWork)));
    bytes = saturating_add(bytes, saturating_mul(counts.repeat_entries, saturating_add(sizeof(TileWork), sizeof(TileWorkList))));
    bytes = saturating_add(bytes, saturating_mul(counts.operands, sizeof(KernelOperand)));
    bytes = saturating_add(bytes, saturating_mul(counts.shard_ids, sizeof(LowShardId)));
    size.bytes = bytes;
    return size;
}

}  // namespace codegen::low
