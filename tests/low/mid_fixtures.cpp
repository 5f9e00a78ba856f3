// Mid-level graphs built by hand, shaped as format planning makes them.
#include "mid_fixtures.hpp"

#include <utility>

namespace codegen::low::fixtures {

using mid::MemoryOperand;
using mid::MemoryRelation;
using mid::OperandRequirement;
using mid::OperatorDispatch;
using mid::TileKernelSpec;

// Builds the AMP GEMM plan that tests compare planning's output against. The left operand must be
// in amp_left(64, tiles), the right in amp_right(64, tiles) and the output in amp_output(tiles),
// each aligned to 32. The two block sizes pass straight into the blocked dispatch.
mid::OperatorPlan gemm_plan(std::uint16_t tiles, Precision precision, std::uint32_t inner_block,
                            std::uint32_t output_column_block) {
    // The access tail is eight elements' worth of bytes, e.g. 16 for a precision whose bytes() is
    // 2; only the left operand is given a tail.
    const std::uint32_t tail = static_cast<std::uint32_t>(8 * precision.bytes());
    OperandRequirement left(TensorFormat{precision, Layout::amp_left(64, tiles)}, 32);
    left.access_tail_bytes = tail;
    // Field order is inputs, output, output aliasing, memory relations; the single relation ties
    // the output to input 0, the left operand.
    const mid::OperatorRequirements requirements{
        {left, OperandRequirement(TensorFormat{precision, Layout::amp_right(64, tiles)}, 32)},
        OperandRequirement(TensorFormat{precision, Layout::amp_output(tiles)}, 32),
        mid::OutputAliasing::Fresh{},
        {MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}}},
    };
    // Accumulation is F32 whatever `precision` is, so an F32 plan differs from an F16 one only in
    // its element precision.
    const auto accumulate = mid::AccumulationPrecision::F32;
    // The dispatch carries two kernel specs that differ only in mode, Initialize and Accumulate,
    // followed by the inner and output-column block sizes.
    return mid::OperatorPlan{
        mid::MidOperator::Gemm{precision, accumulate},
        OperatorDispatch::BlockedGemm{TileKernelSpec::Gemm{precision, accumulate, mid::GemmKernelMode::Initialize},
                                      TileKernelSpec::Gemm{precision, accumulate, mid::GemmKernelMode::Accumulate},
                                      inner_block, output_column_block},
        requirements,
    };
}

// Every operand, the inputs in order and then the output, gets alignment 8 and no access tail, and
// the requirements list no memory relations.
mid::OperatorPlan pointwise_plan(mid::MidOperator operator_, TileKernelSpec kernel, std::vector<TensorFormat> inputs,
                                 TensorFormat output) {
    mid::OperatorRequirements requirements;
    // `inputs` is taken by value, so its formats can be moved into the requirements rather than
    // copied.
    for (TensorFormat& format : inputs) requirements.inputs.emplace_back(std::move(format), 8);
    requirements.output = OperandRequirement(std::move(output), 8);
    requirements.output_aliasing = mid::OutputAliasing::Fresh{};
    return mid::OperatorPlan{std::move(operator_), OperatorDispatch::Pointwise{std::move(kernel)},
                             std::move(requirements)};
}

// The new id is the table's size before the push, so ids equal positions. The origin comes from
// next_origin_, which only this method advances, so each call stands for a graph value no earlier
// call had. E.g. on a fresh builder value, copy_of, value give ids 0, 1, 2 with origins 0, 0, 1.
MidValueId GraphBuilder::value(graph::TensorShape shape, Precision precision, Layout layout) {
    const MidValueId id(static_cast<std::uint32_t>(graph_.values.size()));
    graph_.values.push_back(
        mid::MidValue{id, mid::TensorType(std::move(shape), {precision, std::move(layout)}), graph::ValueId(next_origin_++)});
    return id;
}

// Keeps the shape and origin of `like`, which must already be in the table since its index is read
// directly, and takes the new precision and layout; next_origin_ is not advanced, so conversions
// add no graph value.
MidValueId GraphBuilder::copy_of(MidValueId like, Precision precision, Layout layout) {
    const MidValueId id(static_cast<std::uint32_t>(graph_.values.size()));
    const mid::MidValue& original = graph_.values[like.index()];
    graph_.values.push_back(mid::MidValue{
        id, mid::TensorType(original.tensor_type.shape, {precision, std::move(layout)}), original.origin});
    return id;
}

