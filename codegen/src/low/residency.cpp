// Whole-shard copies kept once per region, and transfers grouped into exchange phases.
#include <algorithm>
#include <limits>

#include "lowering_state.hpp"

namespace codegen::low {

namespace detail {

// Finds the position for a shard id in two reads: the page is the id shifted right by 12, and the
// slot is the low 12 bits, so shard 5000 lands on page 1, slot 904. Page numbers are stored plus
// one and positions are stored plus one, so a zero at either level means nothing is recorded.
std::optional<std::uint32_t> ShardIndex::find(LowShardId shard) const {
    const std::uint32_t page = shard.index() >> page_bits;
    if (page >= page_of_.size() || page_of_[page] == 0) return std::nullopt;
    const std::uint32_t position = pages_[page_of_[page] - 1][shard.index() & ((1u << page_bits) - 1)];
    if (position == 0) return std::nullopt;
    return position - 1;
}

// Extends page_of_ to cover the page and allocates a zeroed page of 4096 slots the first time any
// id in it is inserted. Pages are never freed, so memory grows with the pages touched.
void ShardIndex::insert(LowShardId shard, std::uint32_t position) {
    const std::uint32_t page = shard.index() >> page_bits;
    if (page >= page_of_.size()) page_of_.resize(std::size_t{page} + 1, 0);
    if (page_of_[page] == 0) {
        pages_.emplace_back(std::size_t{1} << page_bits, 0);
        // pages_.size() after the emplace is the new page's index plus one, which is the encoding
        // find expects.
        page_of_[page] = static_cast<std::uint32_t>(pages_.size());
    }
    pages_[page_of_[page] - 1][shard.index() & ((1u << page_bits) - 1)] = position + 1;
}

}  // namespace detail

// A zero slot or a tile past the row's width both mean no copy on that tile. A copy id is never 0,
// so 0 can mark an empty slot.
std::optional<LowShardId> ResidentCopies::find(LowShardId source, std::uint16_t tile) const {
    const auto row = row_of_.find(source);
    if (!row) return std::nullopt;
    const std::vector<std::uint32_t>& slots = rows_[*row];
    if (tile >= slots.size() || slots[tile] == 0) return std::nullopt;
    return LowShardId(slots[tile]);
}

// A new source gets a row of max(width_, tile + 1) slots. With width 4 and tile 6 the row has 7
// slots, so tiles beyond the expected width still fit. row_source_ keeps each row's source for
// entries().
void ResidentCopies::insert(LowShardId source, std::uint16_t tile, LowShardId copy) {
    auto row = row_of_.find(source);
    if (!row) {
        row = static_cast<std::uint32_t>(rows_.size());
        rows_.emplace_back(std::max<std::size_t>(width_, std::size_t{tile} + 1), 0);
        row_source_.push_back(source);
        row_of_.insert(source, *row);
    }
    std::vector<std::uint32_t>& slots = rows_[*row];
    if (tile >= slots.size()) slots.resize(std::size_t{tile} + 1, 0);
    // size_ grows only when an empty slot is filled, so replacing a copy does not count it twice.
    if (slots[tile] == 0) ++size_;
    slots[tile] = copy.index();
}

// Scans every slot of every row, so the cost follows rows times width rather than the entry count.
std::map<ResidentKey, LowShardId> ResidentCopies::entries() const {
    std::map<ResidentKey, LowShardId> result;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        for (std::size_t tile = 0; tile < rows_[row].size(); ++tile) {
            if (rows_[row][tile] != 0) {
                result.emplace(ResidentKey{row_source_[row], static_cast<std::uint16_t>(tile)},
                               LowShardId(rows_[row][tile]));
            }
        }
    }
    return result;
}

// The first copy of a source creates its list with the reserve hint. It also appends the source to
// sources_, so sources_[i] and lists_[i] always describe the same source.
void ShardTransfers::add(LowShardId source, LowShardId copy) {
    auto list = list_of_.find(source);
    if (!list) {
        list = static_cast<std::uint32_t>(lists_.size());
        lists_.emplace_back().reserve(copies_per_source_);
        sources_.push_back(source);
        list_of_.insert(source, *list);
    }
    lists_[*list].push_back(copy);
}

// Pairs each source with its list, moving the list out, and sorts by source id. It then resets
// this object to an empty map with the same reserve hint, so no moved-from lists remain indexed.
std::vector<std::pair<LowShardId, std::vector<LowShardId>>> ShardTransfers::take_in_source_order() {
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> result;
    result.reserve(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) result.emplace_back(sources_[i], std::move(lists_[i]));
    // Sources are distinct, so the order is total.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    *this = ShardTransfers(copies_per_source_);
    return result;
}

std::map<LowShardId, std::vector<LowShardId>> ShardTransfers::entries() const {
    std::map<LowShardId, std::vector<LowShardId>> result;
    for (std::size_t i = 0; i < sources_.size(); ++i) result.emplace(sources_[i], lists_[i]);
    return result;
}

