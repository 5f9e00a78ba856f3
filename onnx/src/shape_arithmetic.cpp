// The shape arithmetic exporters write, folded at import: Shape and Size of any value whose shape
// is known, Gather, Concat, Slice, Cast, ConstantOfShape and Range of constants, and the integer
// arithmetic of constants. Their results are constants, which the folds of constant shapes
// (Reshape, Squeeze, Unsqueeze) and every operator that needs a constant take. A Gather or Slice
// of a graph value is a movement (movements.cpp), a Cast of one to float the value itself and to
// float16 the rounding of its values, a Concat of graph values their joining (movements.cpp). Comparisons and logic
// (Equal, Less, Greater, Not, And, Or, ...) fold for constants.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// The shape of a constant or of a graph value; nothing for a part of a pattern.
std::optional<std::vector<std::uint32_t>> shape_of(Scope& scope, const Entry& entry) {
    if (const Constant* constant = scope.constant_of(entry)) return constant->data.shape;
    if (const auto* value = std::get_if<GraphRef>(&entry)) {
        if (const auto shape = scope.sink().shape(value->value)) {
            return std::vector<std::uint32_t>(shape->dimensions.begin(), shape->dimensions.end());
        }
    }
    return std::nullopt;
}

Constant int64_vector(const std::vector<double>& values) {
    return Constant{::onnx::TensorProto::INT64, TensorData{{static_cast<std::uint32_t>(values.size())}, values}};
}

// The integers of the constant input `i`, or the reason it has none.
Result<std::vector<std::int64_t>> integer_input(Scope& scope, const Call& call, std::size_t i, std::string_view what) {
    const Constant* constant = scope.constant_of(call.input(i));
    if (constant == nullptr) return refuse("its " + std::string(what) + " are given at run time; only constants are supported");
    auto list = integers(*constant);
    if (!list) return refuse(list.error());
    return std::move(*list);
}

// The folded constant, or the reason the fold cannot be made.
Result<Outputs> folded(Scope& scope, const Call& call, std::expected<Constant, std::string> result) {
    if (!result) return refuse(result.error());
    return scope.constant_output(call.output_name(), std::move(*result));
}

// An axis or extent position given by an attribute, counted from the end when negative and
// clamped to [0, rank].
std::size_t clamped(std::int64_t position, std::size_t rank) {
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (position < 0) position += signed_rank;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, signed_rank));
}

}  // namespace

Recognised fold_integer_arithmetic(Scope& scope, const Call& call, graph::BinaryFunctionKind kind) {
    std::vector<const Constant*> operands;
    bool integers_among = false;
    for (const auto& input : call.inputs) {
        const Constant* constant = input ? scope.constant_of(*input) : nullptr;
        if (constant == nullptr) return std::nullopt;
        integers_among = integers_among || !precision_of(constant->element_type);
        operands.push_back(constant);
    }
    // Float constants stay operands of the graph's operations, as they always were.
    if (!integers_among) return std::nullopt;
    const bool divides = kind == graph::BinaryFunctionKind::Div;
    if (divides && std::ranges::find(operands.back()->data.values, 0.0) != operands.back()->data.values.end()) {
        return Result<Outputs>(refuse("it divides by 0"));
    }
    // The function's own arithmetic, with an integer quotient truncated toward zero as ONNX has it.
    const auto function = [function = graph::BinaryFunction{kind}, divides](double x, double y) {
        const double result = graph::apply(function, x, y);
        return divides ? std::trunc(result) : result;
    };
    Constant result = *operands.front();
    for (std::size_t i = 1; i < operands.size(); ++i) {
        auto next = elementwise(result, *operands[i], function);
        if (!next) return Result<Outputs>(refuse(next.error()));
        result = std::move(*next);
    }
    return scope.constant_output(call.output_name(), std::move(result));
}

Result<Outputs> handle_shape(Scope& scope, const Call& call) {
    const auto shape = shape_of(scope, call.input(0));
    if (!shape) return Outputs();
    const std::size_t start = clamped(int_attribute(call.node, "start", 0), shape->size());
    const std::size_t end =
        clamped(int_attribute(call.node, "end", static_cast<std::int64_t>(shape->size())), shape->size());
    std::vector<double> extents;
    for (std::size_t i = start; i < end; ++i) extents.push_back((*shape)[i]);
    return scope.constant_output(call.output_name(), int64_vector(extents));
}

