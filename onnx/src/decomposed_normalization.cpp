// Layer normalization as exporters spell it out: mean = ReduceMean(x), d = x - mean,
// variance = ReduceMean(Pow(d, 2)), d / Sqrt(variance + epsilon) * scale + bias. Its nodes are found
// by their wiring before the graph is translated; their translation waits for the last of them,
// when the constants and the input's shape are known: the whole is then one layer normalization,
// or, when it is not one after all, the nodes are translated one by one as they are.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// How many times each value name is read: by the nodes of the graph and of every graph nested in
// them, and as an output of the graph.
void count_uses(const ::onnx::GraphProto& graph, std::map<std::string, int>& uses) {
    for (const auto& node : graph.node()) {
        for (const std::string& input : node.input()) ++uses[input];
        for (const auto& attribute : node.attribute()) {
            if (attribute.has_g()) count_uses(attribute.g(), uses);
            for (const auto& body : attribute.graphs()) count_uses(body, uses);
        }
    }
    for (const auto& output : graph.output()) ++uses[output.name()];
}

bool standard(const ::onnx::NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

// The reduction's axes: from the attribute, or the constant second input where the opset has it.
std::optional<std::vector<std::int64_t>> mean_axes(Scope& scope, const ::onnx::NodeProto& node) {
    if (int_attribute(node, "keepdims", 1) == 0) return std::nullopt;
    if (scope.importer().opset < 18) return ints_attribute(node, "axes");
    if (node.input_size() < 2 || node.input(1).empty()) {
        if (int_attribute(node, "noop_with_empty_axes", 0) != 0) return std::nullopt;
        return std::vector<std::int64_t>();
    }
    auto entry = scope.lookup(node.input(1));
    const Constant* axes = entry ? scope.constant_of(*entry) : nullptr;
    if (axes == nullptr) return std::nullopt;
    std::vector<std::int64_t> list;
    for (const double value : axes->data.values) {
        if (!(std::abs(value) < 1e9)) return std::nullopt;
        list.push_back(static_cast<std::int64_t>(value));
    }
    return list;
}

// The first axis of the trailing axes `axes` names in a tensor of rank `rank`, if they are the
// trailing axes from some axis on (all of them when `axes` is empty).
std::optional<std::uint32_t> trailing_from(std::vector<std::int64_t> axes, std::size_t rank) {
    const auto signed_rank = static_cast<std::int64_t>(rank);
    if (axes.empty()) return 0;
    for (std::int64_t& axis : axes) {
        if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
        if (axis < 0) axis += signed_rank;
    }
    std::ranges::sort(axes);
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (axes[i] != signed_rank - static_cast<std::int64_t>(axes.size() - i)) return std::nullopt;
    }
    return static_cast<std::uint32_t>(axes.front());
}

}  // namespace