// The value is created first and then listed as a graph input, so inputs appear in call order.
MidValueId GraphBuilder::input(std::string name, graph::GraphInputKind kind, graph::TensorShape shape,
                               Precision precision, Layout layout) {
    const MidValueId id = value(std::move(shape), precision, std::move(layout));
    graph_.inputs.push_back(mid::MidInput{std::move(name), kind, id});
    return id;
}

// Appends a Rearrange from `from`'s layout to `to` onto whichever list is passed, which lets loop
// bodies use it too; the result keeps the origin and precision of `from`, and `source` becomes the
// operation's graph operation id.
MidValueId GraphBuilder::rearrange(std::vector<MidOperation>& operations, MidValueId from, Layout to,
                                   std::uint32_t source) {
    // The old layout is copied out before copy_of pushes onto the value table, since type()
    // returns a reference into that table.
    const Layout original = type(from).format.layout;
    const MidValueId result = copy_of(from, type(from).format.precision, to);
    operations.push_back(MidOperation{graph::OperationId(source), {from}, {result},
                                      mid::MidOperationKind::Rearrange{original, std::move(to)}, std::nullopt, 0});
    return result;
}

// Built like rearrange, but with a CastPrecision from the old precision to `to`, the layout kept.
MidValueId GraphBuilder::cast(std::vector<MidOperation>& operations, MidValueId from, Precision to,
                              std::uint32_t source) {
    const Precision original = type(from).format.precision;
    const MidValueId result = copy_of(from, to, type(from).format.layout);
    operations.push_back(MidOperation{graph::OperationId(source), {from}, {result},
                                      mid::MidOperationKind::CastPrecision{original, to}, std::nullopt, 0});
    return result;
}

// Rank 2 only: the result is [left rows, right columns], e.g. [64, 128] by [128, 256] gives [64,
// 256], as a new graph value; the operation's kind is the plan's operator and the whole plan is
// stored with it.
MidValueId GraphBuilder::gemm(std::vector<MidOperation>& operations, MidValueId left, MidValueId right,
                              std::uint32_t source, const mid::OperatorPlan& plan) {
    const graph::TensorShape shape{type(left).shape.dimensions[0], type(right).shape.dimensions[1]};
    const MidValueId result = value(shape, type(left).format.precision, Layout::amp_output(tiles_));
    operations.push_back(MidOperation{graph::OperationId(source), {left, right}, {result},
                                      mid::MidOperationKind::Operator{plan.operator_}, plan, 0});
    return result;
}

// Shape and format copy the input's, and the pointwise plan asks for that same format on input and
// output.
MidValueId GraphBuilder::gelu(std::vector<MidOperation>& operations, MidValueId input, std::uint32_t source) {
    const TensorFormat format = type(input).format;
    const MidValueId result = value(type(input).shape, format.precision, format.layout);
    auto plan = pointwise_plan(mid::MidOperator::Gelu{}, TileKernelSpec::Gelu{}, {format}, format);
    operations.push_back(MidOperation{graph::OperationId(source), {input}, {result},
                                      mid::MidOperationKind::Operator{plan.operator_}, std::move(plan), 0});
    return result;
}

// Both inputs and the output are required in the left's format; the right's own format is not
// consulted.
MidValueId GraphBuilder::add(std::vector<MidOperation>& operations, MidValueId left, MidValueId right,
                             std::uint32_t source) {
    const TensorFormat format = type(left).format;
    const MidValueId result = value(type(left).shape, format.precision, format.layout);
    auto plan = pointwise_plan(mid::MidOperator::Add{}, TileKernelSpec::Add{}, {format, format}, format);
    operations.push_back(MidOperation{graph::OperationId(source), {left, right}, {result},
                                      mid::MidOperationKind::Operator{plan.operator_}, std::move(plan), 0});
    return result;
}

