// Boxes of real elements, the shards that meet them, and a region's window copies.
#include "windows.hpp"

#include <algorithm>

namespace codegen::low {

// The box covers start up to the logical end, so padding up to the physical end is left out. For
// example, start 4, logical end 7 and physical end 8 give [4, 7).
Box real_box(const ShardExtents& extents) {
    Box box;
    for (const ShardExtent& extent : extents) {
        box.lo.push_back(extent.start);
        box.hi.push_back(extent.logical_end);
    }
    return box;
}

// When the ranks differ, the result is a's lower corner with every axis empty. Otherwise each
// upper bound is clamped so it never falls below the lower bound. For example, [0,5) and [3,9)
// give [3,5), while [0,2) and [4,6) give lo 4 and hi 4, an empty axis.
Box intersection(const Box& a, const Box& b) {
    Box box = a;
    if (a.rank() != b.rank()) {
        for (std::size_t axis = 0; axis < box.rank(); ++axis) box.hi[axis] = box.lo[axis];
        return box;
    }
    for (std::size_t axis = 0; axis < box.rank(); ++axis) {
        box.lo[axis] = std::max(a.lo[axis], b.lo[axis]);
        box.hi[axis] = std::max(box.lo[axis], std::min(a.hi[axis], b.hi[axis]));
    }
    return box;
}

// The physical end equals the logical end, so a window carries no padding of its own.
ShardExtents window_extents(const Box& box) {
    support::SmallVector<ShardExtent, 4> extents;
    for (std::size_t axis = 0; axis < box.rank(); ++axis) {
        extents.push_back(ShardExtent{static_cast<std::uint16_t>(axis), box.lo[axis], box.hi[axis], box.hi[axis]});
    }
    return ShardExtents(extents);
}

// Any empty axis makes the count zero. Otherwise the count is the product of the axis lengths; for
// example, [3,5) × [0,4) gives 8.
std::uint64_t element_count(const Box& box) {
    std::uint64_t count = 1;
    for (std::size_t axis = 0; axis < box.rank(); ++axis) {
        if (box.lo[axis] >= box.hi[axis]) return 0;
        count *= box.hi[axis] - box.lo[axis];
    }
    return count;
}

// The rank is taken from the first shard. Each axis keeps its distinct (start, logical end) ranges
// in sorted order. Each shard is then keyed by the position of its range on every axis, and shards
// with equal keys form one group of replicas. Shards of another rank, or with no real element, are
// left out.
SourceIndex::SourceIndex(std::span<const LowShardId> shards, const std::vector<const ShardExtents*>& extents,
                         const std::vector<std::uint16_t>& tiles) {
    rank_ = extents.empty() ? 0 : extents.front()->size();
    ranges_.resize(rank_);
    for (const ShardExtents* shard : extents) {
        for (std::size_t axis = 0; axis < rank_ && axis < shard->size(); ++axis) {
            ranges_[axis].emplace_back((*shard)[axis].start, (*shard)[axis].logical_end);
        }
    }
    for (auto& axis : ranges_) {
        std::sort(axis.begin(), axis.end());
        axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
    }
    for (std::size_t position = 0; position < shards.size(); ++position) {
        const ShardExtents& shard = *extents[position];
        if (shard.size() != rank_) continue;
        std::vector<std::uint32_t> key(rank_);
        bool empty = false;
        for (std::size_t axis = 0; axis < rank_; ++axis) {
            const std::pair<std::uint32_t, std::uint32_t> range(shard[axis].start, shard[axis].logical_end);
            // The search lands exactly on the shard's own range, because every range was inserted
            // above before the sort and dedup.
            key[axis] = static_cast<std::uint32_t>(std::ranges::lower_bound(ranges_[axis], range) - ranges_[axis].begin());
            empty = empty || range.first >= range.second;
        }
        if (empty) continue;  // holds no real element
        const auto [found, made] = group_of_.emplace(std::move(key), groups_.size());
        if (made) groups_.push_back(Group{{}, {}, position, real_box(shard), shard});
        // This turns true once any two shards share every range.
        replicated_ = replicated_ || !made;
        groups_[found->second].shards.push_back(shards[position]);
        groups_[found->second].tiles.push_back(tiles[position]);
    }
}

std::vector<Piece> SourceIndex::pieces(const Box& box, std::uint16_t tile) const {
    std::vector<Piece> result;
    if (box.rank() != rank_ || box.empty() || groups_.empty()) return result;
    // Along each axis, the ranges that meet the box. They are the value's partitions of the
    // axis, disjoint and sorted by start, so their ends ascend too: both bounds are binary searches.
    std::vector<std::pair<std::size_t, std::size_t>> spans(rank_);
    for (std::size_t axis = 0; axis < rank_; ++axis) {
        const auto& axis_ranges = ranges_[axis];
        // first is the first range ending after the box's lower bound, and last is the first range
        // starting at or past its upper bound. For example, with ranges [0,4), [4,8), [8,12) and a
        // box [5,9), the span is indices 1 to 2.
        const auto first = std::ranges::partition_point(axis_ranges, [&](const auto& range) { return range.second <= box.lo[axis]; });
        const auto last = std::ranges::partition_point(axis_ranges, [&](const auto& range) { return range.first < box.hi[axis]; });
        if (first >= last) return result;
        spans[axis] = {static_cast<std::size_t>(first - axis_ranges.begin()), static_cast<std::size_t>(last - axis_ranges.begin())};
    }
    std::vector<std::size_t> found;
    std::vector<std::uint32_t> key(rank_);
    for (std::size_t axis = 0; axis < rank_; ++axis) key[axis] = static_cast<std::uint32_t>(spans[axis].first);
    // Steps through every key in the spans like an odometer, last axis fastest. A key may have no
    // group, since not every combination of ranges need belong to a shard.
    while (true) {
        if (const auto group = group_of_.find(key); group != group_of_.end()) {
            if (!intersection(box, groups_[group->second].real).empty()) found.push_back(group->second);
        }
        bool done = true;
        for (std::size_t axis = rank_; axis-- > 0;) {
            if (++key[axis] < spans[axis].second) {
                done = false;
                break;
            }
            key[axis] = static_cast<std::uint32_t>(spans[axis].first);
        }
        if (done) break;
    }
    // Sorting by each group's first position puts the pieces in the order of the value's shard
    // list.
    std::ranges::sort(found, [&](std::size_t a, std::size_t b) { return groups_[a].first < groups_[b].first; });
    result.reserve(found.size());
    for (const std::size_t position : found) {
        const Group& group = groups_[position];
        // A replica already on the requested tile is preferred; otherwise the group's first shard
        // is the source.
        const auto local = std::ranges::find(group.tiles, tile);
        const LowShardId source = local != group.tiles.end() ? group.shards[static_cast<std::size_t>(local - group.tiles.begin())]
                                                              : group.shards.front();
        result.push_back(Piece{source, window_extents(intersection(box, group.real))});
    }
    return result;
}

// Rows are kept sorted by tile, so a binary search finds the copy held for that tile.
std::optional<LowShardId> WindowCopies::find(const Row& row, std::uint16_t tile) {
    const auto at = std::ranges::lower_bound(row, tile, {}, [](const auto& slot) { return slot.first; });
    if (at == row.end() || at->first != tile) return std::nullopt;
    return LowShardId(at->second);
}

// Keeps the row sorted by tile, and replaces any copy already held for that tile.
void WindowCopies::insert(Row& row, std::uint16_t tile, LowShardId copy) {
    const auto at = std::ranges::lower_bound(row, tile, {}, [](const auto& slot) { return slot.first; });
    if (at != row.end() && at->first == tile) {
        at->second = copy.index();
    } else {
        row.insert(at, {tile, copy.index()});
    }
}

}  // namespace codegen::low
