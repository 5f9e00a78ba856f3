// The windowed exchange mode: every kind of exchange moves exactly what its runs need, the
// simulator agrees with the reference, and damaged windows are caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pipeline.hpp"

namespace codegen::sim {
namespace {

using low::ExchangeMode;
using mid::Layout;
using mid::Precision;

struct Built {
    graph::ComputeGraph graph;
    std::vector<std::pair<graph::ValueId, mid::TensorFormat>> formats;
    bool extended = false;
};

mid::TensorFormat f32_rows(std::uint16_t tiles) { return testing::format(Precision::F32{}, Layout::row_sharded(tiles)); }

// One graph per kind of exchange a lowering makes.
struct Kind {
    const char* what;
    std::function<Built(std::uint16_t)> build;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"rearrangements and GEMM blocks (the road in F16)",
         [](std::uint16_t tiles) {
             testing::Road road = testing::road(tiles, Precision::F16{});
             return Built{std::move(road.graph), std::move(road.formats)};
         }},
        {"precision casts before the rearrangements (the road arriving in F32)",
         [](std::uint16_t tiles) {
             testing::Road road = testing::road(tiles, Precision::F32{});
             return Built{std::move(road.graph), std::move(road.formats)};
         }},
        {"a bias row broadcast over rows split across the tiles",
         [](std::uint16_t tiles) {
             Built built;
             const auto x = *built.graph.host_input("x", {static_cast<std::uint32_t>(2 * tiles + 1), 6});
             const auto bias = *built.graph.parameter("bias", {1, 6});
             (void)built.graph.set_outputs({*built.graph.add(x, bias)});
             built.formats = {{x, f32_rows(tiles)}, {bias, f32_rows(tiles)}};
             return built;
         }},
        {"attention over a key and value of one batch entry, heads split",
         [](std::uint16_t tiles) {
             Built built;
             const auto heads = static_cast<std::uint32_t>(tiles + 1);
             const auto q = *built.graph.host_input("q", {heads, 4, 8});
             const auto k = *built.graph.parameter("k", {1, 5, 8});
             const auto v = *built.graph.parameter("v", {1, 5, 3});
             (void)built.graph.set_outputs({*built.graph.flash_attention(q, k, v)});
             const auto heads_format = testing::format(Precision::F32{}, Layout::head_sharded(tiles));
             built.formats = {{q, heads_format}, {k, heads_format}, {v, heads_format}};
             return built;
         }},
        {"a GEMM whose inner and column extents are padded",
         [](std::uint16_t tiles) {
             Built built;
             const auto x = *built.graph.host_input("x", {static_cast<std::uint32_t>(3 * tiles), 70});
             const auto w = *built.graph.parameter("w", {70, 65});
             (void)built.graph.set_outputs({*built.graph.gemm(x, w)});
             built.formats = {{x, f32_rows(tiles)}, {w, f32_rows(tiles)}};
             return built;
         }},
    };
    return all;
}

TEST(WindowedExchanges, EveryKindMovesExactlyTheLowerBoundAndComputesTheReferenceNumbers) {
    for (const Kind& kind : kinds()) {
        for (const std::uint16_t tiles : {1, 2, 3, 4, 7, 16}) {
            SCOPED_TRACE(std::string(kind.what) + " on " + std::to_string(tiles) + " tiles");
            const Built built = kind.build(tiles);
            const auto design = testing::lower(built.graph, tiles, built.formats, {}, ExchangeMode::Design);
            const auto windows = testing::lower(built.graph, tiles, built.formats, {}, ExchangeMode::Windows);
            ASSERT_TRUE(design) << design.error();
            ASSERT_TRUE(windows) << windows.error();
            const low::ExchangeTraffic whole = low::exchange_traffic(design->program);
            const low::ExchangeTraffic windowed = low::exchange_traffic(windows->program);
            // The bound belongs to the runs, which both modes share.
            EXPECT_EQ(windowed.lower_bound_bytes, whole.lower_bound_bytes);
            EXPECT_EQ(windowed.exchanged_bytes, windowed.lower_bound_bytes);
            EXPECT_LE(windowed.max_received_bytes, whole.max_received_bytes);
            EXPECT_LE(windows->program.shards.size(), design->program.shards.size());
            if (tiles == 1) {
                EXPECT_EQ(whole, low::ExchangeTraffic{});
            }
            const TensorMap inputs = testing::inputs_for(built.graph, tiles);
            for (const auto* lowered : {&*design, &*windows}) {
                const auto report = check(built.graph, lowered->planned, lowered->program, inputs);
                ASSERT_TRUE(report) << to_string(report.error());
                EXPECT_TRUE(report->passed) << to_string(*report);
            }
        }
    }
}

