// Layer normalization: the operator itself, with its mean and inverse standard deviation where the
// model asks for them.
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

// Either operand coming back empty makes the whole call yield no outputs rather than a refusal.
// The default bias is a zero constant named after the output, and the mean and inverse deviation
// are built only when the node names them.
Result<Outputs> handle_layer_normalization(Scope& scope, const Call& call) {
    CODEGEN_TRY(x, scope.operand(call.input(0)));
    CODEGEN_TRY(scale, scope.operand(call.input(1)));
    if (!x || !scale) return Outputs();
    const std::size_t rank = scope.rank(*x);
    const std::int64_t axis = int_attribute(call.node, "axis", -1);
    const auto signed_rank = static_cast<std::int64_t>(rank);
    // For rank 3 the accepted axes are -3 through 2; anything else is refused before the axis is
    // turned into an unsigned index.
    if (axis < -signed_rank || axis >= signed_rank) {
        return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    // A negative axis counts from the end: axis -1 on a rank-3 input becomes 2. Epsilon defaults
    // to 1e-5 when the attribute is absent.
    const graph::LayerNormalizationFunction function{static_cast<std::uint32_t>(axis < 0 ? axis + signed_rank : axis),
                                                     float_attribute(call.node, "epsilon", 1e-5f)};
    std::optional<ValueId> bias;
    if (call.inputs.size() > 2 && call.inputs[2]) {
        CODEGEN_TRY(given, scope.operand(*call.inputs[2]));
        if (!given) return Outputs();
        bias = *given;
    } else {
        // No bias: a zero one of the scale's shape.
        const auto shape = scope.sink().shape(*scale);
        if (!shape) return refuse("it has no bias, and the scale's shape is not known to make a zero one");
        // The zero bias holds one element per element of the scale. A scale of shape [4, 8] gives
        // 32 zeros, and a scale with no dimensions gives one.
        std::size_t count = 1;
        for (const auto extent : shape->dimensions) count *= extent;
        const std::size_t index = scope.importer().made_constant(
            call.output_name() + ".bias",
            Constant{::onnx::TensorProto::FLOAT,
                     TensorData{{shape->dimensions.begin(), shape->dimensions.end()}, std::vector<double>(count, 0.0)}});
        CODEGEN_TRY(zero, scope.sink().constant(index));
        bias = zero;
    }
    CODEGEN_TRY(y, scope.sink().apply(graph::OperationKind::LayerNormalization{function}, {*x, *scale, *bias}));
    std::vector<Entry> outputs{GraphRef{y}};
    // An optional output is asked for only when the node has that slot and its name is not empty.
    const bool mean_asked = call.node.output_size() > 1 && !call.node.output(1).empty();
    const bool deviation_asked = call.node.output_size() > 2 && !call.node.output(2).empty();
    if (!mean_asked && !deviation_asked) return Outputs(std::move(outputs));
    // The mean and 1 / sqrt(variance + epsilon) over the normalized axes, with those axes kept.
    graph::RowWiseFunction mean_function{graph::RowFunctionKind::ReduceMean, {}, true};
    // The reduced axes run from the normalized axis to the last one, so rank 3 with axis 1 reduces
    // axes {1, 2}. Keeping them lets the mean broadcast back against x.
    for (std::uint32_t a = function.axis; a < rank; ++a) mean_function.axes.push_back(a);
    CODEGEN_TRY(mean, scope.sink().apply(graph::OperationKind::RowWise{mean_function}, {*x}));
    outputs.emplace_back(GraphRef{mean});
    // The mean takes output position 1 whenever any extra output is asked for, since the inverse
    // deviation must sit at position 2.
    if (!deviation_asked) return Outputs(std::move(outputs));
    const auto binary = [](graph::BinaryFunctionKind kind) { return graph::OperationKind::Binary{graph::BinaryFunction{kind}}; };
    const auto unary = [](graph::UnaryFunctionKind kind) { return graph::OperationKind::Unary{graph::unary_function(kind)}; };
    // The variance is the mean of squared differences from the mean, reduced with the same kept
    // axes, so epsilon and the later steps keep that shape.
    CODEGEN_TRY(centred, scope.sink().apply(binary(graph::BinaryFunctionKind::Sub), {*x, mean}));
    CODEGEN_TRY(square, scope.sink().apply(binary(graph::BinaryFunctionKind::Mul), {centred, centred}));
    CODEGEN_TRY(variance, scope.sink().apply(graph::OperationKind::RowWise{mean_function}, {square}));
    CODEGEN_TRY(epsilon, scalar_operand(scope, call, "epsilon", function.epsilon));
    CODEGEN_TRY(shifted, scope.sink().apply(graph::OperationKind::Add{}, {variance, epsilon}));
    CODEGEN_TRY(deviation, scope.sink().apply(unary(graph::UnaryFunctionKind::Sqrt), {shifted}));
    CODEGEN_TRY(inverse, scope.sink().apply(unary(graph::UnaryFunctionKind::Reciprocal), {deviation}));
    outputs.emplace_back(GraphRef{inverse});
    return Outputs(std::move(outputs));
}

}  // namespace codegen::onnx::detail
