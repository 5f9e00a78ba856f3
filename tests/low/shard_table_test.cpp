// Shard extents of layouts, the canonical shard table, its lookups and views of shards.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "codegen/low.hpp"
#include "low/lowering_state.hpp"
#include "expected_error.hpp"
#include "mid_fixtures.hpp"

namespace codegen::low {
namespace {

using fixtures::error_of;
using mid::AxisTiling;
using mid::Layout;
using mid::Padding;
using mid::Precision;
using mid::TensorAxis;
using mid::TensorTiling;

// An F16 tensor type of the given shape and layout.
TensorType f16(graph::TensorShape shape, Layout layout) {
    return TensorType(std::move(shape), {Precision::F16{}, std::move(layout)});
}

// A row-major layout over `tiles` tiles holding `replicas` copies of each partition, tiled along
// `axes` in the order given.
Layout tiled(std::uint16_t tiles, std::uint16_t replicas, std::initializer_list<AxisTiling> axes) {
    return Layout::row_major(TensorTiling{tiles, replicas, axes});
}

// Tiles read as digits with the replica fastest: tile t holds row partition t / 2 as replica t %
// 2. The 10 rows make five blocks of 2, two per partition with the last taking the one left: rows
// 0 to 4, 4 to 8, 8 to 10. Extents read axis, start, logical end, physical end, so columns end at
// 7 real and 8 padded.
TEST(ShardExtents, DealsBlocksToPartitionsAndReplicasByTileDigits) {
    // [10, 7] over 6 tiles: 2 replicas, rows in 3 partitions of blocks of 2, columns padded to 8.
    const auto extents = shard_extents(f16({10, 7}, tiled(6, 2,
                                                          {AxisTiling(TensorAxis::FromEnd{2}, 3, 2, Padding::Reject),
                                                           AxisTiling(TensorAxis::FromEnd{1}, 1, 4, Padding::Zero)})));
    ASSERT_TRUE(extents.has_value()) << to_string(extents.error());
    const std::vector<ShardExtents> expected = {
        {{0, 0, 4, 4}, {1, 0, 7, 8}}, {{0, 0, 4, 4}, {1, 0, 7, 8}},  {{0, 4, 8, 8}, {1, 0, 7, 8}},
        {{0, 4, 8, 8}, {1, 0, 7, 8}}, {{0, 8, 10, 10}, {1, 0, 7, 8}}, {{0, 8, 10, 10}, {1, 0, 7, 8}},
    };
    EXPECT_EQ(*extents, expected);
}

// For every tiled axis, the distinct pieces across tiles number exactly its partitions and tile
// the padded extent in whole blocks, without gap or overlap.
TEST(ShardExtents, PartitionsCoverThePaddedAxisInWholeBlocks) {
    struct Case {
        const char* name;
        graph::TensorShape shape;
        Layout layout;
    };
    // rows3 splits axis 0 into three partitions of 2-row blocks and cols2 splits axis 1 into two
    // partitions of 4-column blocks, both padding with zeros.
    const AxisTiling rows3(TensorAxis::FromStart{0}, 3, 2, Padding::Zero);
    const AxisTiling cols2(TensorAxis::FromStart{1}, 2, 4, Padding::Zero);
    // E.g. "uneven blocks": 11 rows pad to 12, and six blocks of 2 over three partitions give 0 to
    // 4, 4 to 8 and 8 to 12, the last with logical end 11.
    const std::vector<Case> cases = {
        {"rows", {12, 5}, Layout::row_sharded(4)},
        {"uneven blocks", {11, 3}, tiled(3, 1, {rows3})},
        {"replicas", {12, 8}, tiled(6, 2, {rows3})},
        {"rows then columns", {12, 13}, tiled(12, 2, {rows3, cols2})},
        {"columns then rows", {12, 13}, tiled(12, 2, {cols2, rows3})},
        {"amp left", {100, 100}, Layout::amp_left(64, 4)},
        {"amp right", {100, 300}, Layout::amp_right(64, 4)},
        {"amp output", {8, 70}, Layout::amp_output(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TensorType type = f16(c.shape, c.layout);
        const auto extents = shard_extents(type);
        ASSERT_TRUE(extents.has_value()) << to_string(extents.error());
        // One extent list per tile, replicas included.
        ASSERT_EQ(extents->size(), c.layout.tiling.tile_count);
        // Pieces are checked against the padded extent, not the real one, so padding rows count as
        // covered.
        const graph::TensorShape padded = *c.layout.padded_shape(c.shape);
        for (const AxisTiling& axis_tiling : c.layout.tiling.axes) {
            // The axis may be counted from the start or the end, so it is resolved against the
            // rank before indexing the extents.
            const std::size_t axis = *axis_tiling.axis.resolve(c.shape.rank());
            // A set, so replicas of one partition collapse into one piece and pieces come out
            // sorted by start.
            std::set<std::pair<std::uint32_t, std::uint32_t>> pieces;
            for (const ShardExtents& tile : *extents) pieces.emplace(tile[axis].start, tile[axis].physical_end);
            EXPECT_EQ(pieces.size(), axis_tiling.partitions);
            std::uint32_t next = 0;
            // Each piece must begin where the previous one ended, starting from 0, and both ends
            // must fall on block boundaries.
            for (const auto& [start, end] : pieces) {
                EXPECT_EQ(start, next);
                EXPECT_EQ(start % axis_tiling.block_size, 0u);
                EXPECT_EQ(end % axis_tiling.block_size, 0u);
                next = end;
            }
            EXPECT_EQ(next, padded.dimensions[axis]);
        }
        for (const ShardExtents& tile : *extents) {
            for (std::size_t a = 0; a < tile.size(); ++a) {
                EXPECT_EQ(tile[a].axis, a);
                // The real end is the physical end cut to the tensor's size but never below the
                // start: an extent starting at 3 on a 3-element axis has logical end 3 and holds
                // nothing.
                EXPECT_EQ(tile[a].logical_end, std::max(std::min(tile[a].physical_end, c.shape.dimensions[a]),
                                                        tile[a].start));
            }
        }
    }
}

TEST(ShardExtents, EdgeCasesOfReplicationEmptyPartitionsAndPadding) {
    // A replicated layout gives each tile the whole tensor.
    EXPECT_EQ(*shard_extents(f16({3, 5}, Layout::row_major(TensorTiling::replicated(2)))),
              (std::vector<ShardExtents>{{{0, 0, 3, 3}, {1, 0, 5, 5}}, {{0, 0, 3, 3}, {1, 0, 5, 5}}}));
    // Four one-element pieces of a 3-element axis leave the fourth tile an empty extent at 3.
    EXPECT_EQ(*shard_extents(f16({3}, Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd{1}, 4)))),
              (std::vector<ShardExtents>{{{0, 0, 1, 1}}, {{0, 1, 2, 2}}, {{0, 2, 3, 3}}, {{0, 3, 3, 3}}}));
    // Zero padding rounds 7 up to the block of 4, so the physical end is 8 and the real end 7.
    EXPECT_EQ(*shard_extents(f16({7}, tiled(1, 1, {AxisTiling(TensorAxis::FromEnd{1}, 1, 4, Padding::Zero)}))),
              (std::vector<ShardExtents>{{{0, 0, 7, 8}}}));
    // With Reject the same shape is refused, naming axis 0, size 7 and block 4.
    EXPECT_EQ(error_of(shard_extents(f16({7}, tiled(1, 1, {AxisTiling(TensorAxis::FromEnd{1}, 1, 4, Padding::Reject)})))),
              LowLoweringError(mid::LayoutError::IndivisibleAxis{0, 7, 4}));
    // row_sharded tiles the second axis from the end, which a rank-1 tensor does not have.
    EXPECT_EQ(error_of(shard_extents(f16({7}, Layout::row_sharded(1)))),
              LowLoweringError(mid::LayoutError::AxisOutOfRange{TensorAxis::FromEnd{2}, 1}));
}

// Axes run from 0 to rank - 1, so rank 65536 still fits its last axis, 65535, in 16 bits and rank
// 65537 is the first that overflows.
TEST(ShardExtents, AnAxisNumberBeyondSixteenBitsOverflows) {
    const auto of_rank = [](std::size_t rank) {
        return f16(graph::TensorShape(std::vector<std::uint32_t>(rank, 1)), Layout::row_major(TensorTiling::replicated(1)));
    };
    EXPECT_EQ(error_of(shard_extents(of_rank(65537))), LowLoweringError(LowLoweringError::IdOverflow{}));
    EXPECT_TRUE(shard_extents(of_rank(65536)).has_value());
}

TEST(LoweringState, CanonicalShardsAreNumberedValueByValueThenTileByTile) {
    const mid::MidGraph graph = fixtures::road_mid_graph(4);
    auto state = LoweringState::create(graph, {4});
    ASSERT_TRUE(state.has_value()) << to_string(state.error());
    ASSERT_EQ(state->shards.size(), 28u);
    EXPECT_TRUE(state->phases.empty());
    // Shard id is 4v + t for value v on tile t, e.g. value 2 on tile 1 is shard 9.
    for (std::uint32_t v = 0; v < 7; ++v) {
        const auto list = state->value_shards(MidValueId(v));
        ASSERT_TRUE(list.has_value());
        for (std::uint16_t t = 0; t < 4; ++t) {
            const LowShardId id = (*list)[t];
            EXPECT_EQ(id, LowShardId(4 * v + t));
            EXPECT_EQ(state->local_shard(MidValueId(v), t), id);
            const LowShard& shard = state->shards[id.index()];
            EXPECT_EQ(shard.id, id);
            EXPECT_EQ(shard.tile, t);
            EXPECT_EQ(shard.tensor_type, graph.values[v].tensor_type);
            // Every shard of one value refers to one stored type.
            EXPECT_TRUE(shard.tensor_type.same(state->shards[v * 4].tensor_type));
            EXPECT_EQ(shard.extents, (*shard_extents(graph.values[v].tensor_type))[t]);
            EXPECT_EQ(shard.definition, ShardDefinition(ShardDefinition::Value{MidValueId(v)}));
        }
    }
    EXPECT_EQ(state->local_shard(MidValueId(2), 1), LowShardId(9));
    // Only values 0 to 6 exist, so 7 is unknown.
    EXPECT_EQ(error_of(state->value_shards(MidValueId(7))), LowLoweringError(LowLoweringError::UnknownValue{MidValueId(7)}));
    EXPECT_EQ(error_of(state->local_shard(MidValueId(9), 0)), LowLoweringError(LowLoweringError::UnknownValue{MidValueId(9)}));
    // A tile past the last, 4 on four tiles, is reported as the value being unknown rather than
    // the tile.
    EXPECT_EQ(error_of(state->local_shard(MidValueId(1), 4)), LowLoweringError(LowLoweringError::UnknownValue{MidValueId(1)}));

    // Later shards take the next ids, whatever id they were built with.
    for (std::uint32_t expected = 28; expected < 31; ++expected) {
        // push_shard ignores the id it is given, 77 here, and stamps the shard with its position.
        EXPECT_EQ(state->push_shard(LowShard{LowShardId(77), 0, {}, {}, ShardDefinition::Value{MidValueId(0)}}),
                  LowShardId(expected));
        EXPECT_EQ(state->shards.back().id, LowShardId(expected));
    }
}

// Values are checked in order and, within a value, the tile count before the layout, so the
// earliest bad value's first failure is reported.
TEST(LoweringState, TheFirstBadValueInValueOrderDecides) {
    struct Case {
        const char* name;
        std::vector<TensorType> values;
        LowLoweringError error;
    };
    const TensorType good = f16({8, 4}, Layout::row_sharded(4));
    const TensorType two_tiles = f16({8, 4}, Layout::row_sharded(2));
    // Seven rows cannot be cut into blocks of 2 under Reject.
    const TensorType indivisible = f16({7, 4}, tiled(4, 1, {AxisTiling(TensorAxis::FromEnd{2}, 4, 2, Padding::Reject)}));
    // Both wrong at once: tile count 2 against the configured 4, and a rank-1 shape that
    // row_sharded cannot tile.
    const TensorType mismatched_and_bad = f16({7}, Layout::row_sharded(2));
    const std::vector<Case> cases = {
        {"tile count", {good, two_tiles}, LowLoweringError::TileCountMismatch{MidValueId(1), 2, 4}},
        {"layout", {good, indivisible, two_tiles}, mid::LayoutError(mid::LayoutError::IndivisibleAxis{0, 7, 2})},
        {"mismatch before layout", {mismatched_and_bad}, LowLoweringError::TileCountMismatch{MidValueId(0), 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mid::MidGraph graph;
        for (const TensorType& type : c.values) {
            // Ids are given by position, as create expects.
            graph.values.push_back({MidValueId(static_cast<std::uint32_t>(graph.values.size())), type, {}});
        }
        EXPECT_EQ(error_of(LoweringState::create(graph, {4})), c.error);
    }
}

TEST(LoweringState, AValueOutsideTheValueListHasNoPlace) {
    mid::MidGraph graph;
    // Id 3 lies past the end of a one-value list, so the value has nowhere to go.
    graph.values.push_back({MidValueId(3), f16({4, 4}, Layout::row_sharded(1)), {}});
    EXPECT_EQ(error_of(LoweringState::create(graph, {1})), LowLoweringError(LowLoweringError::UnknownValue{MidValueId(3)}));
}

TEST(LoweringState, NarrowedViewsStayInsideTheShardAndTrackRealElements) {
    // Rows padded to 8: shard 0 holds 7 real rows, shard 1 holds 5.
    const Layout padded = tiled(1, 1, {AxisTiling(TensorAxis::FromEnd{2}, 1, 8, Padding::Zero)});
    mid::MidGraph graph;
    graph.values.push_back({MidValueId(0), f16({7, 3}, padded), {}});
    graph.values.push_back({MidValueId(1), f16({5, 3}, padded), {}});
    const LoweringState state = *LoweringState::create(graph, {1});
    // A full view spans the whole shard: rows 0 to 8 with 7 real, and all 3 columns.
    ASSERT_EQ(state.full_view(LowShardId(0)), (ShardView{LowShardId(0), {{0, 0, 7, 8}, {1, 0, 3, 3}}}));

    struct Case {
        std::uint32_t shard;
        std::vector<AxisRange> ranges;
        std::optional<ShardExtents> extents;  // none: InvalidOperatorPlan
    };
    // Each range is axis, start, end. Narrowing sets start and physical end to the range and clips
    // the real end to the shard's real rows: {0, 4, 8} on shard 0 keeps rows 4 to 8 with real end
    // 7, while {0, 7, 8}, or {0, 6, 8} on shard 1, holds padding only, real end equal to start.
    const std::vector<Case> cases = {
        {0, {}, ShardExtents{{0, 0, 7, 8}, {1, 0, 3, 3}}},
        {0, {{0, 4, 8}}, ShardExtents{{0, 4, 7, 8}, {1, 0, 3, 3}}},
        {0, {{0, 7, 8}}, ShardExtents{{0, 7, 7, 8}, {1, 0, 3, 3}}},
        {1, {{0, 6, 8}}, ShardExtents{{0, 6, 6, 8}, {1, 0, 3, 3}}},
        {0, {{0, 2, 5}, {1, 1, 2}}, ShardExtents{{0, 2, 5, 5}, {1, 1, 2, 2}}},
        {1, {{0, 2, 8}, {0, 3, 6}}, ShardExtents{{0, 3, 5, 6}, {1, 0, 3, 3}}},
        {0, {{0, 4, 4}}, std::nullopt},
        {0, {{0, 6, 9}}, std::nullopt},
        {0, {{0, 2, 5}, {0, 1, 4}}, std::nullopt},
        {0, {{2, 0, 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("shard " + std::to_string(c.shard) + ", " + std::to_string(c.ranges.size()) + " ranges, first " +
                     (c.ranges.empty() ? std::string("none") : to_string(c.ranges[0])));
        // A later range on an axis must lie inside the earlier one: shard 1's {2, 8} then {3, 6}
        // gives rows 3 to 6, real end 5, but {2, 5} then {1, 4} starts before 2 and is refused, as
        // are empty ranges, ends past 8 and axes past the rank.
        const auto view = state.narrow_view(LowShardId(c.shard), c.ranges);
        if (c.extents) {
            ASSERT_TRUE(view.has_value());
            // The view keeps the id of the shard it was narrowed from.
            EXPECT_EQ(*view, (ShardView{LowShardId(c.shard), *c.extents}));
        } else {
            // Every refusal comes back as InvalidOperatorPlan, whatever its cause.
            EXPECT_EQ(error_of(view), LowLoweringError(LowLoweringError::InvalidOperatorPlan{}));
        }
    }
}

}  // namespace
}  // namespace codegen::low
