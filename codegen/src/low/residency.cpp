// Whole-shard copies kept once per region, and transfers grouped into exchange phases.
#include <algorithm>
#include <limits>

#include "codegen/low/lowering_state.hpp"

namespace codegen::low {

std::optional<LowShardId> ResidentCopies::find(LowShardId source, std::uint16_t tile) const {
    if (source.index() >= row_of_.size()) return std::nullopt;
    const std::uint32_t row = row_of_[source.index()];
    if (row == 0) return std::nullopt;
    const std::vector<std::uint32_t>& slots = rows_[row - 1];
    if (tile >= slots.size() || slots[tile] == 0) return std::nullopt;
    return LowShardId(slots[tile]);
}

void ResidentCopies::insert(LowShardId source, std::uint16_t tile, LowShardId copy) {
    if (source.index() >= row_of_.size()) row_of_.resize(std::size_t{source.index()} + 1, 0);
    std::uint32_t& row = row_of_[source.index()];
    if (row == 0) {
        rows_.emplace_back(std::max<std::size_t>(width_, std::size_t{tile} + 1), 0);
        row_source_.push_back(source.index());
        row = static_cast<std::uint32_t>(rows_.size());
    }
    std::vector<std::uint32_t>& slots = rows_[row - 1];
    if (tile >= slots.size()) slots.resize(std::size_t{tile} + 1, 0);
    if (slots[tile] == 0) ++size_;
    slots[tile] = copy.index();
}

std::map<ResidentKey, LowShardId> ResidentCopies::entries() const {
    std::map<ResidentKey, LowShardId> result;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        for (std::size_t tile = 0; tile < rows_[row].size(); ++tile) {
            if (rows_[row][tile] != 0) {
                result.emplace(ResidentKey{LowShardId(row_source_[row]), static_cast<std::uint16_t>(tile)},
                               LowShardId(rows_[row][tile]));
            }
        }
    }
    return result;
}

void ShardTransfers::add(LowShardId source, LowShardId copy) {
    const std::uint32_t id = source.index();
    if (slot_.empty()) {
        base_ = id;
    } else if (id < base_) {
        // Widen downwards at least by the current width, so that repeated widening stays linear.
        const std::uint32_t grow = std::max<std::uint32_t>(base_ - id, static_cast<std::uint32_t>(
                                                                             std::min<std::size_t>(slot_.size(), base_)));
        slot_.insert(slot_.begin(), grow, 0);
        base_ -= grow;
    }
    const std::size_t at = std::size_t{id} - base_;
    if (at >= slot_.size()) slot_.resize(at + 1, 0);
    if (slot_[at] == 0) {
        sources_.push_back(source);
        lists_.emplace_back().reserve(copies_per_source_);
        slot_[at] = static_cast<std::uint32_t>(lists_.size());
    }
    lists_[slot_[at] - 1].push_back(copy);
}

std::vector<std::pair<LowShardId, std::vector<LowShardId>>> ShardTransfers::take_in_source_order() {
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> result;
    result.reserve(sources_.size());
    for (const std::uint32_t slot : slot_) {
        if (slot != 0) result.emplace_back(sources_[slot - 1], std::move(lists_[slot - 1]));
    }
    *this = ShardTransfers(copies_per_source_);
    return result;
}

std::map<LowShardId, std::vector<LowShardId>> ShardTransfers::entries() const {
    std::map<LowShardId, std::vector<LowShardId>> result;
    for (std::size_t i = 0; i < sources_.size(); ++i) result.emplace(sources_[i], lists_[i]);
    return result;
}

std::expected<LowShardId, LowLoweringError> LoweringState::ensure_resident(LowShardId source, std::uint16_t tile,
                                                                           ResidentCopies& resident,
                                                                           ShardTransfers& transfers) {
    if (source.index() >= shards.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (shards[source.index()].tile == tile) return source;
    if (const auto copy = resident.find(source, tile)) return *copy;
    const LowShard& original = shards[source.index()];
    auto copy = push_shard(
        LowShard{LowShardId(0), tile, original.tensor_type, original.extents, ShardDefinition::ExchangeCopy{source}});
    if (!copy) return std::unexpected(std::move(copy.error()));
    resident.insert(source, tile, *copy);
    transfers.add(source, *copy);
    return *copy;
}

namespace {

std::expected<ExchangePhaseId, LowLoweringError> next_phase_id(const std::vector<ExchangePhase>& phases) {
    if (phases.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(LowLoweringError::IdOverflow{});
    }
    return ExchangePhaseId(static_cast<std::uint32_t>(phases.size()));
}

void announce(ExchangePhaseId id, std::span<TileWorkList> tiles) {
    for (TileWorkList& list : tiles) list.work.emplace_back(TileWork::Exchange{id});
}

}  // namespace

std::expected<void, LowLoweringError> LoweringState::append_phase(ViewTransfers transfers,
                                                                  std::span<TileWorkList> tiles) {
    if (transfers.empty()) return {};
    const auto id = next_phase_id(phases);
    if (!id) return std::unexpected(id.error());
    ExchangePhase phase{*id, {}};
    phase.transfers.reserve(transfers.size());
    while (!transfers.empty()) {
        auto node = transfers.extract(transfers.begin());
        phase.transfers.push_back(LogicalExchange{std::move(node.key()), std::move(node.mapped())});
    }
    phases.push_back(std::move(phase));
    announce(*id, tiles);
    return {};
}

std::expected<void, LowLoweringError> LoweringState::append_phase(ShardTransfers transfers,
                                                                  std::span<TileWorkList> tiles) {
    if (transfers.empty()) return {};
    const auto id = next_phase_id(phases);
    if (!id) return std::unexpected(id.error());
    ExchangePhase phase{*id, {}};
    for (auto& [source, destinations] : transfers.take_in_source_order()) {
        phase.transfers.push_back(LogicalExchange{full_view(source), std::move(destinations)});
    }
    phases.push_back(std::move(phase));
    announce(*id, tiles);
    return {};
}

}  // namespace codegen::low