// Returns the shard a kernel on `tile` reads. That is the source itself when it already lives on
// that tile, else the copy this region already made, else a new ExchangeCopy. Only a new copy is
// added to transfers, so a source moves to a tile at most once per region.
std::expected<LowShardId, LowLoweringError> LoweringState::ensure_resident(LowShardId source, std::uint16_t tile,
                                                                           ResidentCopies& resident,
                                                                           ShardTransfers& transfers) {
    if (source.index() >= shards.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    if (shards[source.index()].tile == tile) return source;
    if (const auto copy = resident.find(source, tile)) return *copy;
    // The new shard's type and extents are copied from `original` while the argument is built,
    // before push_shard runs.
    const LowShard& original = shards[source.index()];
    auto copy = push_shard(
        LowShard{LowShardId(0), tile, original.tensor_type.local_copy(), original.extents.local_copy(),
                 ShardDefinition::ExchangeCopy{source}});
    if (!copy) return std::unexpected(std::move(copy.error()));
    resident.insert(source, tile, *copy);
    transfers.add(source, *copy);
    return *copy;
}

// Like ensure_resident, but keyed by source and window together. A copy is reused only for the
// same window, and a new copy's extents are the window rather than the source's.
std::expected<LowShardId, LowLoweringError> LoweringState::ensure_window(LowShardId source, const ShardExtents& window,
                                                                         std::uint16_t tile, WindowCopies& copies,
                                                                         ViewTransfers& transfers) {
    if (source.index() >= shards.size()) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    ShardView key{source, window.local_copy()};
    // The row is fetched once and serves both the lookup and the insert below.
    WindowCopies::Row& row = copies.row(key);
    if (const auto copy = WindowCopies::find(row, tile)) return *copy;
    const LowShard& original = shards[source.index()];
    auto copy = push_shard(LowShard{LowShardId(0), tile, original.tensor_type.local_copy(), window.local_copy(),
                                    ShardDefinition::ExchangeCopy{source}});
    if (!copy) return std::unexpected(std::move(copy.error()));
    WindowCopies::insert(row, tile, *copy);
    transfers[std::move(key)].push_back(*copy);
    return *copy;
}

// Builds one view per whole source and then one per window, in that order. Whole sources are read
// through resident copies and viewed fully.
std::expected<KernelOperand, LowLoweringError> LoweringState::read_operand(const PlannedOperand& operand,
                                                                           std::uint16_t tile, ResidentCopies& resident,
                                                                           ShardTransfers& whole, WindowCopies& copies,
                                                                           ViewTransfers& windows) {
    KernelOperand result;
    result.views.reserve(operand.whole.size() + operand.windows.size());
    for (const LowShardId source : operand.whole) {
        const auto resident_shard = ensure_resident(source, tile, resident, whole);
        if (!resident_shard) return std::unexpected(resident_shard.error());
        result.views.push_back(full_view(*resident_shard));
    }
    for (const Piece& piece : operand.windows) {
        // A window of a shard already on this tile is read in place through a narrowed view, with
        // no copy. The bound check comes first; an out-of-range source falls through to
        // ensure_window, which reports InvalidOperatorPlan.
        if (piece.source.index() < shards.size() && shards[piece.source.index()].tile == tile) {
            result.views.push_back(ShardView{piece.source, piece.window.local_copy()});
            continue;
        }
        const auto copy = ensure_window(piece.source, piece.window, tile, copies, windows);
        if (!copy) return std::unexpected(copy.error());
        result.views.push_back(full_view(*copy));
    }
    return result;
}

namespace {

// Appends the phase and names it in every work list; none for no transfers.
std::expected<void, LowLoweringError> add_phase(std::vector<ExchangePhase>& phases,
                                                std::vector<LogicalExchange> transfers,
                                                std::span<TileWorkList> tiles) {
    // The new phase's id is the current phase count. The limit check keeps that count inside the
    // 32-bit id before the cast. Every work list then gets an Exchange entry naming the id.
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

// Drains the map node by node from its first key, moving keys and lists out. The exchanges
// therefore follow ShardView order.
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

// When windows exist, each whole-shard transfer is merged into the window map under a full view of
// its source, so one phase carries both kinds ordered by ShardView. Its destinations are appended
// to any list already under that view.
std::expected<void, LowLoweringError> LoweringState::append_phase(ShardTransfers whole, ViewTransfers windows,
                                                                  std::span<TileWorkList> tiles) {
    if (windows.empty()) return append_phase(std::move(whole), tiles);
    for (auto& [source, destinations] : whole.take_in_source_order()) {
        std::vector<LowShardId>& listed = windows[full_view(source)];
        listed.insert(listed.end(), destinations.begin(), destinations.end());
    }
    return append_phase(std::move(windows), tiles);
}

// Whole-shard transfers alone give one exchange per source, in ascending source order, each read
// from a full view of the source.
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