Result<Outputs> handle_size(Scope& scope, const Call& call) {
    const auto shape = shape_of(scope, call.input(0));
    if (!shape) return Outputs();
    double count = 1;
    for (const std::uint32_t extent : *shape) count *= extent;
    return scope.constant_output(call.output_name(), Constant{::onnx::TensorProto::INT64, TensorData{{}, {count}}});
}

Result<Outputs> handle_gather(Scope& scope, const Call& call) {
    const Constant* data = scope.constant_of(call.input(0));
    const Constant* indices = scope.constant_of(call.input(1));
    if (indices == nullptr) return refuse("its indices are given at run time; only constant indices are supported");
    const std::int64_t axis = int_attribute(call.node, "axis", 0);
    if (data != nullptr) return folded(scope, call, gather(*data, *indices, axis));
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    return gather_value(scope, *value, *indices, axis);
}

Result<Outputs> handle_concat(Scope& scope, const Call& call) {
    if (find_attribute(call.node, "axis") == nullptr) return refuse("it has no axis");
    const std::int64_t axis = int_attribute(call.node, "axis", 0);
    std::vector<const Constant*> parts;
    for (const auto& input : call.inputs) {
        const Constant* part = input ? scope.constant_of(*input) : nullptr;
        // A part of the graph's values: the constants join them as parameters.
        if (part == nullptr) return concat_values(scope, call, axis);
        parts.push_back(part);
    }
    return folded(scope, call, concat(parts, axis));
}

// Comparisons and logic of constants, as exporters write them around shapes and masks: a
// BOOL constant of 0 and 1. Of graph values they are unsupported.
Result<Outputs> handle_logic(Scope& scope, const Call& call) {
    const std::string_view op = call.node.op_type();
    const Constant* left = scope.constant_of(call.input(0));
    const Constant* right = op == "Not" ? left : (call.inputs.size() > 1 ? scope.constant_of(call.input(1)) : nullptr);
    if (left == nullptr || right == nullptr) return Outputs();
    const auto truth = [](bool value) { return value ? 1.0 : 0.0; };
    std::function<double(double, double)> function;
    if (op == "Equal") function = [&](double x, double y) { return truth(x == y); };
    if (op == "Less") function = [&](double x, double y) { return truth(x < y); };
    if (op == "LessOrEqual") function = [&](double x, double y) { return truth(x <= y); };
    if (op == "Greater") function = [&](double x, double y) { return truth(x > y); };
    if (op == "GreaterOrEqual") function = [&](double x, double y) { return truth(x >= y); };
    if (op == "Not") function = [&](double x, double) { return truth(x == 0); };
    if (op == "And") function = [&](double x, double y) { return truth(x != 0 && y != 0); };
    if (op == "Or") function = [&](double x, double y) { return truth(x != 0 || y != 0); };
    if (op == "Xor") function = [&](double x, double y) { return truth((x != 0) != (y != 0)); };
    if (!function) return refuse("it is not a comparison");
    auto result = elementwise(*left, *right, function);
    if (!result) return refuse(result.error());
    result->element_type = ::onnx::TensorProto::BOOL;
    return scope.constant_output(call.output_name(), std::move(*result));
}

