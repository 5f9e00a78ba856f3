// Loop and Scan: a loop with a constant trip count, or a scan over constants, becomes a repeat of
// the graph, its body translated once to check it and find what it uses from outside, then again
// into the repeat's own region.
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "codegen/support/text.hpp"
#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {


// What a loop body takes from outside it, in the order it first uses them: values of the
// enclosing graph and constants; they become the repeat's invariants.
using Need = std::variant<ValueId, std::size_t>;

// A first translation of a loop body into a scratch graph, where every value from outside
// becomes an input: it checks the body and finds what it needs before the repeat is built.
class ScratchSink final : public Sink {
public:
    explicit ScratchSink(Importer& importer) : importer_(importer) {}

    Result<ValueId> add_operation(const graph::OperationKind& kind, std::vector<ValueId> inputs) override {
        auto result = graph_.inferred_result(kind, inputs);
        if (!result) return refuse(text::to_string(result.error()));
        return *result;
    }
    std::optional<TensorShape> shape(ValueId value) const override { return graph_.value_shape(value); }
    Result<ValueId> constant(std::size_t index) override {
        const NamedConstant& named = importer_.constants[index];
        if (!precision_of(named.constant.element_type)) {
            return refuse(element_type_refusal("constant", named.name, named.constant.element_type));
        }
        return input(Need(index), TensorShape(named.constant.data.shape));
    }
    Result<ValueId> outer(ValueId value) override { return input(Need(value), *outer_shapes(value)); }
    bool is_body() const override { return true; }

    // A value of this scratch graph standing for an argument of the body.
    ValueId argument(const TensorShape& shape) { return *graph_.host_input("argument", shape.dimensions); }

    std::function<std::optional<TensorShape>(ValueId)> outer_shapes;
    std::vector<Need> needs;

private:
    Result<ValueId> input(const Need& need, const TensorShape& shape) {
        if (auto found = known_.find(need); found != known_.end()) return found->second;
        const ValueId value = argument(shape);
        needs.push_back(need);
        known_.emplace(need, value);
        return value;
    }

    Importer& importer_;
    graph::ComputeGraph graph_;
    std::map<Need, ValueId> known_;
};

// The second translation of a loop body, into the repeat's own region.
class RegionSink final : public Sink {
public:
    // `first` and `second`: the number of constants before the body's first translation and
    // before this one. The constants a body makes (its Constant nodes, its folds) are made anew in
    // the same order by each translation, so the second's constant first + k is the first's
    // second + k.
    RegionSink(graph::RegionBuilder& builder, std::map<Need, ValueId> arguments, std::size_t first, std::size_t second)
        : builder_(builder), arguments_(std::move(arguments)), first_(first), second_(second) {}

    Result<ValueId> add_operation(const graph::OperationKind& kind, std::vector<ValueId> inputs) override {
        auto result = builder_.inferred_result(kind, inputs);
        if (!result) return refuse(text::to_string(result.error()));
        return *result;
    }
    std::optional<TensorShape> shape(ValueId value) const override {
        const auto found = builder_.shapes().find(value);
        if (found == builder_.shapes().end()) return std::nullopt;
        return found->second;
    }
    Result<ValueId> constant(std::size_t index) override {
        return argument(Need(index >= second_ ? index - second_ + first_ : index));
    }
    Result<ValueId> outer(ValueId value) override { return argument(Need(value)); }
    bool is_body() const override { return true; }

private:
    Result<ValueId> argument(const Need& need) const {
        const auto found = arguments_.find(need);
        if (found == arguments_.end()) return refuse("its body could not be translated twice alike");
        return found->second;
    }

