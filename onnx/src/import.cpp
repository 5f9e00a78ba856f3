// Translation of an ONNX model into a compute graph: the walk over the model's graph, node by node,
// and what each value name stands for as it goes. Each node's operator is looked up in the
// operator table, whose handlers translate it.
#include "codegen/onnx/import.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "codegen/support/text.hpp"
#include "translation.hpp"

namespace codegen::onnx {

namespace detail {

// Gives the chain of nodes behind an entry whose alternative has a chain member, found at compile
// time by the requires check. Entries with no such member give null.
const Chain* chain_of(const Entry& entry) {
    return std::visit(
        [](const auto& part) -> const Chain* {
            if constexpr (requires { part.chain; }) {
                return &part.chain;
            } else {
                return nullptr;
            }
        },
        entry);
}

// The first attribute with that name supplies the value; fallback is returned only when no
// attribute has the name.
std::int64_t int_attribute(const ::onnx::NodeProto& node, std::string_view name, std::int64_t fallback) {
    for (const auto& attribute : node.attribute()) {
        if (attribute.name() == name) return attribute.i();
    }
    return fallback;
}

float float_attribute(const ::onnx::NodeProto& node, std::string_view name, float fallback) {
    for (const auto& attribute : node.attribute()) {
        if (attribute.name() == name) return attribute.f();
    }
    return fallback;
}

const ::onnx::AttributeProto* find_attribute(const ::onnx::NodeProto& node, std::string_view name) {
    for (const auto& attribute : node.attribute()) {
        if (attribute.name() == name) return &attribute;
    }
    return nullptr;
}

// An absent attribute and an empty list both give an empty vector.
std::vector<std::int64_t> ints_attribute(const ::onnx::NodeProto& node, std::string_view name) {
    const auto* attribute = find_attribute(node, name);
    if (attribute == nullptr) return {};
    return {attribute->ints().begin(), attribute->ints().end()};
}

// Only FLOAT and FLOAT16 map to a precision. Every other element type gives nothing, which callers
// turn into a refusal or a Poisoned entry.
std::optional<mid::Precision> precision_of(std::int32_t element_type) {
    if (element_type == ::onnx::TensorProto::FLOAT) return mid::Precision(mid::Precision::F32{});
    if (element_type == ::onnx::TensorProto::FLOAT16) return mid::Precision(mid::Precision::F16{});
    return std::nullopt;
}

std::string element_type_refusal(std::string_view what, std::string_view name, std::int32_t element_type) {
    return std::string(what) + " " + quoted(name) + " has element type " + element_type_name(element_type) +
           "; only FLOAT and FLOAT16 are supported";
}

// Reports the nodes of an unfinished pattern: each chain node whose operator is missing from the
// table or not supported on its own. If every node in the chain is supported alone, only the last
// node is reported. An entry without a chain, or with an empty one, reports nothing.
void Importer::leak(const Entry& entry) {
    const Chain* chain = chain_of(entry);
    if (chain == nullptr || chain->empty()) return;
    bool reported_one = false;
    for (const NodeRef& node : *chain) {
        const OperatorEntry* op = operator_entry(node.label);
        if (op == nullptr || !op->alone) {
            report(node);
            reported_one = true;
        }
    }
    // Never silent: a pattern left unfinished is the fault of its last node at least.
    if (!reported_one) report(chain->back());
}

// Inserts Expand operations before an elementwise Add or Binary, or before a Gemm or
// FlashAttention, so that a size-1 broadcast axis facing an empty axis already has extent 0. Other
// kinds, and any input of unknown shape or of rank below kept, go straight to add_operation.
Result<ValueId> Sink::apply(const graph::OperationKind& kind, std::vector<ValueId> inputs) {
    // The axes that broadcast: all of an elementwise operation's, trailing-aligned; the batch axes
    // (all but the last two) of a matrix product and of attention.
    std::size_t kept = 0;
    if (kind.is<graph::OperationKind::Gemm>() || kind.is<graph::OperationKind::FlashAttention>()) {
        kept = 2;
    } else if (!kind.is<graph::OperationKind::Add>() && !kind.is<graph::OperationKind::Binary>()) {
        return add_operation(kind, std::move(inputs));
    }
    std::vector<TensorShape> shapes;
    std::size_t rank = 0;
    for (const ValueId input : inputs) {
        const auto found = shape(input);
        if (!found || found->rank() < kept) return add_operation(kind, std::move(inputs));
        shapes.push_back(*found);
        rank = std::max(rank, found->rank() - kept);
    }
    // The broadcast axes, counted from the end, on which some input has no element.
    std::vector<bool> empty(rank, false);
    // Axes are indexed from the end so inputs of different rank line up. For an input of shape [0,
    // 3] with kept 0, axis 0 sets empty[1].
    for (const TensorShape& input : shapes) {
        const std::size_t axes = input.rank() - kept;
        for (std::size_t a = 0; a < axes; ++a) {
            if (input.dimensions[a] == 0) empty[axes - 1 - a] = true;
        }
    }
    // Example: an Add of [1, 3] and [0, 3] marks empty[1]. The first input's axis 0 is 1 and
    // empty, so that input is expanded to [0, 3]; the second input is unchanged and skipped.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        TensorShape target = shapes[i];
        const std::size_t axes = target.rank() - kept;
        for (std::size_t a = 0; a < axes; ++a) {
            if (target.dimensions[a] == 1 && empty[axes - 1 - a]) target.dimensions[a] = 0;
        }
        if (target == shapes[i]) continue;
        graph::MovementFunction expand{graph::MovementKind::Expand, {}, target.dimensions, {}, {}, {}};
        CODEGEN_TRY(expanded, add_operation(graph::OperationKind::Movement{std::move(expand)}, {inputs[i]}));
        inputs[i] = expanded;
    }
    return add_operation(kind, std::move(inputs));
}

// Lets the graph infer the operation's result; an inference error becomes a refusal carrying its
// text.
Result<ValueId> GraphSink::add_operation(const graph::OperationKind& kind, std::vector<ValueId> inputs) {
    auto result = graph_.inferred_result(kind, inputs);
    if (!result) return refuse(text::to_string(result.error()));
    return *result;
}

// Each constant index becomes at most one graph parameter, remembered in parameters_, so repeated
// uses share it. Only FLOAT and FLOAT16 data qualify, and the refusal calls the constant an input
// when it holds a value given for a model input. The parameter, its precision and its data are
// recorded among the imported inputs.
Result<ValueId> GraphSink::constant(std::size_t index) {
    if (auto found = parameters_.find(index); found != parameters_.end()) return found->second;
    const NamedConstant& named = importer_.constants[index];
    const auto precision = precision_of(named.constant.element_type);
    if (!precision) {
        const char* what = importer_.input_constants.contains(index) ? "input" : "constant";
        return refuse(element_type_refusal(what, named.name, named.constant.element_type));
    }
    auto value = graph_.parameter(named.name.empty() ? "constant" : named.name, named.constant.data.shape);
    if (!value) return refuse(text::to_string(value.error()));
    inputs_.push_back(ImportedInput{named.name, *value, graph::GraphInputKind::Parameter, *precision,
                                    named.constant.data});
    parameters_.emplace(index, *value);
    return *value;
}

// Finds what a name stands for, first in this scope and then in each enclosing one. An outer graph
// value is brought in through the sink and cached under the name, so the next lookup finds it
// here. Constants and poisoned entries pass through unchanged. Any other outer entry is handed to
// leak, which reports a pattern's chain, and is read as Poisoned, so neither a pattern part nor
// loop state crosses into an inner scope.
Result<Entry> Scope::lookup(const std::string& name) {
    if (auto found = names_.find(name); found != names_.end()) return found->second;
    const Scope* scope = parent_;
    while (scope != nullptr) {
        if (auto found = scope->names_.find(name); found != scope->names_.end()) {
            if (const auto* value = std::get_if<GraphRef>(&found->second)) {
                CODEGEN_TRY(inner, sink_.outer(value->value));
                return names_[name] = GraphRef{inner};
            }
            if (std::holds_alternative<ConstantRef>(found->second)) return found->second;
            if (std::holds_alternative<Poisoned>(found->second)) return found->second;
            importer_.leak(found->second);
            return Entry(Poisoned{});
        }
        scope = scope->parent_;
    }
    return refuse("the value " + quoted(name) + " is used but never defined");
}

// Turns an entry into a graph value. A graph reference gives its value directly, and constants
// become parameters through the sink. GELU parts become the operations of their steps, and
// anything left is passed to attention_steps.
Result<std::optional<ValueId>> Scope::operand(const Entry& entry) {
    if (const auto* value = std::get_if<GraphRef>(&entry)) return value->value;
    if (const auto* constant = std::get_if<ConstantRef>(&entry)) {
        CODEGEN_TRY(value, sink_.constant(constant->index));
        return value;
    }
    // A part of GELU or of attention used outside its pattern is the operations of its steps.
    CODEGEN_TRY(gelu, gelu_steps(*this, entry));
    if (gelu) return gelu;
    return attention_steps(*this, entry);
}

// Defines the initializers as constants, then visits the nodes in order, holding back those of a
// spelled-out layer normalization. Keying each initializer by the address of its proto is what
// lets a second pass over the same graph find that initializer's index again.
Result<void> Scope::translate(const ::onnx::GraphProto& graph) {
    for (const auto& initializer : graph.initializer()) {
        auto constant = decode_tensor(initializer);
        if (!constant) return refuse("initializer " + quoted(initializer.name()) + ": " + constant.error());
        // A loop body is translated twice: its initializers are the same constants both times.
        const auto known = importer_.initializers.find(&initializer);
        const std::size_t index = known != importer_.initializers.end()
                                      ? known->second
                                      : importer_.add_constant(initializer.name(), std::move(*constant));
        importer_.initializers.emplace(&initializer, index);
        define(initializer.name(), ConstantRef{index});
    }
    // The nodes of a spelled-out layer normalization wait for its last node.
    const std::vector<DecomposedNormalization> normalizations = find_decomposed_normalizations(graph);
    std::map<int, const DecomposedNormalization*> member_of;
    // A node listed in more than one normalization stays with the first one, since emplace keeps
    // the earlier entry.
    for (const auto& normalization : normalizations) {
        for (const int index : normalization.nodes) member_of.emplace(index, &normalization);
    }
    for (int i = 0; i < graph.node_size(); ++i) {
        const auto member = member_of.find(i);
        if (member == member_of.end()) {
            if (auto visited = visit(graph.node(i), i); !visited) return visited;
            continue;
        }
        const DecomposedNormalization& normalization = *member->second;
        // Members wait for their normalization's last node. If fusing gives nothing, all the
        // members are visited then, in the order listed, after any unrelated nodes that lie
        // between them.
        if (i != normalization.nodes.back()) continue;
        CODEGEN_TRY(fused, fuse_decomposed_normalization(*this, graph, normalization));
        if (fused) continue;
        for (const int index : normalization.nodes) {
            if (auto visited = visit(graph.node(index), index); !visited) return visited;
        }
    }
    return {};
}

// Gives an output's graph value, or nothing to drop the output. A poisoned output that came from a
// model input refuses that input here. A part with a chain left unfinished is reported through
// leak, and an entry that is neither a tensor nor a part is refused.
Result<std::optional<ValueId>> Scope::output(const Entry& entry, const std::string& name) {
    if (const auto* poisoned = std::get_if<Poisoned>(&entry)) {
        if (poisoned->input) importer_.refuse_input(*poisoned->input, name, poisoned->element_type, nullptr);
        return std::optional<ValueId>();
    }
    auto value = operand(entry);
    if (!value || *value) return value;
    if (chain_of(entry) == nullptr) return refuse("the output " + quoted(name) + " is not a tensor of the graph");
    importer_.leak(entry);
    return std::optional<ValueId>();
}

namespace {

// Standard-domain operators keep their bare op type; all others are prefixed with their domain and
// a dot.
std::string node_label(const ::onnx::NodeProto& node) {
    if (node.domain().empty() || node.domain() == "ai.onnx") return node.op_type();
    return node.domain() + "." + node.op_type();
}

// The node's outputs from its operator's handler, once the inputs the operator needs are given.
Result<Outputs> translate_node(Scope& scope, const OperatorEntry& op, const Call& call) {
    const Inputs& inputs = call.inputs;
    // Inputs with empty names still occupy a slot, so an omitted optional input counts toward the
    // total. Each of the first min_inputs must be present.
    if (inputs.size() < op.min_inputs || inputs.size() > op.max_inputs) {
        return refuse("it has " + std::to_string(inputs.size()) + " inputs");
    }
    for (std::size_t i = 0; i < op.min_inputs; ++i) {
        if (!inputs[i]) return refuse("input " + std::to_string(i) + " is missing");
    }
    return op.handler(scope, call);
}

}  // namespace

// Translates one node and defines its outputs. The operator is looked up by op_type alone, so a
// node outside the standard domain is known only when its entry accepts any domain. Each node
// takes the next order number, which later sorts the unsupported-operator message. A node that
// cannot be translated is not a failure: its outputs become Poisoned and the walk goes on, so
// every unsupported operator can be listed together.
Result<void> Scope::visit(const ::onnx::NodeProto& node, int index) {
    const NodeRef ref{node_label(node), node.name().empty() ? "#" + std::to_string(index) : node.name(),
                      importer_.next_order++};
    const bool standard = node.domain().empty() || node.domain() == "ai.onnx";
    const OperatorEntry* op = operator_entry(node.op_type());
    const bool known = op != nullptr && (standard || op->domain == Domain::Any);
    const auto supported_alone = [](std::string_view label) {
        const OperatorEntry* entry = operator_entry(label);
        return entry != nullptr && entry->alone;
    };
    Inputs inputs;
    bool poisoned = false;
    for (const std::string& name : node.input()) {
        if (name.empty()) {
            inputs.emplace_back();
            continue;
        }
        CODEGEN_TRY(entry, lookup(name));
        // Loop state may reach only operators that take it; any other use of the condition or the
        // iteration number refuses the node.
        if ((op == nullptr || !op->takes_loop_state) &&
            (std::holds_alternative<IterationNumber>(entry) || std::holds_alternative<LoopCondition>(entry))) {
            return refuse("node " + quoted(ref.name) + " (" + ref.label + "): a loop body may not compute with its " +
                          (std::holds_alternative<LoopCondition>(entry) ? "condition" : "iteration number"));
        }
        if (const auto* given = std::get_if<Poisoned>(&entry); given != nullptr && given->input) {
            // A model input the graph cannot hold: its given value where the operator needs a
            // constant, else refused.
            if (given->given && known && inputs.size() >= op->first_constant_input) {
                entry = ConstantRef{*given->given};
            } else {
                importer_.refuse_input(*given->input, name, given->element_type, &ref);
            }
        }
        poisoned = poisoned || std::holds_alternative<Poisoned>(entry);
        inputs.emplace_back(std::move(entry));
    }
    Outputs outputs;
    // A node with a poisoned input is not translated, so failure flows down from the first
    // unsupported node.
    if (known && !poisoned) {
        auto translated = translate_node(*this, *op, Call{node, ref, inputs});
        if (!translated) {
            return refuse("node " + quoted(ref.name) + " (" + ref.label + "): " + translated.error().message);
        }
        outputs = std::move(*translated);
    }
    if (!outputs) {
        // The node cannot use what its inputs are: unfinished patterns among them are unsupported,
        // and so is the node itself unless its operator is supported on its own and an input
        // pattern is to blame. A node that only follows an unsupported one is not reported.
        const std::size_t before = importer_.unsupported.size();
        for (const auto& input : inputs) {
            if (input) importer_.leak(*input);
        }
        // Example: a Mul that is supported alone, with an unfinished GELU part as input, reports
        // the part's nodes but not itself, because unsupported grew. An unknown operator is always
        // reported, and a known node with a poisoned input never is.
        if (!known || (!poisoned && (!supported_alone(ref.label) || importer_.unsupported.size() == before))) {
            importer_.report(ref);
        }
        for (const std::string& name : node.output()) define(name, Poisoned{});
        return {};
    }
    for (int i = 0; i < node.output_size(); ++i) {
        // An unnamed output is skipped; a named output beyond those the handler gave refuses the
        // node.
        if (node.output(i).empty()) continue;
        if (static_cast<std::size_t>(i) >= outputs->size()) {
            return refuse("node " + quoted(ref.name) + " (" + ref.label + "): output " + quoted(node.output(i)) +
                          " is not supported");
        }
        define(node.output(i), (*outputs)[static_cast<std::size_t>(i)]);
    }
    return {};
}

namespace {

// Lists each opset import as domain and version, writing the empty domain as ai.onnx; gives none
// when there are no imports.
std::string opset_text(const ::onnx::ModelProto& model) {
    std::string text;
    for (const auto& opset : model.opset_import()) {
        if (!text.empty()) text += ", ";
        text += (opset.domain().empty() ? std::string("ai.onnx") : opset.domain()) + " " + std::to_string(opset.version());
    }
    return text.empty() ? "none" : text;
}

// The message listing every unsupported operator with its count and first node, in the order of
// the first nodes.
std::string unsupported_message(std::vector<NodeRef> nodes, const std::string& opsets) {
    // Sorting by order makes each label's first entry the earliest node met. Example: reports of
    // Foo at orders 4 and 9 and of Bar at 6 give Foo with 2 nodes, first the one at order 4, then
    // Bar with 1 node.
    std::ranges::sort(nodes, {}, &NodeRef::order);
    std::vector<std::string> labels;
    std::map<std::string, std::pair<std::size_t, std::string>> found;
    for (const NodeRef& node : nodes) {
        auto [at, fresh] = found.try_emplace(node.label, 0, node.name);
        if (fresh) labels.push_back(node.label);
        ++at->second.first;
    }
    std::string message = "unsupported operators: ";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& [count, first] = found[labels[i]];
        message += (i ? ", " : "") + labels[i] + " (" + std::to_string(count) + (count == 1 ? " node: " : " nodes, first ") +
                   quoted(first) + ")";
    }
    return message + "; opset imports: " + opsets;
}

// The shape of a model input, with its dynamic dimensions refused unless `fixed` replaces it.
Result<std::vector<std::uint32_t>> input_shape(const ::onnx::ValueInfoProto& input,
                                               const std::vector<std::uint32_t>* fixed) {
    const auto& type = input.type().tensor_type();
    if (!type.has_shape()) {
        if (fixed) return *fixed;
        return refuse("input " + quoted(input.name()) + " has no shape");
    }
    const int rank = type.shape().dim_size();
    // A fixed shape replaces the declared one whole, provided it has the same rank; its dimensions
    // are not compared with the declared ones.
    if (fixed) {
        if (fixed->size() != static_cast<std::size_t>(rank)) {
            return refuse("the shape given for input " + quoted(input.name()) + " has rank " +
                          std::to_string(fixed->size()) + ", the input has rank " + std::to_string(rank));
        }
        return *fixed;
    }
    std::vector<std::uint32_t> shape;
    for (int axis = 0; axis < rank; ++axis) {
        const auto& dimension = type.shape().dim(axis);
        if (!dimension.has_dim_value()) {
            const std::string name = dimension.has_dim_param() ? " (" + quoted(dimension.dim_param()) + ")" : "";
            return refuse("input " + quoted(input.name()) + " has a dynamic dimension at axis " + std::to_string(axis) +
                          name + "; give the input a fixed shape");
        }
        // Each dimension must fit an unsigned 32-bit value: a negative value or one above
        // UINT32_MAX is refused.
        if (dimension.dim_value() < 0 || dimension.dim_value() > UINT32_MAX) {
            return refuse("input " + quoted(input.name()) + " has the dimension " +
                          std::to_string(dimension.dim_value()) + " at axis " + std::to_string(axis));
        }
        shape.push_back(static_cast<std::uint32_t>(dimension.dim_value()));
    }
    return shape;
}

// The graph inputs that are not initializers: the model's own inputs, in its order.
std::vector<const ::onnx::ValueInfoProto*> model_input_list(const ::onnx::GraphProto& graph) {
    // Initializer names are removed because a model may list its initializers among its graph
    // inputs as well.
    std::set<std::string, std::less<>> initializers;
    for (const auto& initializer : graph.initializer()) initializers.insert(initializer.name());
    std::vector<const ::onnx::ValueInfoProto*> inputs;
    for (const auto& input : graph.input()) {
        if (!initializers.contains(input.name())) inputs.push_back(&input);
    }
    return inputs;
}

// Builds the imported model in order: it registers the model inputs, checks that every given shape
// and value names one of them, translates the graph, and then collects the outputs. Refusals come
// in a fixed order: unsupported operators first, then an input refusal, then output errors from
// the graph.
Result<ImportedModel> translate_model(const ::onnx::ModelProto& model, const ImportOptions& options) {
    Importer importer;
    importer.opset_text = opset_text(model);
    for (const auto& opset : model.opset_import()) {
        // The last import of the standard domain sets opset.
        if (opset.domain().empty() || opset.domain() == "ai.onnx") importer.opset = opset.version();
    }
    const ::onnx::GraphProto& onnx_graph = model.graph();
    ImportedModel result;
    GraphSink sink(result.graph, importer, result.inputs);
    Scope scope(importer, sink, nullptr);

    std::set<std::string, std::less<>> inputs;
    for (const ::onnx::ValueInfoProto* model_input : model_input_list(onnx_graph)) {
        const ::onnx::ValueInfoProto& input = *model_input;
        inputs.insert(input.name());
        // position is the input's index among the model inputs and names it in later refusals.
        const std::size_t position = result.model_inputs.size();
        result.model_inputs.push_back(input.name());
        const auto given = options.values.find(input.name());
        const std::int32_t element_type =
            input.type().has_tensor_type() ? input.type().tensor_type().elem_type() : ::onnx::TensorProto::UNDEFINED;
        if (input.type().has_tensor_type() && !precision_of(element_type) && given == options.values.end()) {
            // Not a value the graph can hold, nor given: refused where a node needs it.
            scope.define(input.name(), Poisoned{std::nullopt, position, element_type});
            continue;
        }
        auto shape = [&]() -> Result<std::vector<std::uint32_t>> {
            if (!input.type().has_tensor_type()) return refuse("input " + quoted(input.name()) + " is not a tensor");
            const auto fixed = options.shapes.find(input.name());
            return input_shape(input, fixed == options.shapes.end() ? nullptr : &fixed->second);
        }();
        const auto precision = precision_of(element_type);
        // For an element type the graph cannot hold, the given value is all there is to use, so
        // its shape must match the input's.
        if (shape && !precision && given != options.values.end() && given->second.shape != *shape) {
            shape = refuse("the value given for input " + quoted(input.name()) + " has shape " +
                           text::to_string(TensorShape(given->second.shape)) + ", the input " +
                           text::to_string(TensorShape(*shape)));
        }
        // A shape refusal is held rather than returned, keyed by position. The graph is then still
        // translated and unsupported operators are still reported; the held refusal is returned
        // only if there are none.
        if (!shape) {
            importer.input_refusals.emplace(position, shape.error());
            scope.define(input.name(), Poisoned{});
            continue;
        }
        // A given value of another shape than the input's is not taken: the data set's pairing
        // with the inputs reports it.
        std::optional<std::size_t> known;
        if (given != options.values.end() && given->second.shape == *shape) {
            known = importer.add_constant(input.name(), Constant{element_type, given->second});
            importer.input_constants.emplace(*known, position);
        }
        if (!precision) {
            // Not a value the graph can hold: its given value serves where a constant is needed.
            scope.define(input.name(), Poisoned{known, position, element_type});
            continue;
        }
        // Inputs of a supported precision become host inputs. A matching given value is also kept
        // as a constant and paired with the input in known_inputs.
        auto value = result.graph.host_input(input.name().empty() ? "input" : input.name(), *shape);
        if (!value) return refuse("input " + quoted(input.name()) + ": " + text::to_string(value.error()));
        result.inputs.push_back(ImportedInput{input.name(), *value, graph::GraphInputKind::Host, *precision, std::nullopt});
        scope.define(input.name(), GraphRef{*value});
        if (known) importer.known_inputs.emplace(*value, *known);
    }
    // Every shape and value in the options must name a model input, or the import is refused.
    for (const auto& [name, shape] : options.shapes) {
        if (!inputs.contains(name)) return refuse("a shape is given for " + quoted(name) + ", which is not a model input");
    }
    for (const auto& [name, value] : options.values) {
        if (!inputs.contains(name)) return refuse("a value is given for " + quoted(name) + ", which is not a model input");
    }
    CODEGEN_CHECK(scope.translate(onnx_graph));

    std::vector<ValueId> outputs;
    // Outputs that come out as nothing are left out of both the graph's outputs and the output
    // names.
    for (const auto& output : onnx_graph.output()) {
        CODEGEN_TRY(entry, scope.lookup(output.name()));
        CODEGEN_TRY(value, scope.output(entry, output.name()));
        if (!value) continue;
        outputs.push_back(*value);
        result.outputs.push_back(output.name());
    }
    if (!importer.unsupported.empty()) return refuse(unsupported_message(importer.unsupported, importer.opset_text));
    // Only one input refusal is returned: the one at the front of input_refusals.
    if (!importer.input_refusals.empty()) return std::unexpected(importer.input_refusals.begin()->second);
    if (auto set = result.graph.set_outputs(outputs); !set) return refuse(text::to_string(set.error()));
    return result;
}

}  // namespace

}  // namespace detail