Result<Outputs> handle_slice(Scope& scope, const Call& call) {
    const Constant* data = scope.constant_of(call.input(0));
    // The slice of a constant folds; that of a graph value is a movement.
    const auto sliced = [&](const std::vector<std::int64_t>& starts, const std::vector<std::int64_t>& ends,
                            const std::vector<std::int64_t>& axes, const std::vector<std::int64_t>& steps) -> Result<Outputs> {
        if (data != nullptr) return folded(scope, call, slice(*data, starts, ends, axes, steps));
        CODEGEN_TRY(value, scope.operand(call.input(0)));
        if (!value) return Outputs();
        return slice_value(scope, *value, starts, ends, axes, steps);
    };
    // Before opset 10 starts, ends and axes are attributes; from it on they are inputs 1 to 3,
    // with the steps as input 4.
    if (scope.importer().opset < 10) {
        if (call.inputs.size() > 1) return refuse("it has " + std::to_string(call.inputs.size()) + " inputs");
        return sliced(ints_attribute(call.node, "starts"), ints_attribute(call.node, "ends"),
                      ints_attribute(call.node, "axes"), {});
    }
    if (call.inputs.size() < 3 || !call.inputs[1] || !call.inputs[2]) return refuse("its starts or ends are missing");
    CODEGEN_TRY(starts, integer_input(scope, call, 1, "starts"));
    CODEGEN_TRY(ends, integer_input(scope, call, 2, "ends"));
    std::vector<std::int64_t> axes;
    std::vector<std::int64_t> steps;
    if (call.inputs.size() > 3 && call.inputs[3]) {
        CODEGEN_TRY(list, integer_input(scope, call, 3, "axes"));
        axes = std::move(list);
    }
    if (call.inputs.size() > 4 && call.inputs[4]) {
        CODEGEN_TRY(list, integer_input(scope, call, 4, "steps"));
        steps = std::move(list);
    }
    return sliced(starts, ends, axes, steps);
}

Result<Outputs> handle_cast(Scope& scope, const Call& call) {
    const Constant* data = scope.constant_of(call.input(0));
    if (find_attribute(call.node, "to") == nullptr) return refuse("it has no element type to cast to");
    const std::int64_t to = int_attribute(call.node, "to", 0);
    if (data == nullptr) {
        // A graph value is float or float16 already: to float it is itself, to float16 its values
        // rounded to float16, in whatever precision planning stores them.
        if (to != ::onnx::TensorProto::FLOAT && to != ::onnx::TensorProto::FLOAT16) return Outputs();
        CODEGEN_TRY(value, scope.operand(call.input(0)));
        if (!value) return Outputs();
        if (to == ::onnx::TensorProto::FLOAT) return Scope::part(GraphRef{*value});
        return scope.single(scope.sink().apply(
            graph::OperationKind::Unary{graph::unary_function(graph::UnaryFunctionKind::ToF16)}, {*value}));
    }
    if (to < 0 || to > std::numeric_limits<std::int32_t>::max()) return refuse("the element type " + std::to_string(to) + " is not one");
    return folded(scope, call, cast(*data, static_cast<std::int32_t>(to)));
}

Result<Outputs> handle_constant_of_shape(Scope& scope, const Call& call) {
    CODEGEN_TRY(extents, integer_input(scope, call, 0, "extents"));
    Constant value{::onnx::TensorProto::FLOAT, TensorData{{}, {0.0}}};
    if (const ::onnx::AttributeProto* attribute = find_attribute(call.node, "value")) {
        auto decoded = decode_tensor(attribute->t());
        if (!decoded) return refuse(decoded.error());
        value = std::move(*decoded);
    }
    return folded(scope, call, filled(extents, value));
}

Result<Outputs> handle_range(Scope& scope, const Call& call) {
    // Start, limit and delta define the result's length: scalars the operator needs as constants.
    std::array<double, 3> scalars{};
    std::int32_t element_type = ::onnx::TensorProto::FLOAT;
    for (std::size_t i = 0; i < 3; ++i) {
        static constexpr std::array<std::string_view, 3> names{"start", "limit", "delta"};
        const Constant* constant = scope.needed_constant(call.input(i));
        if (constant == nullptr) {
            return refuse("its " + std::string(names[i]) + " is given at run time; only constants are supported");
        }
        const auto value = scalar_value(*constant);
        if (!value || !std::isfinite(*value)) return refuse("its " + std::string(names[i]) + " is not a finite scalar");
        scalars[i] = *value;
        if (i == 0) element_type = constant->element_type;
    }
    const auto [start, limit, delta] = scalars;
    if (delta == 0) return refuse("its delta is 0");
    const double length = std::max(std::ceil((limit - start) / delta), 0.0);
    if (length > static_cast<double>(max_folded_elements)) return refuse("the result is too large to fold");
    std::vector<double> values;
    for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i) values.push_back(start + static_cast<double>(i) * delta);
    Constant result{::onnx::TensorProto::DOUBLE, TensorData{{static_cast<std::uint32_t>(values.size())}, std::move(values)}};
    return folded(scope, call, cast(result, element_type));
}

}  // namespace codegen::onnx::detail
