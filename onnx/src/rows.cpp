// The row-wise operators: Softmax, LogSoftmax and Hardmax along an axis (or, before opset 13, over
// the input flattened to a matrix at that axis), and the reductions over their axes.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

std::optional<graph::RowFunctionKind> row_named(std::string_view onnx_name) {
#define CODEGEN_ROW_NAMED_(Name, file_name, name, reduces) \
    if (onnx_name == (name)) return graph::RowFunctionKind::Name;
    CODEGEN_ROW_FUNCTIONS(CODEGEN_ROW_NAMED_)
#undef CODEGEN_ROW_NAMED_
    return std::nullopt;
}

// An axis counted from the first, or from the end when negative.
Result<std::uint32_t> axis_of(std::int64_t axis, std::size_t rank) {
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (axis < -signed_rank || axis >= signed_rank) {
        return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    return static_cast<std::uint32_t>(axis < 0 ? axis + signed_rank : axis);
}

// A reduction's axes: from its second input (ReduceSum from opset 13, the others from 18), else
// from its attribute. Nothing when the node gives none.
Result<std::vector<std::int64_t>> reduction_axes(Scope& scope, const Call& call, graph::RowFunctionKind function) {
    const std::int64_t from = function == graph::RowFunctionKind::ReduceSum ? 13 : 18;
    if (scope.importer().opset < from) {
        if (call.inputs.size() > 1) return refuse("it has " + std::to_string(call.inputs.size()) + " inputs");
        return ints_attribute(call.node, "axes");
    }
    if (call.inputs.size() < 2 || !call.inputs[1]) return std::vector<std::int64_t>();
    const Constant* axes = scope.constant_of(*call.inputs[1]);
    if (axes == nullptr) return refuse("its axes are given at run time; only constant axes are supported");
    std::vector<std::int64_t> list;
    for (const double value : axes->data.values) {
        if (!(std::abs(value) < 9.2e18)) return refuse("the value " + std::to_string(value) + " is not an axis");
        list.push_back(static_cast<std::int64_t>(value));
    }
    return list;
}

}  // namespace

Result<Outputs> handle_row_wise(Scope& scope, const Call& call) {
    const auto kind = row_named(call.node.op_type());
    if (!kind) return refuse("it is not a row-wise function");
    if (*kind == graph::RowFunctionKind::Softmax) {
        CODEGEN_TRY(step, attention_softmax(scope, call));
        if (step) return step;
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    const std::size_t rank = scope.rank(*value);
    graph::RowWiseFunction function{*kind, {}, true};
    if (!graph::reduces(*kind)) {
        // Before opset 13 the input is a matrix of the axes before `axis` by those from it on.
        const bool flattens = scope.importer().opset < 13;
        CODEGEN_TRY(axis, axis_of(int_attribute(call.node, "axis", flattens ? 1 : -1), rank));
        for (std::uint32_t a = axis; a < (flattens ? rank : axis + 1); ++a) function.axes.push_back(a);
    } else {
        CODEGEN_TRY(axes, reduction_axes(scope, call, *kind));
        function.keep_dimensions = int_attribute(call.node, "keepdims", 1) != 0;
        if (axes.empty()) {
            // No axes: all of them, or none when the node says so.
            if (int_attribute(call.node, "noop_with_empty_axes", 0) != 0) return Scope::part(call.input(0));
            for (std::uint32_t a = 0; a < rank; ++a) function.axes.push_back(a);
        }
        for (const std::int64_t axis : axes) {
            CODEGEN_TRY(normal, axis_of(axis, rank));
            function.axes.push_back(normal);
        }
        std::ranges::sort(function.axes);
        if (std::ranges::adjacent_find(function.axes) != function.axes.end()) {
            return refuse("an axis is given twice");
        }
    }
    return scope.single(scope.sink().apply(graph::OperationKind::RowWise{function}, {*value}));
}

}  // namespace codegen::onnx::detail
