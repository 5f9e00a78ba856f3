// The data-movement operators of graph values: Transpose, Reshape, Flatten, Squeeze, Unsqueeze,
// Slice, Split, Expand, Tile and Gather with constant indices, each one movement of the graph.
// Their folds of constants are in operators.cpp and shape_arithmetic.cpp; Reshape, Squeeze,
// Unsqueeze, Transpose and Slice take the same shape rules from tensor.cpp for both, so a
// constant and a graph value move alike.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "codegen/support/text.hpp"
#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// `constant` broadcast to `shape` (which it broadcasts to).
std::expected<Constant, std::string> broadcast_to(const Constant& constant, const std::vector<std::uint32_t>& shape) {
    // Builds zeros of the target shape in the constant's element type, then combines them with the
    // constant keeping only the constant's element. The broadcast repeats the constant, so [1, 2,
    // 3] to [2, 3] gives two rows of 1, 2, 3.
    auto zeros = filled(std::vector<std::int64_t>(shape.begin(), shape.end()),
                        Constant{constant.element_type, TensorData{{}, {0.0}}});
    if (!zeros) return zeros;
    return elementwise(*zeros, constant, [](double, double x) { return x; });
}

// The slice of every axis as the graph's movement holds it.
graph::MovementFunction slice_function(const std::vector<SliceAxis>& kept) {
    // Each kept axis supplies one start, one step and one resulting count, in axis order.
    graph::MovementFunction function{graph::MovementKind::Slice, {}, {}, {}, {}, {}};
    for (const SliceAxis& axis : kept) {
        // An axis that keeps nothing starts at 0.
        function.starts.push_back(axis.count == 0 ? 0 : static_cast<std::uint32_t>(axis.first));
        // Steps are clamped to the 32-bit range, with the lowest allowed value one above its
        // minimum, so a step of -2^40 becomes -(2^31 - 1).
        function.steps.push_back(static_cast<std::int32_t>(
            std::clamp<std::int64_t>(axis.step, std::numeric_limits<std::int32_t>::min() + 1,
                                     std::numeric_limits<std::int32_t>::max())));
        function.shape.push_back(axis.count);
    }
    return function;
}

}  // namespace

// An unknown shape gives an empty list, the same as a scalar's.
std::vector<std::uint32_t> dimensions_of(Scope& scope, ValueId value) {
    const auto shape = scope.sink().shape(value);
    if (!shape) return {};
    return {shape->dimensions.begin(), shape->dimensions.end()};
}

// Applies a single movement to one value, with scope.single handling the operation's result.
Result<Outputs> move_value(Scope& scope, ValueId value, graph::MovementFunction function) {
    return scope.single(scope.sink().apply(graph::OperationKind::Movement{std::move(function)}, {value}));
}

Result<Outputs> reshape_value(Scope& scope, ValueId value, std::vector<std::uint32_t> shape) {
    // A reshape to the same shape moves nothing.
    if (dimensions_of(scope, value) == shape) return Scope::part(GraphRef{value});
    return move_value(scope, value, graph::MovementFunction{graph::MovementKind::Reshape, {}, std::move(shape), {}, {}, {}});
}

// The permutation is checked against the value's rank first. An identity such as [0, 1, 2] returns
// the input unchanged, while [1, 0] on a matrix becomes the axes {1, 0}.
Result<Outputs> transpose_value(Scope& scope, ValueId value, const std::vector<std::int64_t>& perm) {
    auto axes = permutation(perm, scope.rank(value));
    if (!axes) return refuse(axes.error());
    graph::MovementFunction function{graph::MovementKind::Transpose, {}, {}, {}, {}, {}};
    bool identity = true;
    for (std::size_t i = 0; i < axes->size(); ++i) {
        function.axes.push_back(static_cast<std::uint32_t>((*axes)[i]));
        identity = identity && (*axes)[i] == i;
    }
    if (identity) return Scope::part(GraphRef{value});
    return move_value(scope, value, std::move(function));
}

