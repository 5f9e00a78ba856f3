// Bookkeeping of exchange copies: which shards a region already holds on which tile, and the
// transfers gathered for one lowering step before they become an exchange phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "codegen/low/program.hpp"

namespace codegen::low {

// The key of a residency entry: a source shard and the tile that holds a whole copy of it.
// Ordered by source, then tile.
struct ResidentKey {
    LowShardId source;
    std::uint16_t tile = 0;

    friend bool operator==(const ResidentKey&, const ResidentKey&) = default;
    friend auto operator<=>(const ResidentKey&, const ResidentKey&) = default;
};

namespace detail {

// A map from shard id to a position. Ids are looked up in pages of 4096 made when first used,
// so a lookup is two array reads, and memory follows the ids used rather than their size.
class ShardIndex {
public:
    // The position recorded for `shard`, if any.
    std::optional<std::uint32_t> find(LowShardId shard) const;
    // Records `position` for `shard`, replacing an earlier one.
    void insert(LowShardId shard, std::uint32_t position);

    friend bool operator==(const ShardIndex&, const ShardIndex&) = default;

private:
    static constexpr std::uint32_t page_bits = 12;
    std::vector<std::uint32_t> page_of_;             // id >> page_bits -> page + 1, or 0
    std::vector<std::vector<std::uint32_t>> pages_;  // position + 1, or 0
};

}  // namespace detail

// The whole-shard copies made so far in one region (the top level or one loop body), so that
// every conversion of the region reuses a copy instead of moving the same shard twice.
//
// Behaves as an ordered map from ResidentKey to the copy's id. Its key order is never observable
// to lowering, which only looks entries up; with millions of copies at large tile counts an
// ordered tree would dominate lowering, so each source has a row of tile slots, found by an index.
class ResidentCopies {
public:
    // `tiles` is the expected number of tiles, the width of each row; larger tiles still work.
    explicit ResidentCopies(std::size_t tiles = 0) : width_(tiles) {}

    // The copy of `source` on `tile`, if one was recorded.
    std::optional<LowShardId> find(LowShardId source, std::uint16_t tile) const;
    // Records `copy` as the copy of `source` on `tile`, replacing an earlier entry.
    void insert(LowShardId source, std::uint16_t tile, LowShardId copy);
    // Number of entries.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Every entry, in key order: for printing and inspection, not for lowering's hot path.
    std::map<ResidentKey, LowShardId> entries() const;

    friend bool operator==(const ResidentCopies& a, const ResidentCopies& b) { return a.entries() == b.entries(); }

private:
    std::size_t width_ = 0;
    std::size_t size_ = 0;
    detail::ShardIndex row_of_;
    std::vector<LowShardId> row_source_;
    // One row per source: the copy's id per tile, or 0 for none (a copy is never shard 0, since
    // its source was made before it).
    std::vector<std::vector<std::uint32_t>> rows_;
};

// The transfers of one conversion: for each source shard, the copies made from it, in creation
// order. Behaves as an ordered map keyed by source shard; its key order is observable, since it
// orders the transfers of the conversion's exchange phase. Lists are found by an index and put
// in source order once, when they are taken.
class ShardTransfers {
public:
    // `copies_per_source` is the expected length of each list, reserved when the list is made.
    explicit ShardTransfers(std::size_t copies_per_source = 0) : copies_per_source_(copies_per_source) {}

    // Appends `copy` to the list of `source`, creating the list if it is the first.
    void add(LowShardId source, LowShardId copy);
    // Number of sources with a list.
    std::size_t size() const noexcept { return sources_.size(); }
    bool empty() const noexcept { return sources_.empty(); }
    // The lists in ascending source order, leaving this map empty.
    std::vector<std::pair<LowShardId, std::vector<LowShardId>>> take_in_source_order();
    // Every list in key order: for printing and inspection.
    std::map<LowShardId, std::vector<LowShardId>> entries() const;

    friend bool operator==(const ShardTransfers& a, const ShardTransfers& b) { return a.entries() == b.entries(); }

private:
    std::size_t copies_per_source_ = 0;
    detail::ShardIndex list_of_;
    std::vector<LowShardId> sources_;  // in order of first copy
    std::vector<std::vector<LowShardId>> lists_;
};

// The transfers of one blocked GEMM step: for each source window, its destination shards in
// creation order. Its key order (ShardView's: shard, then extents) orders the phase's transfers.
using ViewTransfers = std::map<ShardView, std::vector<LowShardId>>;

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::ResidentKey, source, tile)
// Both print as the ordered maps they stand for.
CODEGEN_DESCRIBE_TRANSPARENT(codegen::low::ResidentCopies, entries())
CODEGEN_DESCRIBE_TRANSPARENT(codegen::low::ShardTransfers, entries())