    graph::RegionBuilder& builder_;
    std::map<Need, ValueId> arguments_;
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

Result<std::uint32_t> trip_count(const Constant* constant) {
    const auto count = constant ? scalar_value(*constant) : std::nullopt;
    if (!count) return refuse("the trip count must be a constant");
    if (!(*count >= 1 && *count <= UINT32_MAX) || *count != std::floor(*count)) {
        return refuse("the trip count " + std::to_string(*count) + " is not a whole number from 1 to 4294967295");
    }
    return static_cast<std::uint32_t>(*count);
}

const ::onnx::GraphProto* body_of(const ::onnx::NodeProto& node) {
    const auto* attribute = find_attribute(node, "body");
    return attribute == nullptr || !attribute->has_g() ? nullptr : &attribute->g();
}

// A loop body as a repeat: translated once into a scratch graph to check it and find what it uses
// from outside, then again into the repeat's region with those values as invariants.
// `is_loop` when the body is a loop's, which takes the iteration number and condition first and
// yields the condition first.
Result<Outputs> repeat(Scope& parent, bool is_loop, const ::onnx::GraphProto& body, std::uint32_t count,
                       const std::vector<ValueId>& carried,
                       const std::vector<std::size_t>& sequences, const std::vector<std::vector<std::size_t>>& slices) {
    Importer& importer = parent.importer();
    Sink& sink = parent.sink();
    const std::size_t leading = is_loop ? 2 : 0;
    // Defines the body's inputs; `value` gives the graph value of carried value i, then of
    // sequence j at i = carried.size() + j.
    const auto define_inputs = [&](Scope& scope, const std::function<ValueId(std::size_t)>& value) {
        if (is_loop) {
            scope.define(body.input(0).name(), IterationNumber{});
            scope.define(body.input(1).name(), LoopCondition{});
        }
        for (std::size_t i = 0; i < carried.size() + sequences.size(); ++i) {
            scope.define(body.input(static_cast<int>(leading + i)).name(), GraphRef{value(i)});
        }
    };
    // The yields of a translated body, after checking its condition output.
    const auto yields = [&](Scope& scope) -> Result<std::optional<std::vector<ValueId>>> {
        std::vector<ValueId> result;
        for (int i = 0; i < body.output_size(); ++i) {
            CODEGEN_TRY(entry, scope.lookup(body.output(i).name()));
            if (is_loop && i == 0) {
                const Constant* constant = scope.constant_of(entry);
                if (!std::holds_alternative<LoopCondition>(entry) &&
                    !(constant != nullptr && scalar_value(*constant).value_or(0.0) != 0.0)) {
                    return refuse("the body's condition must stay true");
                }
                continue;
            }
            CODEGEN_TRY(value, scope.output(entry, body.output(i).name()));
            if (!value) return std::optional<std::vector<ValueId>>();
            result.push_back(*value);
        }
        return result;
    };

    ScratchSink scratch(importer);
    scratch.outer_shapes = [&sink](ValueId value) { return sink.shape(value); };
    std::vector<ValueId> scratch_arguments;
    for (const ValueId value : carried) scratch_arguments.push_back(scratch.argument(*sink.shape(value)));
    for (const auto& pieces : slices) {
        scratch_arguments.push_back(scratch.argument(TensorShape(importer.constants[pieces[0]].constant.data.shape)));
    }
    Scope first(importer, scratch, &parent);
    define_inputs(first, [&](std::size_t i) { return scratch_arguments[i]; });
    const std::size_t unsupported = importer.unsupported.size();
    const std::size_t first_constants = importer.constants.size();
    CODEGEN_CHECK(first.translate(body));
    CODEGEN_TRY(scratch_yields, yields(first));
    if (!scratch_yields || importer.unsupported.size() != unsupported) {
        return Outputs(std::vector<Entry>(carried.size(), Poisoned{}));
    }

    // The body's needs become invariants, and each scanned constant a sequence of parameters.
    std::vector<ValueId> invariants;
    for (const Need& need : scratch.needs) {
        if (const auto* value = std::get_if<ValueId>(&need)) {
            invariants.push_back(*value);
        } else {
            CODEGEN_TRY(parameter, sink.constant(std::get<std::size_t>(need)));
            invariants.push_back(parameter);
        }
    }
    auto& graph = static_cast<GraphSink&>(sink).graph();
    std::vector<graph::ValueSequenceId> iterated;
    for (std::size_t j = 0; j < sequences.size(); ++j) {
        std::vector<ValueId> members;
        for (const std::size_t piece : slices[j]) {
            CODEGEN_TRY(parameter, sink.constant(piece));
            members.push_back(parameter);
        }
        auto sequence = graph.value_sequence(importer.constants[sequences[j]].name, members);
        if (!sequence) return refuse(text::to_string(sequence.error()));
        iterated.push_back(*sequence);
    }

    std::optional<Refusal> failure;
    auto results = graph.repeat(
        count, carried, invariants, iterated,
        [&](graph::RegionBuilder& builder,
            const graph::RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
            std::map<Need, ValueId> outside;
            for (std::size_t i = 0; i < scratch.needs.size(); ++i) outside.emplace(scratch.needs[i], arguments.invariants[i]);
            RegionSink region(builder, std::move(outside), first_constants, importer.constants.size());
            Scope second(importer, region, &parent);
            define_inputs(second, [&](std::size_t i) {
                return i < carried.size() ? arguments.carried[i] : arguments.iterated[i - carried.size()];
            });
            auto translated = second.translate(body);
            auto body_yields = translated ? yields(second) : std::unexpected(translated.error());
            if (!body_yields || !*body_yields) {
                failure = body_yields ? Refusal{"its body could not be translated twice alike"} : body_yields.error();
                return std::unexpected(GraphError(graph::GraphError::EmptyRepeat{}));
            }
            return std::move(**body_yields);
        });
    if (failure) return std::unexpected(*failure);
    if (!results) return refuse(text::to_string(results.error()));
    std::vector<Entry> outputs;
    for (const ValueId value : *results) outputs.emplace_back(GraphRef{value});
    return Outputs(std::move(outputs));
}

}  // namespace