namespace {

// x, w and the GEMM of their AMP forms (graph operation 0); returns the GEMM's result.
MidValueId road_gemm(GraphBuilder& b, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
    // All three operations use source 0, so the conversions are charged to the GEMM's graph
    // operation; with the inputs made first, values are numbered 0 x, 1 w, 2 x left, 3 w right, 4
    // the result.
    const std::uint16_t n = b.tiles();
    std::vector<MidOperation>& ops = b.graph().operations;
    const MidValueId x = b.input("x", graph::GraphInputKind::Host, {rows, inner}, Precision::F16{}, Layout::row_sharded(n));
    const MidValueId w =
        b.input("w", graph::GraphInputKind::Parameter, {inner, columns}, Precision::F16{}, Layout::row_sharded(n));
    const MidValueId x_left = b.rearrange(ops, x, Layout::amp_left(64, n), 0);
    const MidValueId w_right = b.rearrange(ops, w, Layout::amp_right(64, n), 0);
    return b.gemm(ops, x_left, w_right, 0, gemm_plan(n));
}

}  // namespace

// Adds the rearrangement back to row-sharded and the GELU under source 1, giving values 5 and 6;
// all five operations go into the top-level list.
MidGraph road_mid_graph(std::uint16_t tiles) {
    GraphBuilder b(tiles);
    std::vector<MidOperation>& ops = b.graph().operations;
    const MidValueId y = road_gemm(b, 64, 128, 256);
    const MidValueId y_rows = b.rearrange(ops, y, Layout::row_sharded(tiles), 1);
    const MidValueId z = b.gelu(ops, y_rows, 1);
    b.graph().outputs = {z};
    // The builder is local, so its graph is moved out rather than copied.
    return std::move(b.graph());
}

MidGraph gemm_mid_graph(std::uint16_t tiles, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
    GraphBuilder b(tiles);
    const MidValueId y = road_gemm(b, rows, inner, columns);
    b.graph().outputs = {y};
    return std::move(b.graph());
}

// Values are made in this order: state, the weights, the body's carried and element arguments, any
// body rearrangements, the add's result, then the loop result; body operations go into
// repeat.body.operations yet share the one value table.
MidGraph repeat_mid_graph(std::uint16_t tiles, std::uint32_t count, std::uint32_t sequence_length,
                          bool rearrange_in_body) {
    GraphBuilder b(tiles);
    // The row count is 2 × tiles, e.g. 8 rows on 4 tiles, so it grows with the tile count.
    const graph::TensorShape shape{2u * tiles, 64};
    const Layout rows = Layout::row_sharded(tiles);
    const MidValueId state = b.input("state", graph::GraphInputKind::Host, shape, Precision::F16{}, rows);
    std::vector<MidValueId> weights;
    // Each weight is a separate parameter named w0, w1, ... and becomes one element of the single
    // iterated sequence.
    for (std::uint32_t i = 0; i < sequence_length; ++i) {
        std::string name = "w";
        name += std::to_string(i);
        weights.push_back(b.input(std::move(name), graph::GraphInputKind::Parameter, shape, Precision::F16{}, rows));
    }
    mid::MidRepeat repeat;
    repeat.count = count;
    repeat.carried_inputs = 1;
    repeat.iterated_inputs = {weights};
    const MidValueId carried = b.value(shape, Precision::F16{}, rows);
    MidValueId element = b.value(shape, Precision::F16{}, rows);
    repeat.body.arguments = {carried, element};
    // The element is rebound to the value after the round trip, so the add reads the
    // twice-rearranged copy, whose origin is still the element's.
    if (rearrange_in_body) {
        const MidValueId spread = b.rearrange(repeat.body.operations, element, Layout::amp_output(tiles), 0);
        element = b.rearrange(repeat.body.operations, spread, rows, 0);
    }
    repeat.body.yields = {b.add(repeat.body.operations, carried, element, 0)};
    const MidValueId result = b.value(shape, Precision::F16{}, rows);
    // The loop lists only the carried state as its operation input; the weights reach it through
    // iterated_inputs.
    b.graph().operations.push_back(MidOperation{graph::OperationId(1), {state}, {result},
                                                mid::MidOperationKind::Repeat{std::move(repeat)}, std::nullopt, 0});
    b.graph().outputs = {result};
    return std::move(b.graph());
}

}  // namespace codegen::low::fixtures
