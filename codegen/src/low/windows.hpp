// The windowed exchange machinery: the box of real elements a destination needs, the canonical
// shards that hold parts of it, and the window copies a region has made.
//
// Any lowering step that moves data (conversions, broadcast operands, GEMM operands, and
// operators that only move elements) states what one run needs as a box of the input's element
// positions. The input's canonical shards meeting that box are found through a SourceIndex, each
// giving one piece: the box intersected with the shard's real elements. A piece on another tile
// is copied as that window alone, and WindowCopies lets a region reuse a window copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "codegen/low/program.hpp"

namespace codegen::low {

// Element positions [lo, hi) per axis.
struct Box {
    support::SmallVector<std::uint32_t, 4> lo;
    support::SmallVector<std::uint32_t, 4> hi;

    std::size_t rank() const { return lo.size(); }
    bool empty() const {
        for (std::size_t axis = 0; axis < rank(); ++axis) {
            if (lo[axis] >= hi[axis]) return true;
        }
        return false;
    }
    friend bool operator==(const Box&, const Box&) = default;
};

// The real elements of a shard or view: [start, logical_end) on every axis.
Box real_box(const ShardExtents& extents);
// The positions both boxes hold (empty when they do not meet or differ in rank).
Box intersection(const Box& a, const Box& b);
// Extents that hold exactly the box, without padding.
ShardExtents window_extents(const Box& box);
// Elements in a box (0 when empty).
std::uint64_t element_count(const Box& box);

// One piece of what a run reads: the window of a canonical shard holding part of its box.
struct Piece {
    LowShardId source;
    ShardExtents window;
};

// The canonical shards of one value, arranged so that the shards meeting a box are found
// without looking at every shard: along each axis the shards' distinct ranges are sorted, and a
// shard is found by its range on every axis.
class SourceIndex {
public:
    // `shards` are the value's canonical shards in tile order, `extents` and `tiles` theirs.
    SourceIndex(std::span<const LowShardId> shards, const std::vector<const ShardExtents*>& extents,
                const std::vector<std::uint16_t>& tiles);

    // The pieces of `box`, one per distinct shard piece in the order of the shards' first
    // replicas: of identical replicas, the one on `tile` when there is one, else the first.
    std::vector<Piece> pieces(const Box& box, std::uint16_t tile) const;
    // Whether some piece of the value lies on several tiles, so that pieces depend on the tile.
    bool replicated() const noexcept { return replicated_; }

private:
    struct Group {  // the replicas of one piece of the value, in tile order
        std::vector<LowShardId> shards;
        std::vector<std::uint16_t> tiles;
        std::size_t first = 0;  // position of the first replica among all shards
        Box real;
        ShardExtents extents;
    };
    std::size_t rank_ = 0;
    bool replicated_ = false;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges_;  // per axis, sorted
    std::map<std::vector<std::uint32_t>, std::size_t> group_of_;                // range numbers -> group
    std::vector<Group> groups_;
};

// The window copies made so far in one region: for each source window, its copy on each tile
// that has one. A step finds a window's row once, then reads it by tile.
class WindowCopies {
public:
    using Row = std::vector<std::pair<std::uint16_t, std::uint32_t>>;  // (tile, copy), by tile

    Row& row(const ShardView& window) { return rows_[window]; }
    static std::optional<LowShardId> find(const Row& row, std::uint16_t tile);
    static void insert(Row& row, std::uint16_t tile, LowShardId copy);

private:
    std::map<ShardView, Row> rows_;
};

}  // namespace codegen::low
