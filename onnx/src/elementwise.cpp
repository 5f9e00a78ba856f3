// The elementwise operators: each unary and binary function of the library's tables by its ONNX
// name, Clip with its bounds, the variadic Sum, Mean, Min and Max as chains of binary operations,
// and Dropout in inference.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

std::optional<graph::UnaryFunctionKind> unary_named(std::string_view onnx_name) {
// Expands to one comparison per table row. Rows whose ONNX name is empty are skipped, so they can
// never match an op_type.
#define CODEGEN_UNARY_NAMED_(Name, file_name, name, ...) \
    if (!std::string_view(name).empty() && onnx_name == (name)) return graph::UnaryFunctionKind::Name;
    CODEGEN_UNARY_FUNCTIONS(CODEGEN_UNARY_NAMED_)
#undef CODEGEN_UNARY_NAMED_
    return std::nullopt;
}

std::optional<graph::BinaryFunctionKind> binary_named(std::string_view onnx_name) {
// Unlike the unary table, there is no empty-name guard here, so every row is compared.
#define CODEGEN_BINARY_NAMED_(Name, file_name, name) \
    if (onnx_name == (name)) return graph::BinaryFunctionKind::Name;
    CODEGEN_BINARY_FUNCTIONS(CODEGEN_BINARY_NAMED_)
#undef CODEGEN_BINARY_NAMED_
    return std::nullopt;
}

// Before opset 7, elementwise operators broadcast only when told to, and then possibly along an
// axis.
Result<void> old_broadcast(Scope& scope, const Call& call) {
    // Explicit broadcasting without an axis attribute is let through; only the axis form is
    // refused.
    if (scope.importer().opset < 7 && find_attribute(call.node, "axis") != nullptr &&
        int_attribute(call.node, "broadcast", 0) != 0) {
        return refuse("broadcasting along an axis attribute is not supported");
    }
    return {};
}

// One of Clip's bounds from its input: absent, or a constant scalar.
Result<std::optional<float>> clip_bound(Scope& scope, const Call& call, std::size_t index, std::string_view name) {
    // An input that is absent or left as an empty name keeps the function's default bound.
    if (call.inputs.size() <= index || !call.inputs[index]) return std::optional<float>();
    const Constant* constant = scope.needed_constant(*call.inputs[index]);
    if (constant == nullptr) {
        return refuse("its bound " + quoted(name) + " is given at run time; only constant bounds are supported");
    }
    const auto value = scalar_value(*constant);
    if (!value) return refuse("its bound " + quoted(name) + " is not a scalar");
    // The bound is narrowed to float, the type of the function's alpha and beta.
    return std::optional<float>(static_cast<float>(*value));
}

// The fold of a binary function over the node's operands, left to right.
Result<Outputs> chain(Scope& scope, const Call& call, const graph::OperationKind& kind,
                      std::optional<float> scale_by = std::nullopt) {
    // Folds left to right: Sum(a, b, c) becomes Sum(Sum(a, b), c).
    std::optional<ValueId> result;
    for (std::size_t i = 0; i < call.inputs.size(); ++i) {
        if (!call.inputs[i]) return refuse("input " + std::to_string(i) + " is missing");
        CODEGEN_TRY(operand, scope.operand(*call.inputs[i]));
        // If any operand has no value, the whole node yields no outputs.
        if (!operand) return Outputs();
        if (!result) {
            result = *operand;
            continue;
        }
        CODEGEN_TRY(next, scope.sink().apply(kind, {*result, *operand}));
        result = next;
    }
    // A single input without scaling adds no operation; the output is the input's own entry.
    if (call.inputs.size() == 1 && !scale_by) return Scope::part(call.input(0));
    if (scale_by) {
        graph::UnaryFunction scale = graph::unary_function(graph::UnaryFunctionKind::Scale);
        scale.alpha = *scale_by;
        return scope.single(scope.sink().apply(graph::OperationKind::Unary{scale}, {*result}));
    }
    return scope.single(*result);
}

}  // namespace

// Registers a float scalar constant named after the node's output plus `what`, so each use gets a
// distinct name, and returns its graph value.
Result<ValueId> scalar_operand(Scope& scope, const Call& call, std::string_view what, double value) {
    const std::size_t index = scope.importer().made_constant(call.output_name() + "." + std::string(what),
                                                             Constant{::onnx::TensorProto::FLOAT, TensorData{{}, {value}}});
    return scope.sink().constant(index);
}

