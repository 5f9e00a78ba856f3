// Movements and joinings of sharded values: what the tiles exchange for them, counted here from
// where each element lives before and after, and the numbers they leave in the result.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>

#include "pipeline.hpp"

namespace codegen::sim {
namespace {

using mid::Layout;
using mid::Precision;

// The F32 candidate of the function catalogue for `Operator` from the layouts `from` (one per
// input) to `to`, alone.
template <typename Operator>
std::vector<mid::OperatorCandidate> function_candidate(const std::vector<Layout>& from, const Layout& to,
                                                       std::uint16_t tiles) {
    // Picks, out of the whole catalogue for `tiles`, the first candidate whose operator is
    // `Operator` and whose formats match. The output must be F32 in `to`, and each input must be
    // F32 in its `from` layout. Returning it alone leaves lowering no other operator to choose.
    const mid::TensorFormat out = testing::format(Precision::F32{}, to);
    for (mid::OperatorCandidate& candidate : mid::function_operator_candidates(tiles)) {
        // `fits` also guards the loop below, so checking stops at the first input whose format
        // differs.
        bool fits = candidate.operator_.get_if<Operator>() != nullptr && candidate.inputs.size() == from.size() &&
                    candidate.output.format == out;
        for (std::size_t i = 0; fits && i < from.size(); ++i) {
            fits = candidate.inputs[i].format == testing::format(Precision::F32{}, from[i]);
        }
        if (fits) return {std::move(candidate)};
    }
    // When nothing matches, the failure is recorded and an empty candidate list is returned.
    ADD_FAILURE() << "no such candidate";
    return {};
}

// A movement has exactly one input, so `from` becomes a one-element list.
std::vector<mid::OperatorCandidate> movement_candidate(const Layout& from, const Layout& to, std::uint16_t tiles) {
    return function_candidate<mid::MidOperator::Movement>({from}, to, tiles);
}

// An input whose elements are their own row-major offsets, exact in F32.
TensorMap counting_input(const std::string& name, const TensorShape& shape) {
    // The tensor holds 0, 1, … up to the element count minus one. An output element's value
    // therefore names the row-major input offset it came from.
    HostTensor tensor{shape, std::vector<double>(shape.elements())};
    for (std::size_t i = 0; i < tensor.data.size(); ++i) tensor.data[i] = static_cast<double>(i);
    return {{name, std::move(tensor)}};
}

TEST(ShardedMovement, AReshapeThatKeepsTheShardedAxisWholeMovesNoData) {
    // Rows (the second axis from the end) become heads (the third) and back, the split axis of
    // 8 untouched.
    struct Case {
        const char* what;
        TensorShape input;
        std::vector<std::uint32_t> result;
        // Chooses which of the two layouts the input has and which the result has.
        bool rows_to_heads;
    };
    const Case cases[] = {
        {"rows into heads", {8, 12}, {8, 3, 4}, true},
        {"heads into rows", {8, 3, 4}, {8, 12}, false},
        {"rows into heads under a leading axis", {2, 8, 12}, {2, 8, 3, 4}, true},
        {"heads into rows under a leading axis", {2, 8, 3, 4}, {2, 8, 12}, false},
    };
    for (const Case& c : cases) {
        // Each case runs on 2 and 4 tiles and under both exchange modes, eight lowerings in all.
        for (const std::uint16_t tiles : {2, 4}) {
            for (const low::ExchangeMode mode : {low::ExchangeMode::Design, low::ExchangeMode::Windows}) {
                SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(tiles) + " tiles, " +
                             (mode == low::ExchangeMode::Design ? "whole shards" : "windows"));
                graph::ComputeGraph graph;
                const auto x = *graph.host_input("x", c.input.dimensions);
                // A reshape that gives only the result shape. For {8, 12} to {8, 3, 4} on 4 tiles,
                // tile t holds offsets 24t to 24t + 23 in both shapes.
                const auto y = graph.movement({graph::MovementKind::Reshape, {}, c.result, {}, {}, {}}, x);
                ASSERT_TRUE(y.has_value());
                (void)graph.set_outputs({*y});
                const Layout rows = Layout::row_sharded(tiles);
                const Layout heads = Layout::head_sharded(tiles);
                const Layout& from = c.rows_to_heads ? rows : heads;
                const Layout& to = c.rows_to_heads ? heads : rows;
                const auto lowered = testing::lower(graph, tiles, {{x, testing::format(Precision::F32{}, from)}},
                                                    movement_candidate(from, to, tiles), mode);
                ASSERT_TRUE(lowered) << lowered.error();
                EXPECT_EQ(lowered->planned.operations.size(), 1U) << "no conversion before or after";
                // The traffic must equal the empty traffic, so no bytes move between tiles.
                EXPECT_EQ(low::exchange_traffic(lowered->program), low::ExchangeTraffic{});

                const TensorMap inputs = counting_input("x", c.input);
                const auto run = simulate(lowered->program, inputs);
                ASSERT_TRUE(run) << to_string(run.error());
                ASSERT_EQ(run->outputs.size(), 1U);
                EXPECT_EQ(run->outputs[0].shape, TensorShape(c.result));
                // A reshape leaves the data in the same row-major order, so the output must equal
                // the counting input exactly.
                EXPECT_EQ(run->outputs[0].data, inputs.at("x").data) << "a reshape keeps the row-major order";
            }
        }
    }
}

TEST(ShardedMovement, ATransposeOfRowShardedMatrixMovesEachElementThatChangesTileOnce) {
    constexpr std::uint32_t rows = 16;
    constexpr std::uint32_t columns = 8;
    for (const std::uint16_t tiles : {2, 4}) {
        SCOPED_TRACE(std::to_string(tiles) + " tiles");
        graph::ComputeGraph graph;
        const auto x = *graph.host_input("x", {rows, columns});
        const auto y = graph.movement({graph::MovementKind::Transpose, {1, 0}, {}, {}, {}, {}}, x);
        ASSERT_TRUE(y.has_value());
        (void)graph.set_outputs({*y});
        // Both the input and the result are cut by rows. The 8 rows of the 8 × 16 result are cut
        // into blocks, just as the 16 rows of x are.
        const Layout split = Layout::row_sharded(tiles);
        const auto lowered = testing::lower(graph, tiles, {{x, testing::format(Precision::F32{}, split)}},
                                            movement_candidate(split, split, tiles), low::ExchangeMode::Windows);
        ASSERT_TRUE(lowered) << lowered.error();

        // Element (i, j) lives on the tile of row i of x and goes to the tile of row j of the
        // result; rows are cut into equal blocks.
        std::uint64_t changing = 0;
        for (std::uint32_t i = 0; i < rows; ++i) {
            // On 2 tiles, x rows form blocks of 8 and result rows form blocks of 4. Elements move
            // when i / 8 differs from j / 4: 64 of the 128 elements, 256 bytes. On 4 tiles, 96
            // elements move.
            for (std::uint32_t j = 0; j < columns; ++j) changing += i / (rows / tiles) != j / (columns / tiles);
        }
        const low::ExchangeTraffic traffic = low::exchange_traffic(lowered->program);
        // Each F32 element is 4 bytes. Exchanged bytes must also equal the lower bound, so no
        // element travels more than once.
        EXPECT_EQ(traffic.exchanged_bytes, changing * 4);
        EXPECT_EQ(traffic.lower_bound_bytes, changing * 4);

        const TensorMap inputs = counting_input("x", {rows, columns});
        const auto run = simulate(lowered->program, inputs);
        ASSERT_TRUE(run) << to_string(run.error());
        ASSERT_EQ(run->outputs.size(), 1U);
        EXPECT_EQ(run->outputs[0].shape, (TensorShape{columns, rows}));
        for (std::uint32_t i = 0; i < rows; ++i) {
            for (std::uint32_t j = 0; j < columns; ++j) {
                // Result (j, i) must hold x(i, j), whose counting value is i × 8 + j.
                EXPECT_EQ(run->outputs[0].data[j * rows + i], i * columns + j) << i << ", " << j;
            }
        }
    }
}

// Slice, gather, tile and expand of a row-sharded input into a row-sharded result over 4 tiles:
// each result shard fetches, from the other tiles, the rows of the smallest box that holds the
// sources of its elements, found here by walking the elements with each movement's own rule.
TEST(ShardedMovement, EachResultShardFetchesTheBoxOfItsSourcesFromTheOtherTiles) {
    using Source = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;
    struct Case {
        const char* what;
        TensorShape input;
        graph::MovementFunction function;
        TensorShape result;
        Source source;  // the input (row, column) of result (row, column)
    };
    // The slice walks backwards from row 15 in steps of 2 and takes every other column starting at
    // 1.
    const Case cases[] = {
        {"slice backwards by 2 rows, every other column", {16, 8},
         {graph::MovementKind::Slice, {}, {8, 4}, {15, 1}, {-2, 2}, {}}, {8, 4},
         [](std::uint32_t r, std::uint32_t c) { return std::pair{15 - 2 * r, 1 + 2 * c}; }},
        {"gather of rows", {16, 8}, {graph::MovementKind::Gather, {0}, {4}, {}, {}, {3, 12, 0, 7}}, {4, 8},
         [](std::uint32_t r, std::uint32_t c) { return std::pair{std::array<std::uint32_t, 4>{3, 12, 0, 7}[r], c}; }},
        {"tile twice along the rows", {16, 8}, {graph::MovementKind::Tile, {}, {2, 1}, {}, {}, {}}, {32, 8},
         [](std::uint32_t r, std::uint32_t c) { return std::pair{r % 16, c}; }},
        {"expand of a column", {16, 1}, {graph::MovementKind::Expand, {}, {16, 8}, {}, {}, {}}, {16, 8},
         [](std::uint32_t r, std::uint32_t) { return std::pair{r, 0U}; }},
    };
    constexpr std::uint16_t tiles = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        graph::ComputeGraph graph;
        const auto x = *graph.host_input("x", c.input.dimensions);
        const auto y = graph.movement(c.function, x);
        ASSERT_TRUE(y.has_value()) << to_string(y.error());
        ASSERT_EQ(*graph.value_shape(*y), c.result);
        (void)graph.set_outputs({*y});
        const Layout split = Layout::row_sharded(tiles);
        const auto lowered = testing::lower(graph, tiles, {{x, testing::format(Precision::F32{}, split)}},
                                            movement_candidate(split, split, tiles), low::ExchangeMode::Windows);
        ASSERT_TRUE(lowered) << lowered.error();

        // Input and result rows are both cut into equal blocks, one per tile.
        const std::uint32_t in_rows = c.input.dimensions[0] / tiles;
        const std::uint32_t out_rows = c.result.dimensions[0] / tiles;
        std::uint64_t moved = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            // The box starts empty: low bounds at the largest value and high bounds at 0. The high
            // bounds are exclusive.
            std::uint32_t row_lo = UINT32_MAX, row_hi = 0, column_lo = UINT32_MAX, column_hi = 0;
            for (std::uint32_t r = t * out_rows; r < (t + 1) * out_rows; ++r) {
                for (std::uint32_t col = 0; col < c.result.dimensions[1]; ++col) {
                    const auto [row, column] = c.source(r, col);
                    row_lo = std::min(row_lo, row);
                    row_hi = std::max(row_hi, row + 1);
                    column_lo = std::min(column_lo, column);
                    column_hi = std::max(column_hi, column + 1);
                }
            }
            // Every row of the box held on another tile is fetched at the full box width. For the
            // gather on 4 tiles, tiles 1, 2 and 3 fetch rows 12, 0 and 7, from tiles 3, 0 and 1.
            // That is 3 × 8 = 24 elements, or 96 bytes. Tile 0's row 3 is its own.
            for (std::uint32_t row = row_lo; row < row_hi; ++row) moved += (row / in_rows != t) * (column_hi - column_lo);
        }
        const low::ExchangeTraffic traffic = low::exchange_traffic(lowered->program);
        EXPECT_EQ(traffic.exchanged_bytes, moved * 4);
        EXPECT_EQ(traffic.lower_bound_bytes, moved * 4);