TEST(WindowedExchanges, TheRoadOnFourTilesMovesWhatEachTileLacks) {
    // Counted by hand, F16 (2 bytes an element). Whole shards: every tile receives the three
    // other shards of x (16 x 128), of w (32 x 256) and of y (16 x 256), and six of the eight
    // 64 x 64 blocks of w's columns: 4 x (3 x 2048 + 3 x 8192 + 6 x 4096 + 3 x 4096) elements.
    // What the runs need: the tile's column block of w (128 x 64) less its own 32 rows, and all
    // of w's columns (128 x 256) less its own block: 4 x (96 x 64 + 128 x 192) elements.
    const testing::Road road = testing::road(4, Precision::F16{});
    const auto design = testing::lower(road.graph, 4, road.formats, {}, ExchangeMode::Design);
    const auto windows = testing::lower(road.graph, 4, road.formats, {}, ExchangeMode::Windows);
    ASSERT_TRUE(design && windows);
    EXPECT_EQ(low::exchange_traffic(design->program), (low::ExchangeTraffic{540672, 135168, 245760}));
    EXPECT_EQ(low::exchange_traffic(windows->program), (low::ExchangeTraffic{245760, 61440, 245760}));
}

// The road on four tiles lowered with windows, and its check.
class WindowDamage : public ::testing::Test {
protected:
    void SetUp() override {
        built_ = testing::road(4, Precision::F16{});
        auto lowered = testing::lower(built_.graph, 4, built_.formats, {}, ExchangeMode::Windows);
        ASSERT_TRUE(lowered) << lowered.error();
        lowered_ = std::move(*lowered);
        inputs_ = testing::inputs_for(built_.graph, 5);
        ASSERT_TRUE(run().passed);
    }

    CheckReport run() const {
        auto report = check(built_.graph, lowered_.planned, lowered_.program, inputs_);
        EXPECT_TRUE(report) << to_string(report.error());
        return report ? *report : CheckReport{};
    }

    testing::Road built_;
    testing::Lowered lowered_;
    TensorMap inputs_;
};

TEST_F(WindowDamage, AWindowShiftedByOneIsAFaultOfItsRunOnItsTile) {
    // Tile 2's rearrangement of w into columns reads 128 rows in windows of 32 from the four tiles.
    std::vector<low::TileWork>& work = lowered_.program.tiles[2].work;
    std::size_t at = 0;
    while (at < work.size() && !(work[at].is<low::TileWork::Kernel>() &&
                                 work[at].get_if<low::TileWork::Kernel>()->run.inputs[0].views.size() == 4)) {
        ++at;
    }
    ASSERT_LT(at, work.size());
    low::ShardView& view = work[at].get_if<low::TileWork::Kernel>()->run.inputs[0].views[1];
    std::vector<low::ShardExtent> shifted(view.extents.begin(), view.extents.end());
    ++shifted.front().start;
    ++shifted.front().logical_end;
    ++shifted.front().physical_end;
    view.extents = low::ShardExtents(shifted);
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.fault) << to_string(report);
    EXPECT_EQ(report.fault->tile, 2);
    EXPECT_EQ(report.fault->entry, std::vector<std::uint32_t>{static_cast<std::uint32_t>(at)});
}

TEST_F(WindowDamage, ADroppedTransferIsNamedByTheTileAndTheRunThatReadItsWindow) {
    // The first phase brings w's rows into the column blocks; drop the transfer to tile 3.
    low::ExchangePhase& phase = lowered_.program.exchange_phases[0];
    const auto to_tile_3 = std::ranges::find_if(phase.transfers, [&](const low::LogicalExchange& transfer) {
        return lowered_.program.shards[transfer.destinations.front().index()].tile == 3;
    });
    ASSERT_NE(to_tile_3, phase.transfers.end());
    phase.transfers.erase(to_tile_3);
    const CheckReport report = run();
    EXPECT_FALSE(report.passed);
    ASSERT_TRUE(report.divergence) << to_string(report);
    EXPECT_EQ(report.divergence->tile, 3);
    EXPECT_EQ(report.divergence->operation_kind, "Rearrange");
}

}  // namespace
}  // namespace codegen::sim