// Every imported input arrives row-major in its own precision, replicated across tile_count tiles.
std::map<graph::ValueId, mid::TensorFormat> arriving_formats(const ImportedModel& model, std::uint16_t tile_count) {
    std::map<graph::ValueId, mid::TensorFormat> formats;
    for (const ImportedInput& input : model.inputs) {
        formats.emplace(input.value, mid::TensorFormat{input.precision,
                                                       mid::Layout::row_major(mid::TensorTiling::replicated(tile_count))});
    }
    return formats;
}

namespace {

std::expected<::onnx::ModelProto, ImportError> parsed_model(std::string_view bytes) {
    ::onnx::ModelProto model;
    // ParseFromArray takes an int length, so input longer than INT_MAX bytes is refused as
    // unreadable before any parsing.
    if (bytes.size() > INT_MAX || !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable, "not a readable ONNX model"});
    }
    return model;
}

}  // namespace

// Parse failures and a model with no graph are Unreadable; any refusal raised during translation
// is Unsupported and carries its message.
std::expected<ImportedModel, ImportError> import_model(std::string_view bytes, const ImportOptions& options) {
    auto parsed = parsed_model(bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const ::onnx::ModelProto& model = *parsed;
    if (!model.has_graph()) return std::unexpected(ImportError{ImportError::Kind::Unreadable, "the model holds no graph"});
    auto imported = detail::translate_model(model, options);
    if (!imported) return std::unexpected(ImportError{ImportError::Kind::Unsupported, std::move(imported.error().message)});
    return std::move(*imported);
}

// Lists the model inputs without translating anything: the same list, graph inputs less
// initializers, that import_model registers.
std::expected<std::vector<std::string>, ImportError> input_names(std::string_view bytes) {
    auto model = parsed_model(bytes);
    if (!model) return std::unexpected(std::move(model.error()));
    std::vector<std::string> names;
    for (const ::onnx::ValueInfoProto* input : detail::model_input_list(model->graph())) names.push_back(input->name());
    return names;
}

// Reads one serialized tensor and decodes it into its data. A decoding error is Unreadable and is
// prefixed with the tensor's name.
std::expected<TensorData, ImportError> read_tensor(std::string_view bytes) {
    ::onnx::TensorProto tensor;
    if (bytes.size() > INT_MAX || !tensor.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable, "not a readable ONNX tensor"});
    }
    auto constant = decode_tensor(tensor);
    if (!constant) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable,
                                           "tensor " + detail::quoted(tensor.name()) + ": " + constant.error()});
    }
    return std::move(constant->data);
}

}  // namespace codegen::onnx