        const TensorMap inputs = counting_input("x", c.input);
        const auto run = simulate(lowered->program, inputs);
        ASSERT_TRUE(run) << to_string(run.error());
        ASSERT_EQ(run->outputs.size(), 1U);
        for (std::uint32_t r = 0; r < c.result.dimensions[0]; ++r) {
            for (std::uint32_t col = 0; col < c.result.dimensions[1]; ++col) {
                const auto [row, column] = c.source(r, col);
                // With the counting input, each output element must equal the offset of its
                // source, row × input columns + column.
                EXPECT_EQ(run->outputs[0].data[r * c.result.dimensions[1] + col], row * c.input.dimensions[1] + column)
                    << r << ", " << col;
            }
        }
    }
}

// Two row-sharded matrices joined into a row-sharded result. Along the columns each result row is
// made of the rows of the same index, on the same tile; along the rows, result row r is row r of
// the first input or row r - 8 of the second, and moves when that row's tile is not the tile of
// result row r.
TEST(ShardedJoin, AConcatOfRowShardedMatricesMovesOnlyTheRowsThatChangeTile) {
    struct Case {
        const char* what;
        std::uint32_t axis;
        TensorShape second;
    };
    // The column join keeps 8 rows and grows to 12 columns. The row join adds 4 rows to make 12.
    const Case cases[] = {{"along the columns", 1, {8, 6}}, {"along the rows", 0, {4, 6}}};
    const TensorShape first{8, 6};
    for (const Case& c : cases) {
        for (const std::uint16_t tiles : {2, 4}) {
            SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(tiles) + " tiles");
            graph::ComputeGraph graph;
            const auto x = *graph.host_input("x", first.dimensions);
            const auto y = *graph.host_input("y", c.second.dimensions);
            const auto joined = graph.join({graph::JoinKind::Concat, c.axis, {}, {}}, x, y);
            ASSERT_TRUE(joined.has_value()) << to_string(joined.error());
            (void)graph.set_outputs({*joined});
            const Layout split = Layout::row_sharded(tiles);
            const auto lowered = testing::lower(
                graph, tiles,
                {{x, testing::format(Precision::F32{}, split)}, {y, testing::format(Precision::F32{}, split)}},
                function_candidate<mid::MidOperator::Join>({split, split}, split, tiles), low::ExchangeMode::Windows);
            ASSERT_TRUE(lowered) << lowered.error();
            EXPECT_EQ(lowered->planned.operations.size(), 1U) << "no conversion before or after";

            // The rows of every value are cut into equal blocks, one per tile.
            const std::uint32_t result_rows = c.axis == 0 ? first.dimensions[0] + c.second.dimensions[0] : 8;
            const std::uint32_t columns = c.axis == 1 ? 12 : 6;
            std::uint64_t moved_bytes = 0;
            // Only a row join can move data. On 2 tiles, result rows are in blocks of 6,
            // first-input rows in blocks of 4, and second-input rows in blocks of 2. Rows 4 and 5
            // of x move from tile 1 to tile 0. Rows 0 and 1 of y move from tile 0 to tile 1. That
            // makes 4 × 6 × 4 = 96 bytes.
            if (c.axis == 0) {
                for (std::uint32_t r = 0; r < result_rows; ++r) {
                    const bool from_first = r < 8;
                    const std::uint32_t source_rows = from_first ? 8 : c.second.dimensions[0];
                    const std::uint32_t row = from_first ? r : r - 8;
                    if (row / (source_rows / tiles) != r / (result_rows / tiles)) moved_bytes += columns * 4;
                }
            }
            const low::ExchangeTraffic traffic = low::exchange_traffic(lowered->program);
            EXPECT_EQ(traffic.exchanged_bytes, moved_bytes);
            EXPECT_EQ(traffic.lower_bound_bytes, moved_bytes);
            if (c.axis == 1) {
                // A column join pairs rows that already share a tile, so the traffic must be
                // exactly empty.
                EXPECT_EQ(traffic, low::ExchangeTraffic{});
            }

            TensorMap inputs = counting_input("x", first);
            HostTensor second{c.second, std::vector<double>(c.second.elements())};
            // The second input counts from 1000, above every value of the first, so a row taken
            // from the wrong input is visible in the output.
            for (std::size_t i = 0; i < second.data.size(); ++i) second.data[i] = 1000.0 + static_cast<double>(i);
            inputs.emplace("y", second);
            const auto run = simulate(lowered->program, inputs);
            ASSERT_TRUE(run) << to_string(run.error());
            ASSERT_EQ(run->outputs.size(), 1U);
            EXPECT_EQ(run->outputs[0].shape, (TensorShape{result_rows, columns}));
            // The concatenation, row by row: the first input's part of the row, then the second's.
            std::vector<double> expected;
            if (c.axis == 1) {
                for (std::uint32_t r = 0; r < 8; ++r) {
                    for (std::uint32_t j = 0; j < 6; ++j) expected.push_back(inputs.at("x").data[r * 6 + j]);
                    for (std::uint32_t j = 0; j < 6; ++j) expected.push_back(second.data[r * 6 + j]);
                }
            } else {
                // Along the rows, the row-major result is simply the first input's data followed
                // by the second's.
                expected = inputs.at("x").data;
                expected.insert(expected.end(), second.data.begin(), second.data.end());
            }
            EXPECT_EQ(run->outputs[0].data, expected);
        }
    }
}

}  // namespace
}  // namespace codegen::sim