std::vector<DecomposedNormalization> find_decomposed_normalizations(const ::onnx::GraphProto& graph) {
    std::map<std::string, int> uses;
    count_uses(graph, uses);
    // The node that makes each value, where it makes exactly one.
    std::map<std::string, int> maker;
    for (int i = 0; i < graph.node_size(); ++i) {
        const auto& node = graph.node(i);
        if (node.output_size() == 1 && !node.output(0).empty()) maker[node.output(0)] = i;
    }
    // The node of type `op` that makes `name`, read only `count` times.
    const auto made_by = [&](const std::string& name, std::string_view op, int count) -> std::optional<int> {
        const auto found = maker.find(name);
        if (found == maker.end() || uses[name] != count) return std::nullopt;
        const auto& node = graph.node(found->second);
        if (node.op_type() != op || !standard(node)) return std::nullopt;
        return found->second;
    };
    // For a node of two inputs: the input that `op` makes (read once), and the other one.
    const auto either = [&](const ::onnx::NodeProto& node, std::string_view op) -> std::optional<std::pair<int, std::string>> {
        if (node.input_size() != 2) return std::nullopt;
        for (int side = 0; side < 2; ++side) {
            if (auto made = made_by(node.input(side), op, 1)) return std::pair{*made, node.input(1 - side)};
        }
        return std::nullopt;
    };
    std::vector<DecomposedNormalization> found;
    for (int last = 0; last < graph.node_size(); ++last) {
        const auto& add_bias = graph.node(last);
        if (add_bias.op_type() != "Add" || !standard(add_bias) || add_bias.output_size() != 1) continue;
        DecomposedNormalization match;
        auto scaled = either(add_bias, "Mul");
        if (!scaled) continue;
        match.bias = scaled->second;
        auto quotient = either(graph.node(scaled->first), "Div");
        if (!quotient) continue;
        match.scale = quotient->second;
        const auto& div = graph.node(quotient->first);
        if (div.input_size() != 2) continue;
        const auto root = made_by(div.input(1), "Sqrt", 1);
        const auto sub = made_by(div.input(0), "Sub", 2);
        if (!root || !sub) continue;
        auto shifted = made_by(graph.node(*root).input_size() == 1 ? graph.node(*root).input(0) : "", "Add", 1);
        if (!shifted) continue;
        auto variance = either(graph.node(*shifted), "ReduceMean");
        if (!variance) continue;
        match.epsilon = variance->second;
        const auto& reduce_variance = graph.node(variance->first);
        if (reduce_variance.input_size() < 1) continue;
        const auto pow = made_by(reduce_variance.input(0), "Pow", 1);
        if (!pow || graph.node(*pow).input_size() != 2 || graph.node(*pow).input(0) != div.input(0)) continue;
        match.exponent = graph.node(*pow).input(1);
        const auto& centre = graph.node(*sub);
        if (centre.input_size() != 2) continue;
        const auto mean = made_by(centre.input(1), "ReduceMean", 1);
        if (!mean || graph.node(*mean).input_size() < 1 || graph.node(*mean).input(0) != centre.input(0)) continue;
        match.x = centre.input(0);
        match.nodes = {*mean, *sub, *pow, variance->first, *shifted, *root, quotient->first, scaled->first, last};
        std::ranges::sort(match.nodes);
        if (match.nodes.back() != last) continue;
        found.push_back(std::move(match));
    }
    return found;
}

Result<bool> fuse_decomposed_normalization(Scope& scope, const ::onnx::GraphProto& graph,
                                           const DecomposedNormalization& match) {
    const auto constant = [&](const std::string& name) -> std::optional<double> {
        auto entry = scope.lookup(name);
        const Constant* value = entry ? scope.constant_of(*entry) : nullptr;
        return value ? scalar_value(*value) : std::nullopt;
    };
    const auto exponent = constant(match.exponent);
    const auto epsilon = constant(match.epsilon);
    if (!exponent || *exponent != 2.0 || !epsilon || !(*epsilon >= 0.0)) return false;
    CODEGEN_TRY(x_entry, scope.lookup(match.x));
    CODEGEN_TRY(scale_entry, scope.lookup(match.scale));
    CODEGEN_TRY(bias_entry, scope.lookup(match.bias));
    for (const Entry* entry : {&x_entry, &scale_entry, &bias_entry}) {
        if (!std::holds_alternative<GraphRef>(*entry) && !std::holds_alternative<ConstantRef>(*entry)) return false;
    }
    if (!std::holds_alternative<GraphRef>(x_entry)) return false;
    const ValueId x = std::get<GraphRef>(x_entry).value;
    const std::size_t rank = scope.rank(x);
    std::optional<std::uint32_t> axis;
    for (const int index : match.nodes) {
        const auto& node = graph.node(index);
        if (node.op_type() != "ReduceMean") continue;
        const auto axes = mean_axes(scope, node);
        const auto from = axes ? trailing_from(*axes, rank) : std::nullopt;
        if (!from || (axis && *axis != *from)) return false;
        axis = from;
    }
    if (!axis) return false;
    // The scale and bias must broadcast against the normalized axes alone.
    const auto fits = [&](const Entry& entry) {
        if (const Constant* value = scope.constant_of(entry)) return value->data.shape.size() <= rank - *axis;
        return scope.rank(std::get<GraphRef>(entry).value) <= rank - *axis;
    };
    if (!fits(scale_entry) || !fits(bias_entry)) return false;
    CODEGEN_TRY(scale, scope.operand(scale_entry));
    CODEGEN_TRY(bias, scope.operand(bias_entry));
    const graph::LayerNormalizationFunction function{*axis, static_cast<float>(*epsilon)};
    auto y = scope.sink().apply(graph::OperationKind::LayerNormalization{function}, {x, *scale, *bias});
    if (!y) return false;
    scope.define(graph.node(match.nodes.back()).output(0), GraphRef{*y});
    return true;
}

}  // namespace codegen::onnx::detail