Result<Outputs> handle_loop(Scope& scope, const Call& call) {
    const ::onnx::NodeProto& node = call.node;
    const Inputs& inputs = call.inputs;
    if (scope.sink().is_body()) return refuse("a loop inside a loop body is not supported");
    const ::onnx::GraphProto* body = body_of(node);
    if (body == nullptr) return refuse("it has no body");
    if (inputs.empty() || !inputs[0]) return refuse("the trip count must be a constant");
    CODEGEN_TRY(count, trip_count(scope.constant_of(*inputs[0])));
    if (inputs.size() > 1 && inputs[1]) {
        const Constant* condition = scope.constant_of(*inputs[1]);
        if (condition == nullptr || scalar_value(*condition) == 0.0) {
            return refuse("the loop condition must be a constant true");
        }
    }
    std::vector<ValueId> carried;
    for (std::size_t i = 2; i < inputs.size(); ++i) {
        if (!inputs[i]) return refuse("a carried value is missing");
        CODEGEN_TRY(value, scope.operand(*inputs[i]));
        if (!value) return Outputs();
        carried.push_back(*value);
    }
    if (body->input_size() != static_cast<int>(carried.size()) + 2) {
        return refuse("its body takes " + std::to_string(body->input_size()) + " inputs for " +
                      std::to_string(carried.size()) + " carried values");
    }
    if (body->output_size() != static_cast<int>(carried.size()) + 1) {
        return refuse("scan outputs of a loop are not supported");
    }
    return repeat(scope, true, *body, count, carried, {}, {});
}

Result<Outputs> handle_scan(Scope& scope, const Call& call) {
    const ::onnx::NodeProto& node = call.node;
    const Inputs& inputs = call.inputs;
    if (scope.sink().is_body()) return refuse("a loop inside a loop body is not supported");
    if (scope.importer().opset < 9) return refuse("scans before opset 9 are not supported");
    const ::onnx::GraphProto* body = body_of(node);
    if (body == nullptr) return refuse("it has no body");
    const std::int64_t scanned = int_attribute(node, "num_scan_inputs", 0);
    if (scanned < 1 || static_cast<std::size_t>(scanned) > inputs.size()) return refuse("num_scan_inputs is out of range");
    for (const char* attribute : {"scan_input_axes", "scan_input_directions"}) {
        for (const std::int64_t value : ints_attribute(node, attribute)) {
            if (value != 0) return refuse(std::string(attribute) + " other than 0 are not supported");
        }
    }
    const std::size_t states = inputs.size() - static_cast<std::size_t>(scanned);
    if (node.output_size() != static_cast<int>(states) || body->output_size() != static_cast<int>(states)) {
        return refuse("scan outputs are not supported");
    }
    if (body->input_size() != static_cast<int>(inputs.size())) {
        return refuse("its body takes " + std::to_string(body->input_size()) + " inputs for " +
                      std::to_string(inputs.size()) + " scan inputs and states");
    }
    std::vector<ValueId> carried;
    for (std::size_t i = 0; i < states; ++i) {
        if (!inputs[i]) return refuse("a state value is missing");
        CODEGEN_TRY(value, scope.operand(*inputs[i]));
        if (!value) return Outputs();
        carried.push_back(*value);
    }
    // Each scanned constant is cut along axis 0 into one constant per iteration.
    std::optional<std::uint32_t> count;
    std::vector<std::size_t> sequences;
    std::vector<std::vector<std::size_t>> slices;
    for (std::size_t i = states; i < inputs.size(); ++i) {
        const auto* reference = inputs[i] ? std::get_if<ConstantRef>(&*inputs[i]) : nullptr;
        if (reference == nullptr) return refuse("the scanned value " + quoted(node.input(static_cast<int>(i))) + " is not constant");
        const NamedConstant& named = scope.importer().constants[reference->index];
        const std::vector<std::uint32_t>& shape = named.constant.data.shape;
        if (shape.empty() || shape[0] == 0 || (count && *count != shape[0])) {
            return refuse("the scanned value " + quoted(named.name) + " has no common non-empty leading axis");
        }
        count = shape[0];
        const std::size_t step = named.constant.data.values.size() / shape[0];
        std::vector<std::size_t> pieces;
        for (std::uint32_t k = 0; k < shape[0]; ++k) {
            Constant slice{named.constant.element_type,
                           TensorData{{shape.begin() + 1, shape.end()},
                                      {named.constant.data.values.begin() + static_cast<std::ptrdiff_t>(k * step),
                                       named.constant.data.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * step)}}};
            pieces.push_back(scope.importer().add_constant(named.name + "[" + std::to_string(k) + "]", std::move(slice)));
        }
        sequences.push_back(reference->index);
        slices.push_back(std::move(pieces));
    }
    return repeat(scope, false, *body, *count, carried, sequences, slices);
}

}  // namespace codegen::onnx::detail