// When the slice keeps every position with step 1, the input is returned as it is. For example,
// starts 0 and a large end on a [4] tensor keep all 4 positions.
Result<Outputs> slice_value(Scope& scope, ValueId value, const std::vector<std::int64_t>& starts,
                            const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
                            const std::vector<std::int64_t>& steps) {
    const std::vector<std::uint32_t> shape = dimensions_of(scope, value);
    auto kept = slice_axes(shape, starts, ends, axes, steps);
    if (!kept) return refuse(kept.error());
    graph::MovementFunction function = slice_function(*kept);
    // Comparing shapes alone is not enough: a step of -1 over a whole axis keeps the shape but
    // reverses the order.
    if (function.shape == shape && std::ranges::all_of(function.steps, [](std::int32_t step) { return step == 1; })) {
        return Scope::part(GraphRef{value});
    }
    return move_value(scope, value, std::move(function));
}

// The movement holds the gathered axis, the indices' own shape and the checked positions. Every
// index is checked before anything is applied.
Result<Outputs> gather_value(Scope& scope, ValueId value, const Constant& indices, std::int64_t axis) {
    const std::vector<std::uint32_t> shape = dimensions_of(scope, value);
    const std::int64_t rank = static_cast<std::int64_t>(shape.size());
    if (axis < -rank || axis >= rank) {
        return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    const std::size_t at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
    auto positions = integers(indices);
    if (!positions) return refuse(positions.error());
    graph::MovementFunction function{graph::MovementKind::Gather, {static_cast<std::uint32_t>(at)},
                                     indices.data.shape, {}, {}, {}};
    const std::int64_t extent = shape[at];
    for (const std::int64_t index : *positions) {
        // Negative indices count from the end of the axis: with extent 5, index -1 becomes 4, and
        // -6 stays negative and is refused.
        const std::int64_t position = index < 0 ? index + extent : index;
        if (position < 0 || position >= extent) {
            return refuse("the index " + std::to_string(index) + " is outside an axis of extent " + std::to_string(extent));
        }
        function.indices.push_back(static_cast<std::uint32_t>(position));
    }
    return move_value(scope, value, std::move(function));
}

// Flatten allows an axis equal to the rank, unlike most axes here. Shape [2, 3, 4] with axis 1
// gives [2, 12], axis 0 gives [1, 24], and axis 3 gives [24, 1].
Result<Outputs> handle_flatten(Scope& scope, const Call& call) {
    const std::int64_t axis = int_attribute(call.node, "axis", 1);
    const auto flattened = [&](const std::vector<std::uint32_t>& shape) -> Result<std::vector<std::int64_t>> {
        const auto rank = static_cast<std::int64_t>(shape.size());
        if (axis < -rank || axis > rank) {
            return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
        }
        const std::size_t at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
        std::uint64_t outer = 1;
        std::uint64_t inner = 1;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            std::uint64_t& part = i < at ? outer : inner;
            // Once a side passes 2^32 - 1 it stops multiplying, so the 64-bit product cannot
            // overflow. A later zero extent then leaves it large, and the check below refuses it.
            part = part > std::numeric_limits<std::uint32_t>::max() ? part : part * shape[i];
        }
        // A tensor of no elements may have axes whose product passes 2^32 on one side.
        if (outer > std::numeric_limits<std::uint32_t>::max() || inner > std::numeric_limits<std::uint32_t>::max()) {
            return refuse("a flattened extent is too large");
        }
        return std::vector<std::int64_t>{static_cast<std::int64_t>(outer), static_cast<std::int64_t>(inner)};
    };
    // A constant input is folded into a new constant named after the output, so no graph operation
    // is made for it.
    if (const Constant* data = scope.constant_of(call.input(0))) {
        CODEGEN_TRY(list, flattened(data->data.shape));
        auto result = reshape(*data, list, true);
        if (!result) return refuse(result.error());
        return scope.constant_output(call.output_name(), std::move(*result));
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    CODEGEN_TRY(list, flattened(dimensions_of(scope, *value)));
    return reshape_value(scope, *value, {static_cast<std::uint32_t>(list[0]), static_cast<std::uint32_t>(list[1])});
}

// Expand broadcasts the input and the shape against each other, as numpy broadcasts.
Result<Outputs> handle_expand(Scope& scope, const Call& call) {
    // Every extent of the target shape must lie between 0 and 2^32 - 1 before it is narrowed to 32
    // bits.
    const Constant* target = scope.needed_constant(call.input(1));
    if (target == nullptr) return refuse("its shape is given at run time; only constants are supported");
    auto list = integers(*target);
    if (!list) return refuse(list.error());
    std::vector<std::uint32_t> shape;
    for (const std::int64_t extent : *list) {
        if (extent < 0 || extent > std::numeric_limits<std::uint32_t>::max()) {
            return refuse("the shape has the extent " + std::to_string(extent));
        }
        shape.push_back(static_cast<std::uint32_t>(extent));
    }
    // The input and the target shape broadcast against each other, so the result can be larger
    // than either. Input [3, 1] with shape [2, 1, 4] gives [2, 3, 4].
    const auto expanded = [&](const std::vector<std::uint32_t>& input) -> Result<std::vector<std::uint32_t>> {
        auto joined = graph::broadcast_extents(TensorShape(support::ListView<std::uint32_t>(input.data(), input.size())),
                                               TensorShape(support::ListView<std::uint32_t>(shape.data(), shape.size())));
        if (!joined) {
            return refuse("the input of shape " + shape_text(input) + " does not expand to the shape " + shape_text(shape));
        }
        return std::vector<std::uint32_t>(joined->dimensions.begin(), joined->dimensions.end());
    };
    if (const Constant* data = scope.constant_of(call.input(0))) {
        CODEGEN_TRY(result_shape, expanded(data->data.shape));
        auto result = broadcast_to(*data, result_shape);
        if (!result) return refuse(result.error());
        return scope.constant_output(call.output_name(), std::move(*result));
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    CODEGEN_TRY(result_shape, expanded(dimensions_of(scope, *value)));
    // An expansion that changes no extent yields the input itself.
    if (result_shape == dimensions_of(scope, *value)) return Scope::part(GraphRef{*value});
    return move_value(scope, *value, graph::MovementFunction{graph::MovementKind::Expand, {}, result_shape, {}, {}, {}});
}

// The movement's shape field carries the repeat counts, one per axis, not the output shape.
// Repeats [2, 1] on a [2, 3] value give [4, 3], and a count of 0 is accepted.
Result<Outputs> handle_tile(Scope& scope, const Call& call) {
    const Constant* repeats = scope.needed_constant(call.input(1));
    if (repeats == nullptr) return refuse("its repeats are given at run time; only constants are supported");
    auto list = integers(*repeats);
    if (!list) return refuse(list.error());
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    const std::vector<std::uint32_t> shape = dimensions_of(scope, *value);
    if (list->size() != shape.size()) {
        return refuse("it gives " + std::to_string(list->size()) + " repeats for a tensor of rank " +
                      std::to_string(shape.size()));
    }
    graph::MovementFunction function{graph::MovementKind::Tile, {}, {}, {}, {}, {}};
    for (const std::int64_t count : *list) {
        if (count < 0 || count > std::numeric_limits<std::uint32_t>::max()) {
            return refuse("the repeat count " + std::to_string(count) + " is invalid");
        }
        function.shape.push_back(static_cast<std::uint32_t>(count));
    }
    // All repeats equal to 1 leave the value unchanged, so no movement is made.
    if (std::ranges::all_of(function.shape, [](std::uint32_t count) { return count == 1; })) {
        return Scope::part(GraphRef{*value});
    }
    return move_value(scope, *value, std::move(function));
}

// Split cuts one axis into parts: of the sizes given (an attribute before opset 13, an input from
// it on), or equal parts, one per output (the last smaller when they do not divide evenly).
Result<Outputs> handle_split(Scope& scope, const Call& call) {
    const std::int64_t axis = int_attribute(call.node, "axis", 0);
    std::vector<std::int64_t> sizes;
    // Before opset 13 the sizes come only from the attribute. From opset 13 on they come only from
    // the optional second input, and without it sizes stays empty and equal parts are made below.
    if (scope.importer().opset < 13) {
        sizes = ints_attribute(call.node, "split");
    } else if (call.inputs.size() > 1 && call.inputs[1]) {
        const Constant* given = scope.needed_constant(call.input(1));
        if (given == nullptr) return refuse("its split sizes are given at run time; only constants are supported");
        auto list = integers(*given);
        if (!list) return refuse(list.error());
        sizes = std::move(*list);
    }
    // A constant input keeps its constant data so each part can be folded. Otherwise the graph
    // value's known shape is used.
    const Constant* data = scope.constant_of(call.input(0));
    std::optional<ValueId> value;
    std::vector<std::uint32_t> shape;
    if (data != nullptr) {
        shape = data->data.shape;
    } else {
        CODEGEN_TRY(operand, scope.operand(call.input(0)));
        if (!operand) return Outputs();
        value = *operand;
        shape = dimensions_of(scope, *value);
    }
    const auto rank = static_cast<std::int64_t>(shape.size());
    if (axis < -rank || axis >= rank) {
        return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    const std::size_t at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
    const std::int64_t extent = shape[at];
    const auto outputs = static_cast<std::int64_t>(call.node.output_size());
    if (sizes.empty()) {
        // When num_outputs is given it must match the node's actual output count; without it the
        // output count is taken.
        const std::int64_t parts = find_attribute(call.node, "num_outputs") != nullptr
                                       ? int_attribute(call.node, "num_outputs", outputs)
                                       : outputs;
        if (parts != outputs) {
            return refuse("it has " + std::to_string(outputs) + " outputs for " + std::to_string(parts) + " parts");
        }
        // This check comes before the division below, which would divide by zero when there are no
        // outputs.
        if (parts <= 0) return refuse("it splits into no parts");
        // Equal parts of ceil(extent / parts), the last smaller.
        const std::int64_t size = extent / parts + (extent % parts != 0 ? 1 : 0);
        // Extent 10 in 3 parts gives size 4 and the parts 4, 4, 2. Extent 2 in 3 parts gives size
        // 1 and the parts 1, 1, 0, the clamp making any part past the end empty.
        for (std::int64_t start = 0, i = 0; i < parts; ++i, start += size) {
            sizes.push_back(std::clamp<std::int64_t>(extent - start, 0, size));
        }
    }
    if (static_cast<std::int64_t>(sizes.size()) != outputs) {
        return refuse("it has " + std::to_string(outputs) + " outputs for " + std::to_string(sizes.size()) + " parts");
    }
    std::int64_t total = 0;
    for (const std::int64_t size : sizes) {
        if (size < 0) return refuse("the part size " + std::to_string(size) + " is negative");
        if (size > extent) {
            return refuse("the part size " + std::to_string(size) + " is longer than the axis of extent " +
                          std::to_string(extent));
        }
        // The running total is capped at extent + 1, so it cannot overflow yet still differs from
        // the extent when the parts overrun. Extent 5 with sizes [3, 3] gives 6, which is refused.
        total = std::min(total + size, extent + 1);
    }
    if (total != extent) {
        return refuse("its parts hold " + std::to_string(total) + " positions of an axis of extent " +
                      std::to_string(extent));
    }
    std::vector<Entry> parts;
    std::int64_t start = 0;
    // Each part is the slice [start, start + size) along the split axis. Constant parts are folded
    // under their own output names, and graph parts use slice_value, which returns the input when
    // one part covers the whole axis.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<std::int64_t> starts{start};
        const std::vector<std::int64_t> ends{start + sizes[i]};
        const std::vector<std::int64_t> axes{static_cast<std::int64_t>(at)};
        start += sizes[i];
        Result<Outputs> part = Outputs();
        if (data != nullptr) {
            auto folded = slice(*data, starts, ends, axes, {});
            if (!folded) return refuse(folded.error());
            const std::string name = i < static_cast<std::size_t>(call.node.output_size()) ? call.node.output(static_cast<int>(i))
                                                                                           : call.output_name();
            part = scope.constant_output(name, std::move(*folded));
        } else {
            part = slice_value(scope, *value, starts, ends, axes, {});
        }
        // A refusal from any part ends the split, as does a part yielding no outputs. Otherwise
        // the part's single entry is taken in output order.
        if (!part) return std::unexpected(std::move(part.error()));
        if (!*part) return Outputs();
        parts.push_back(std::move((**part)[0]));
    }
    return Outputs(std::move(parts));
}

// Where with a constant condition: folded when both values are constants, else the selection of
// the two values by the condition as a mask.
Result<Outputs> handle_where(Scope& scope, const Call& call) {
    const Constant* condition = scope.needed_constant(call.input(0));
    if (condition == nullptr) return refuse("its condition is given at run time; only a constant condition is supported");
    const Constant* first = scope.constant_of(call.input(1));
    const Constant* second = scope.constant_of(call.input(2));
    if (first != nullptr && second != nullptr) {
        // The shape all three broadcast to, then each of them at that shape.
        auto shape = elementwise(*condition, *first, [](double, double) { return 0.0; });
        if (shape) shape = elementwise(*shape, *second, [](double, double) { return 0.0; });
        if (!shape) return refuse(shape.error());
        auto c = broadcast_to(*condition, shape->data.shape);
        auto x = broadcast_to(*first, shape->data.shape);
        auto y = broadcast_to(*second, shape->data.shape);
        if (!c || !x || !y) return refuse(!c ? c.error() : !x ? x.error() : y.error());
        for (std::size_t i = 0; i < x->data.values.size(); ++i) {
            // A non-zero condition keeps the first value's element, and a zero takes the second's.
            if (c->data.values[i] == 0) x->data.values[i] = y->data.values[i];
        }
        return scope.constant_output(call.output_name(), std::move(*x));
    }
    CODEGEN_TRY(x, scope.operand(call.input(1)));
    CODEGEN_TRY(y, scope.operand(call.input(2)));
    if (!x || !y) return Outputs();
    // For graph values the condition becomes a 0/1 mask kept in the condition's own shape, and the
    // join selects between the two values by it.
    graph::JoinFunction function{graph::JoinKind::Select, 0, condition->data.shape, {}};
    function.mask.reserve(condition->data.values.size());
    for (const double value : condition->data.values) function.mask.push_back(value != 0 ? 1 : 0);
    return scope.single(scope.sink().apply(graph::OperationKind::Join{std::move(function)}, {*x, *y}));
}

// Absent optional inputs are skipped, and the rank is taken from the first present part. The axis
// is checked against that rank.
Result<Outputs> concat_values(Scope& scope, const Call& call, std::int64_t axis) {
    std::vector<ValueId> parts;
    for (const auto& input : call.inputs) {
        if (!input) continue;
        CODEGEN_TRY(value, scope.operand(*input));
        if (!value) return Outputs();
        parts.push_back(*value);
    }
    if (parts.empty()) return refuse("it joins nothing");
    const auto rank = static_cast<std::int64_t>(scope.rank(parts.front()));
    if (axis < -rank || axis >= rank) {
        return refuse("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    }
    const graph::JoinFunction function{graph::JoinKind::Concat, static_cast<std::uint32_t>(axis < 0 ? axis + rank : axis),
                                       {}, {}};
    // Parts without positions along the axis add nothing, once they are seen to fit the others.
    const auto empty = [&](ValueId part) {
        const auto shape = scope.sink().shape(part);
        // A part of unknown shape is never treated as empty, so it is always joined.
        return shape && shape->rank() == static_cast<std::size_t>(rank) && shape->dimensions[function.axis] == 0;
    };
    const auto reference = std::ranges::find_if(parts, [&](ValueId part) { return !empty(part); });
    // Empty parts are checked against the first non-empty part, or against the first part when all
    // are empty, so an ill-fitting empty part is still refused.
    const auto reference_shape = scope.sink().shape(reference == parts.end() ? parts.front() : *reference);
    std::vector<ValueId> kept;
    for (const ValueId part : parts) {
        if (!empty(part)) {
            kept.push_back(part);
            continue;
        }
        if (auto fits = graph::join_result_shape(function, *reference_shape, *scope.sink().shape(part)); !fits) {
            return refuse(text::to_string(GraphError(GraphError::InvalidShape{fits.error()})));
        }
    }
    // When every part is empty, the first one alone is the result.
    if (kept.empty()) kept.push_back(parts.front());
    ValueId joined = kept.front();
    // Parts are joined two at a time from left to right: A, B, C become join(join(A, B), C).
    for (std::size_t i = 1; i < kept.size(); ++i) {
        CODEGEN_TRY(next, scope.sink().apply(graph::OperationKind::Join{function}, {joined, kept[i]}));
        joined = next;
    }
    return Scope::part(GraphRef{joined});
}

}  // namespace codegen::onnx::detail
