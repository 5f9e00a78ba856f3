// Planning then tile lowering: the graphs format planning produces lower as the road example says.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "mid_fixtures.hpp"
#include "program_invariants.hpp"

namespace codegen::low {
namespace {

using graph::RegionBuilder;
using graph::RepeatArguments;
using graph::ValueId;

// Builds gelu(gemm(x, w)) from x [64, 128] and w [128, 256], pins both inputs to row-sharded F16
// and runs format planning with the toy cost model; the result is dereferenced unchecked, so
// planning must succeed for every tile count used.
mid::MidGraph planned_road(std::uint16_t tiles) {
    graph::ComputeGraph g;
    const ValueId x = *g.host_input("x", {64, 128});
    const ValueId w = *g.parameter("w", {128, 256});
    (void)g.set_outputs({*g.gelu(*g.gemm(x, w))});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)};
    return *mid::lower(g, mid::LoweringConfig(tiles).with_input(x, rows).with_input(w, rows), mid::ToyCostModel{});
}

// Values are compared by position, so planning must number its values exactly as GraphBuilder does
// for the types to line up.
TEST(Pipeline, PlannedRoadGraphIsTheHandBuiltOneAndLowersLikeTheOverview) {
    for (const std::uint16_t tiles : {1, 2, 4, 8}) {
        SCOPED_TRACE(tiles);
        const mid::MidGraph planned = planned_road(tiles);
        const mid::MidGraph by_hand = fixtures::road_mid_graph(tiles);
        // Same values (types and origins) and the same operations with the same plans.
        ASSERT_EQ(planned.values.size(), by_hand.values.size());
        for (std::size_t i = 0; i < planned.values.size(); ++i) {
            EXPECT_EQ(planned.values[i].tensor_type, by_hand.values[i].tensor_type) << "value " << i;
        }
        ASSERT_EQ(planned.operations.size(), by_hand.operations.size());
        for (std::size_t i = 0; i < planned.operations.size(); ++i) {
            EXPECT_EQ(planned.operations[i].inputs, by_hand.operations[i].inputs);
            EXPECT_EQ(planned.operations[i].kind, by_hand.operations[i].kind);
            EXPECT_EQ(planned.operations[i].operator_plan, by_hand.operations[i].operator_plan) << "operation " << i;
        }

        // The planned graph, not the hand-built one, is what gets lowered.
        const auto program = lower_to_tiles(planned, LowLoweringConfig{tiles});
        ASSERT_TRUE(program.has_value()) << to_string(program.error());
        EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
        if (tiles == 4) {
            EXPECT_EQ(program->shards.size(), 88u);
            // Each phase shows up on every tile as one exchange entry, which is why the string
            // below holds 11 E's.
            EXPECT_EQ(program->exchange_phases.size(), 11u);
            // The string also holds 12 K's; with blocks of 64, 128 / 64 inner blocks times 256 /
            // 64 column blocks gives the eight GEMM steps.
            for (const TileWorkList& list : program->tiles) {
                // Two gathering rearrangements, eight GEMM block steps, the rearrangement back, GELU.
                EXPECT_EQ(fixtures::work_kinds(list), "EKEKEKEKEKEKEKEKEKEKEKK");
            }
        }
    }
}

// Three 64 × 64 parameters form one sequence, and the loop runs three times, multiplying the
// carried state by the current weight.
TEST(Pipeline, PlannedLayerStackKeepsItsLoopOnEveryTile) {
    for (const std::uint16_t tiles : {1, 4}) {
        graph::ComputeGraph g;
        const ValueId state = *g.host_input("state", {64, 64});
        std::vector<ValueId> weights;
        for (int i = 0; i < 3; ++i) weights.push_back(*g.parameter("w", {64, 64}));
        const auto sequence = *g.value_sequence("weights", weights);
        const auto result = g.repeat(3, {state}, {}, {sequence}, [](RegionBuilder& body, const RepeatArguments& args) {
            return std::expected<std::vector<ValueId>, graph::GraphError>(
                std::vector{*body.gemm(args.carried[0], args.iterated[0])});
        });
        (void)g.set_outputs(*result);
        // Each with_input call consumes the config, so it is moved in and the result assigned
        // back.
        mid::LoweringConfig config(tiles);
        for (const ValueId v : {state, weights[0], weights[1], weights[2]}) {
            config = std::move(config).with_input(v, mid::TensorFormat{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)});
        }
        const auto planned = mid::lower(g, config, mid::ToyCostModel{});
        ASSERT_TRUE(planned.has_value());
        const auto program = lower_to_tiles(*planned, LowLoweringConfig{tiles});
        ASSERT_TRUE(program.has_value()) << to_string(program.error());
        EXPECT_TRUE(fixtures::satisfies_program_invariants(*program));
        for (const TileWorkList& list : program->tiles) {
            ASSERT_EQ(fixtures::work_kinds(list), "R");
            // The assertion above guarantees work[0] is a repeat, so the get_if result can be
            // dereferenced.
            const RepeatRun& run = list.work[0].get_if<TileWork::Repeat>()->run;
            EXPECT_EQ(run.count, 3u);
            ASSERT_EQ(run.iterated.size(), 1u);
            EXPECT_EQ(run.iterated[0].inputs.size(), 3u);
            // Each tile's loop body is a work list for that same tile.
            EXPECT_EQ(run.body->tile, list.tile);
        }
    }
}

}  // namespace
}  // namespace codegen::low
