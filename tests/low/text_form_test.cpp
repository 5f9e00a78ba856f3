// The text form of tile-lowering records, maps and errors, character for character.
#include <gtest/gtest.h>

#include <sstream>

#include "codegen/low.hpp"
#include "low/lowering_state.hpp"
#include "mid_fixtures.hpp"

namespace codegen::low {
namespace {

// Variants without fields print their bare name, and a variant with one field wraps it in
// parentheses. One with several fields prints braces, naming each field in declaration order. A
// mid::LayoutError converts into LowLoweringError and prints wrapped in Layout(...).
TEST(LowTextForm, ErrorsPrintTheirVariantAndFields) {
    const std::vector<std::pair<LowLoweringError, std::string>> cases = {
        {LowLoweringError::EmptyTileGroup{}, "EmptyTileGroup"},
        {LowLoweringError::TileCountMismatch{MidValueId(1), 2, 4},
         "TileCountMismatch { value: MidValueId(1), declared: 2, scheduled: 4 }"},
        {LowLoweringError::UnknownValue{MidValueId(7)}, "UnknownValue(MidValueId(7))"},
        {LowLoweringError::ResultArity{}, "ResultArity"},
        {LowLoweringError::MissingOperatorPlan{}, "MissingOperatorPlan"},
        {LowLoweringError::InvalidOperatorPlan{}, "InvalidOperatorPlan"},
        {LowLoweringError::InvalidRepeat{}, "InvalidRepeat"},
        {LowLoweringError::IdOverflow{}, "IdOverflow"},
        {mid::LayoutError(mid::LayoutError::IndivisibleAxis{0, 7, 4}),
         "Layout(IndivisibleAxis { axis: 0, extent: 7, block_size: 4 })"},
    };
    // Both to_string and operator<< are checked against one expected text, so the two printing
    // paths cannot drift apart.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(to_string(error), text);
        std::ostringstream stream;
        stream << error;
        EXPECT_EQ(stream.str(), text);
    }
}

TEST(LowTextForm, ProgramRecordsPrintFieldsInDeclarationOrder) {
    // Lowering on one tile gives each value a single canonical shard, so shard 6 is value 6's own
    // shard, defined by Value(MidValueId(6)) and spanning the whole 64 by 256 shape.
    const auto program = *lower_to_tiles(fixtures::road_mid_graph(1), {1});
    // With no padding added, logical_end and physical_end agree, here 64 and 256 on the two axes.
    EXPECT_EQ(to_string(program.shards[6]),
              "LowShard { id: LowShardId(6), tile: 0, tensor_type: TensorType { shape: [64, 256], format: "
              "TensorFormat { precision: F16, layout: Layout { order: RowMajor, tiling: TensorTiling { tile_count: 1, "
              "replicas: 1, axes: [AxisTiling { axis: FromEnd(2), partitions: 1, block_size: 1, padding: Reject }] }, "
              "memory_class: VekStandard } } }, extents: [ShardExtent { axis: 0, start: 0, logical_end: 64, "
              "physical_end: 64 }, ShardExtent { axis: 1, start: 0, logical_end: 256, physical_end: 256 }], "
              "definition: Value(MidValueId(6)) }");
    // Tile 0's last work item is the GELU run from shard 5 into shard 6. Optional fields print as
    // Some(...), and every nested record prints in full, so the operand requirements repeat the
    // whole tensor format.
    EXPECT_EQ(to_string(program.tiles[0].work.back()),
              "Kernel(KernelRun { source: Some(OperationId(1)), kernel: Planned(Gelu), inputs: [KernelOperand { views: "
              "[ShardView { shard: LowShardId(5), extents: [ShardExtent { axis: 0, start: 0, logical_end: 64, "
              "physical_end: 64 }, ShardExtent { axis: 1, start: 0, logical_end: 256, physical_end: 256 }] }] }], "
              "output: ShardView { shard: LowShardId(6), extents: [ShardExtent { axis: 0, start: 0, logical_end: 64, "
              "physical_end: 64 }, ShardExtent { axis: 1, start: 0, logical_end: 256, physical_end: 256 }] }, "
              "requirements: Some(OperatorRequirements { inputs: [OperandRequirement { format: TensorFormat { "
              "precision: F16, layout: Layout { order: RowMajor, tiling: TensorTiling { tile_count: 1, replicas: 1, "
              "axes: [AxisTiling { axis: FromEnd(2), partitions: 1, block_size: 1, padding: Reject }] }, "
              "memory_class: VekStandard } }, alignment: 8, access_tail_bytes: 0 }], output: OperandRequirement { "
              "format: TensorFormat { precision: F16, layout: Layout { order: RowMajor, tiling: TensorTiling { "
              "tile_count: 1, replicas: 1, axes: [AxisTiling { axis: FromEnd(2), partitions: 1, block_size: 1, "
              "padding: Reject }] }, memory_class: VekStandard } }, alignment: 8, access_tail_bytes: 0 }, "
              "output_aliasing: Fresh, memory_relations: [] }) })");
    // The extent {0, 0, 1, 2} reads as axis 0, start 0, logical_end 1, physical_end 2, so its text
    // shows a physical end past the logical one.
    EXPECT_EQ(to_string(ExchangePhase{ExchangePhaseId(2), {{ShardView{LowShardId(3), {{0, 0, 1, 2}}}, {LowShardId(9)}}}}),
              "ExchangePhase { id: ExchangePhaseId(2), transfers: [LogicalExchange { source: ShardView { shard: "
              "LowShardId(3), extents: [ShardExtent { axis: 0, start: 0, logical_end: 1, physical_end: 2 }] }, "
              "destinations: [LowShardId(9)] }] }");
    // The run is filled field by field; invariants is left empty and still prints as [].
    RepeatRun run;
    run.count = 3;
    // Carried bindings list initial, argument, yielded and result in that order; iterated bindings
    // list the per-iteration inputs, then the argument.
    run.carried = {{LowShardId(0), LowShardId(1), LowShardId(2), LowShardId(3)}};
    run.iterated = {{{LowShardId(4)}, LowShardId(5)}};
    // The body prints inline as its TileWorkList, here for tile 2 with one exchange of phase 0.
    run.body = TileWorkList{2, {TileWork::Exchange{ExchangePhaseId(0)}}};
    EXPECT_EQ(to_string(TileWork(TileWork::Repeat{run})),
              "Repeat(RepeatRun { count: 3, carried: [RepeatCarried { initial: LowShardId(0), argument: LowShardId(1), "
              "yielded: LowShardId(2), result: LowShardId(3) }], invariants: [], iterated: [RepeatIterated { inputs: "
              "[LowShardId(4)], argument: LowShardId(5) }], body: TileWorkList { tile: 2, work: "
              "[Exchange(ExchangePhaseId(0))] } })");
    // A precision with fields prints in braces with the field named; one without fields prints its
    // bare name.
    EXPECT_EQ(to_string(TileKernel(TileKernel::Cast{mid::Precision::F16{}, mid::Precision::F8F143{-3}})),
              "Cast { from: F16, to: F8F143 { scale_exponent: -3 } }");
    // Names print quoted, with the quotes escaped in the expected text.
    EXPECT_EQ(to_string(program.inputs[1]),
              "LowInput { name: \"w\", kind: Parameter, value: MidValueId(1), shards: [LowShardId(1)] }");
    EXPECT_EQ(to_string(program.outputs[0]), "LowValue { value: MidValueId(6), shards: [LowShardId(6)] }");
    // A config built from a tile count alone prints its exchange as Design.
    EXPECT_EQ(to_string(LowLoweringConfig{4}), "LowLoweringConfig { tile_count: 4, exchange: Design }");
}

// Working maps print as {key: value, ...} ordered by key, not by insertion.
TEST(LowTextForm, WorkingRecordsPrintAsTheMapsTheyStandFor) {
    ResidentCopies resident;
    // insert takes the source shard, the tile and the copy held on that tile.
    resident.insert(LowShardId(3), 2, LowShardId(12));
    resident.insert(LowShardId(1), 0, LowShardId(13));
    // Keys order by source shard first: source 1 prints before source 3 though it was inserted
    // second.
    EXPECT_EQ(to_string(resident),
              "{ResidentKey { source: LowShardId(1), tile: 0 }: LowShardId(13), "
              "ResidentKey { source: LowShardId(3), tile: 2 }: LowShardId(12)}");
    ShardTransfers transfers;
    // add groups destinations under their source. Within a source they keep the order they were
    // added, 12 then 14, while the sources print sorted.
    transfers.add(LowShardId(3), LowShardId(12));
    transfers.add(LowShardId(1), LowShardId(13));
    transfers.add(LowShardId(3), LowShardId(14));
    EXPECT_EQ(to_string(transfers), "{LowShardId(1): [LowShardId(13)], LowShardId(3): [LowShardId(12), LowShardId(14)]}");
    // An AxisRange prints a single end, with no logical and physical split.
    EXPECT_EQ(to_string(AxisRange{1, 64, 128}), "AxisRange { axis: 1, start: 64, end: 128 }");

    // A graph with no operations and one rank-1 F32 value of 2 elements, replicated on one tile.
    fixtures::GraphBuilder b(1);
    b.value({2}, mid::Precision::F32{}, mid::Layout::row_major(mid::TensorTiling::replicated(1)));
    // The freshly created state holds the config and one shard per value per tile. canonical is
    // indexed by value, then by tile, and there are no exchange phases.
    EXPECT_EQ(to_string(*LoweringState::create(b.graph(), {1})),
              "LoweringState { config: LowLoweringConfig { tile_count: 1, exchange: Design }, shards: [LowShard { id: LowShardId(0), "
              "tile: 0, tensor_type: TensorType { shape: [2], format: TensorFormat { precision: F32, layout: Layout { "
              "order: RowMajor, tiling: TensorTiling { tile_count: 1, replicas: 1, axes: [] }, memory_class: "
              "VekStandard } } }, extents: [ShardExtent { axis: 0, start: 0, logical_end: 2, physical_end: 2 }], "
              "definition: Value(MidValueId(0)) }], canonical: [[LowShardId(0)]], phases: [] }");
}

}  // namespace
}  // namespace codegen::low
