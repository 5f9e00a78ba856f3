// Whole-shard copies kept once per region, and transfers grouped into exchange phases.
#include <algorithm>
#include <limits>

#include "codegen/low/lowering_state.hpp"

namespace codegen::low {

namespace {

struct Located {
    std::size_t position = 0;
    bool found = false;
};

// Where `key` stands in the ascending `keys`, or where it would be inserted. The cursor (the
// position last used) and the place after it are tried before a binary search.
Located locate(const std::vector<LowShardId>& keys, std::size_t cursor, LowShardId key) {
    const std::size_t next = cursor + 1;
    if (next < keys.size() && keys[next] == key) return {next, true};
    if (cursor < keys.size()) {
        if (keys[cursor] == key) return {cursor, true};
        if (keys[cursor] < key && (next == keys.size() || key < keys[next])) return {next, false};
    }
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    return {static_cast<std::size_t>(at - keys.begin()), at != keys.end() && *at == key};
}

}  // namespace

std::optional<LowShardId> ResidentCopies::find(LowShardId source, std::uint16_t tile) {
    const Located row = locate(sources_, cursor_, source);
    if (!row.found) return std::nullopt;
    cursor_ = row.position;
    const std::vector<std::uint32_t>& slots = rows_[row.position];
    if (tile >= slots.size() || slots[tile] == 0) return std::nullopt;
    return LowShardId(slots[tile]);
}

void ResidentCopies::insert(LowShardId source, std::uint16_t tile, LowShardId copy) {
    const Located row = locate(sources_, cursor_, source);
    const auto at = static_cast<std::ptrdiff_t>(row.position);
    if (!row.found) {
        sources_.insert(sources_.begin() + at, source);
        rows_.emplace(rows_.begin() + at, std::max<std::size_t>(width_, std::size_t{tile} + 1), 0);
    }
    cursor_ = row.position;
    std::vector<std::uint32_t>& slots = rows_[row.position];
    if (tile >= slots.size()) slots.resize(std::size_t{tile} + 1, 0);
    if (slots[tile] == 0) ++size_;
    slots[tile] = copy.index();
}

std::map<ResidentKey, LowShardId> ResidentCopies::entries() const {
    std::map<ResidentKey, LowShardId> result;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        for (std::size_t tile = 0; tile < rows_[row].size(); ++tile) {
            if (rows_[row][tile] != 0) {
                result.emplace(ResidentKey{sources_[row], static_cast<std::uint16_t>(tile)},
                               LowShardId(rows_[row][tile]));
            }
        }
    }
    return result;
}

void ShardTransfers::add(LowShardId source, LowShardId copy) {
    const Located entry = locate(sources_, cursor_, source);
    const auto at = static_cast<std::ptrdiff_t>(entry.position);
    if (!entry.found) {
        sources_.insert(sources_.begin() + at, source);
        lists_.emplace(lists_.begin() + at)->reserve(copies_per_source_);
    }
    cursor_ = entry.position;
    lists_[entry.position].push_back(copy);
}

std::vector<std::pair<LowShardId, std::vector<LowShardId>>> ShardTransfers::take_in_source_order() {
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> result;
    result.reserve(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) result.emplace_back(sources_[i], std::move(lists_[i]));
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

// Appends the phase and names it in every work list; none for no transfers.
std::expected<void, LowLoweringError> add_phase(std::vector<ExchangePhase>& phases,
                                                std::vector<LogicalExchange> transfers,
                                                std::span<TileWorkList> tiles) {
    if (transfers.empty()) return {};
    if (phases.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(LowLoweringError::IdOverflow{});
    }
    const ExchangePhaseId id(static_cast<std::uint32_t>(phases.size()));
    phases.push_back(ExchangePhase{id, std::move(transfers)});
    for (TileWorkList& list : tiles) list.work.emplace_back(TileWork::Exchange{id});
    return {};
}

}  // namespace

std::expected<void, LowLoweringError> LoweringState::append_phase(ViewTransfers transfers,
                                                                  std::span<TileWorkList> tiles) {
    std::vector<LogicalExchange> exchanges;
    exchanges.reserve(transfers.size());
    while (!transfers.empty()) {
        auto node = transfers.extract(transfers.begin());
        exchanges.push_back(LogicalExchange{std::move(node.key()), std::move(node.mapped())});
    }
    return add_phase(phases, std::move(exchanges), tiles);
}

std::expected<void, LowLoweringError> LoweringState::append_phase(ShardTransfers transfers,
                                                                  std::span<TileWorkList> tiles) {
    std::vector<LogicalExchange> exchanges;
    exchanges.reserve(transfers.size());
    for (auto& [source, destinations] : transfers.take_in_source_order()) {
        exchanges.push_back(LogicalExchange{full_view(source), std::move(destinations)});
    }
    return add_phase(phases, std::move(exchanges), tiles);
}

}  // namespace codegen::low