Result<Outputs> handle_unary(Scope& scope, const Call& call) {
    const auto kind = unary_named(call.node.op_type());
    if (!kind) return refuse("it is not an elementwise function");
    // Erf is first tried as part of the GELU pattern, and handled as a plain function only if that
    // pattern does not apply.
    if (*kind == graph::UnaryFunctionKind::Erf) {
        CODEGEN_TRY(step, gelu_erf(scope, call));
        if (step) return step;
    }
    const graph::FunctionInfo& info = graph::info(*kind);
    graph::UnaryFunction function = graph::unary_function(*kind);
    // From opset 11, Clip takes its bounds as inputs 1 and 2; before that they come from
    // attributes, like every other function.
    if (*kind == graph::UnaryFunctionKind::Clip && scope.importer().opset >= 11) {
        // From opset 11 the bounds are the optional inputs 1 and 2.
        CODEGEN_TRY(low, clip_bound(scope, call, 1, info.alpha_name));
        CODEGEN_TRY(high, clip_bound(scope, call, 2, info.beta_name));
        if (low) function.alpha = *low;
        if (high) function.beta = *high;
    } else {
        // Every path except opset-11 Clip accepts a single input only.
        if (call.inputs.size() > 1) return refuse("it has " + std::to_string(call.inputs.size()) + " inputs");
        if (!info.alpha_name.empty()) function.alpha = float_attribute(call.node, info.alpha_name, info.alpha_default);
        if (!info.beta_name.empty()) function.beta = float_attribute(call.node, info.beta_name, info.beta_default);
    }
    // Of a constant the graph cannot hold (shape arithmetic, such as the negated axis of a
    // normalization), the function folds in the constant's own type: whole numbers for an integer.
    if (const Constant* constant = scope.constant_of(call.input(0)); constant && !precision_of(constant->element_type)) {
        // Every type other than DOUBLE and BFLOAT16 folds to whole numbers: Sqrt of an integer 10
        // gives 3, not 3.162.
        const bool whole = constant->element_type != ::onnx::TensorProto::DOUBLE &&
                           constant->element_type != ::onnx::TensorProto::BFLOAT16;
        // The constant is paired with itself only to reuse the binary helper; the second argument
        // is ignored.
        auto folded = elementwise(*constant, *constant, [&](double x, double) {
            const double y = graph::apply(function, x);
            return whole ? std::trunc(y) : y;
        });
        if (!folded) return refuse(folded.error());
        return scope.constant_output(call.output_name(), std::move(*folded));
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    return scope.single(scope.sink().apply(graph::OperationKind::Unary{function}, {*value}));
}

// Integer constant arithmetic is folded first. Then Mul and Div with two present inputs get a
// chance to continue a recognised pattern. Everything else becomes a chain of binary operations.
Result<Outputs> handle_binary(Scope& scope, const Call& call) {
    const auto kind = binary_named(call.node.op_type());
    if (!kind) return refuse("it is not an elementwise function");
    if (auto folded = fold_integer_arithmetic(scope, call, *kind)) return std::move(*folded);
    if (call.inputs.size() == 2 && call.inputs[0] && call.inputs[1]) {
        if (*kind == graph::BinaryFunctionKind::Mul) {
            CODEGEN_TRY(step, pattern_mul(scope, call));
            if (step) return step;
        } else if (*kind == graph::BinaryFunctionKind::Div) {
            CODEGEN_TRY(step, pattern_div(scope, call));
            if (step) return step;
        }
    }
    CODEGEN_CHECK(old_broadcast(scope, call));
    return chain(scope, call, graph::OperationKind::Binary{graph::BinaryFunction{*kind}});
}

// Mean is a Sum chain followed by a scale of 1/n: four inputs give alpha 0.25. A single input
// passes straight through.
Result<Outputs> handle_mean(Scope& scope, const Call& call) {
    if (call.inputs.size() == 1) return Scope::part(call.input(0));
    return chain(scope, call, graph::OperationKind::Binary{graph::BinaryFunction{graph::BinaryFunctionKind::Sum}},
                 static_cast<float>(1.0 / static_cast<double>(call.inputs.size())));
}

// Dropout computes nothing in inference: its output is its input, and its mask, where asked for,
// is all true (a BOOL tensor, refused as such if the model uses it).
Result<Outputs> handle_dropout(Scope& scope, const Call& call) {
    // Before opset 7, is_test defaults to 0, so Dropout is refused unless the model sets it.
    if (scope.importer().opset < 7 && int_attribute(call.node, "is_test", 0) == 0) {
        return refuse("is_test is 0, and dropout in training is not supported");
    }
    // A training_mode input must be a known constant scalar equal to zero.
    if (call.inputs.size() > 2 && call.inputs[2]) {
        const Constant* training = scope.constant_of(*call.inputs[2]);
        const auto mode = training ? scalar_value(*training) : std::nullopt;
        if (!mode) return refuse("its training_mode is not a constant scalar");
        if (*mode != 0.0) return refuse("training_mode is true, and dropout in training is not supported");
    }
    std::vector<Entry> outputs{call.input(0)};
    if (call.node.output_size() > 1 && !call.node.output(1).empty()) {
        std::optional<TensorShape> shape;
        if (const Constant* data = scope.constant_of(call.input(0))) {
            shape = TensorShape(data->data.shape);
        } else if (const auto* value = std::get_if<GraphRef>(&call.input(0))) {
            shape = scope.sink().shape(value->value);
        }
        // If the input's shape is unknown, no mask can be built and the node yields no outputs.
        if (!shape) return Outputs();
        // A scalar has no dimensions, so its mask holds one element.
        std::size_t count = 1;
        for (const auto extent : shape->dimensions) count *= extent;
        Constant mask{::onnx::TensorProto::BOOL, TensorData{{shape->dimensions.begin(), shape->dimensions.end()},
                                                            std::vector<double>(count, 1.0)}};
        // The mask is registered as a constant under the node's second output name, so later nodes
        // find it by that name.
        outputs.emplace_back(ConstantRef{scope.importer().made_constant(call.node.output(1), std::move(mask))});
    }
    return Outputs(std::move(outputs));
}

}  // namespace codegen::onnx::detail
