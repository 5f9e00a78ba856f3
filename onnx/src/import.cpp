// Translation of an ONNX model into a compute graph, node by node, with the patterns exporters
// write for GELU and attention recognised as they are met.
#include "codegen/onnx/import.hpp"

#include <climits>
#include <deque>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "codegen/support/text.hpp"
#include "codegen/support/try.hpp"
#include "tensor.hpp"

namespace codegen::onnx {

namespace {

using graph::GraphError;
using graph::TensorShape;
using graph::ValueId;

// A reason the model cannot be imported that ends the import at once.
struct Refusal {
    std::string message;
};

template <class T>
using Result = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(std::string message) { return std::unexpected(Refusal{std::move(message)}); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A node as an error names it, with its place among the nodes visited, so that the first node of
// each unsupported operator can be found whatever order the nodes are reported in.
struct NodeRef {
    std::string label;
    std::string name;
    std::uint64_t order = 0;
};
using Chain = std::vector<NodeRef>;

// What an ONNX value name stands for while the model is translated.
struct GraphRef {
    ValueId value;
};
struct ConstantRef {
    std::size_t index = 0;
};
// The output of a node that could not be translated: its users are skipped, since the node that
// made it is already reported.
struct Poisoned {};
// A loop body's condition input and iteration number.
struct LoopCondition {};
struct IterationNumber {};
// Parts of the patterns, not yet values of the graph. Each holds the nodes that made it; if the
// pattern is left unfinished, those nodes are reported as unsupported.
struct TransposedKey {
    ValueId key;
    Chain chain;
};
struct Scores {
    ValueId query;
    ValueId key;
    bool scaled = false;
    Chain chain;
};
struct Probabilities {
    ValueId query;
    ValueId key;
    Chain chain;
};
// x / sqrt(2), then erf of it, then 1 + that.
struct GeluInner {
    ValueId x;
    int stage = 0;
    Chain chain;
};
// A product of some of the three factors of GELU: x, 0.5 and 1 + erf(x / sqrt(2)).
struct GeluProduct {
    ValueId x;
    bool has_x = false;
    bool has_half = false;
    bool has_erf = false;
    Chain chain;
};

using Entry = std::variant<GraphRef, ConstantRef, Poisoned, LoopCondition, IterationNumber, TransposedKey, Scores,
                           Probabilities, GeluInner, GeluProduct>;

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

bool near(double value, double target) { return std::abs(value - target) <= 1e-4 * std::abs(target); }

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

std::vector<std::int64_t> ints_attribute(const ::onnx::NodeProto& node, std::string_view name) {
    const auto* attribute = find_attribute(node, name);
    if (attribute == nullptr) return {};
    return {attribute->ints().begin(), attribute->ints().end()};
}

std::optional<mid::Precision> precision_of(std::int32_t element_type) {
    if (element_type == ::onnx::TensorProto::FLOAT) return mid::Precision(mid::Precision::F32{});
    if (element_type == ::onnx::TensorProto::FLOAT16) return mid::Precision(mid::Precision::F16{});
    return std::nullopt;
}

std::string element_type_refusal(std::string_view what, std::string_view name, std::int32_t element_type) {
    return std::string(what) + " " + quoted(name) + " has element type " + element_type_name(element_type) +
           "; only FLOAT and FLOAT16 are supported";
}

// Where a scope's operations go: the graph itself, or a loop body.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<ValueId> apply(const graph::OperationKind& kind, std::vector<ValueId> inputs) = 0;
    virtual std::optional<TensorShape> shape(ValueId value) const = 0;
    // The graph value that stands for a constant used as an operand.
    virtual Result<ValueId> constant(std::size_t index) = 0;
    // The value that stands, in this scope, for a value of the enclosing graph.
    virtual Result<ValueId> outer(ValueId value) = 0;
    virtual bool is_body() const = 0;
};

struct NamedConstant {
    std::string name;
    Constant constant;
};

// Operators that are translated on their own, so that a node of theirs is never the reason a
// pattern failed.
bool supported_alone(std::string_view label) {
    return label == "Add" || label == "Gemm" || label == "MatMul" || label == "Identity";
}

// What every scope of one import shares: the constants, the opset, the nodes found unsupported.
struct Importer {
    // A deque, so that a constant stays in place while folds add more.
    std::deque<NamedConstant> constants;
    std::int64_t opset = 1;
    std::string opset_text;
    std::vector<NodeRef> unsupported;
    std::set<std::uint64_t> reported;
    std::uint64_t next_order = 0;

    std::size_t add_constant(std::string name, Constant constant) {
        constants.push_back(NamedConstant{std::move(name), std::move(constant)});
        return constants.size() - 1;
    }

    void report(const NodeRef& node) {
        if (reported.insert(node.order).second) unsupported.push_back(node);
    }

    // A pattern part used where its pattern cannot go on: the nodes that made it, except those
    // that are supported on their own, are unsupported.
    void leak(const Entry& entry) {
        const Chain* chain = chain_of(entry);
        if (chain == nullptr) return;
        for (const NodeRef& node : *chain) {
            if (!supported_alone(node.label)) report(node);
        }
    }
};

class GraphSink final : public Sink {
public:
    GraphSink(graph::ComputeGraph& graph, Importer& importer, std::vector<ImportedInput>& inputs)
        : graph_(graph), importer_(importer), inputs_(inputs) {}

    Result<ValueId> apply(const graph::OperationKind& kind, std::vector<ValueId> inputs) override {
        auto result = graph_.inferred_result(kind, inputs);
        if (!result) return refuse(text::to_string(result.error()));
        return *result;
    }
    std::optional<TensorShape> shape(ValueId value) const override { return graph_.value_shape(value); }
    Result<ValueId> constant(std::size_t index) override {
        if (auto found = parameters_.find(index); found != parameters_.end()) return found->second;
        const NamedConstant& named = importer_.constants[index];
        const auto precision = precision_of(named.constant.element_type);
        if (!precision) return refuse(element_type_refusal("constant", named.name, named.constant.element_type));
        auto value = graph_.parameter(named.name.empty() ? "constant" : named.name, named.constant.data.shape);
        if (!value) return refuse(text::to_string(value.error()));
        inputs_.push_back(ImportedInput{named.name, *value, graph::GraphInputKind::Parameter, *precision,
                                        named.constant.data});
        parameters_.emplace(index, *value);
        return *value;
    }
    Result<ValueId> outer(ValueId value) override { return value; }
    bool is_body() const override { return false; }

    graph::ComputeGraph& graph() { return graph_; }

private:
    graph::ComputeGraph& graph_;
    Importer& importer_;
    std::vector<ImportedInput>& inputs_;
    std::map<std::size_t, ValueId> parameters_;
};

Result<ValueId> body_operation(const graph::OperationKind& kind) {
    if (kind.is<graph::OperationKind::Add>() || kind.is<graph::OperationKind::Gemm>()) {
        return ValueId(0);
    }
    return refuse("a loop body may hold only matrix products and additions");
}

// What a loop body takes from outside it, in the order it first uses them: values of the
// enclosing graph and constants; they become the repeat's invariants.
using Need = std::variant<ValueId, std::size_t>;

// A first translation of a loop body into a scratch graph, where every value from outside
// becomes an input: it checks the body and finds what it needs before the repeat is built.
class ScratchSink final : public Sink {
public:
    explicit ScratchSink(Importer& importer) : importer_(importer) {}

    Result<ValueId> apply(const graph::OperationKind& kind, std::vector<ValueId> inputs) override {
        if (auto allowed = body_operation(kind); !allowed) return allowed;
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
    RegionSink(graph::RegionBuilder& builder, std::map<Need, ValueId> arguments)
        : builder_(builder), arguments_(std::move(arguments)) {}

    Result<ValueId> apply(const graph::OperationKind& kind, std::vector<ValueId> inputs) override {
        if (auto allowed = body_operation(kind); !allowed) return allowed;
        auto result = builder_.inferred_result(kind, inputs);
        if (!result) return refuse(text::to_string(result.error()));
        return *result;
    }
    std::optional<TensorShape> shape(ValueId value) const override {
        const auto found = builder_.shapes().find(value);
        if (found == builder_.shapes().end()) return std::nullopt;
        return found->second;
    }
    Result<ValueId> constant(std::size_t index) override { return arguments_.at(Need(index)); }
    Result<ValueId> outer(ValueId value) override { return arguments_.at(Need(value)); }
    bool is_body() const override { return true; }

private:
    graph::RegionBuilder& builder_;
    std::map<Need, ValueId> arguments_;
};

// The values of one graph (the model's, or a loop body's) by name, and its translation.
class Scope {
public:
    Scope(Importer& importer, Sink& sink, const Scope* parent) : importer_(importer), sink_(sink), parent_(parent) {}

    void define(const std::string& name, Entry entry) { names_[name] = std::move(entry); }

    // The entry of `name`, looked up in the enclosing graphs when this one does not define it.
    Result<Entry> lookup(const std::string& name) {
        if (auto found = names_.find(name); found != names_.end()) return found->second;
        const Scope* scope = parent_;
        while (scope != nullptr) {
            if (auto found = scope->names_.find(name); found != scope->names_.end()) {
                if (const auto* value = std::get_if<GraphRef>(&found->second)) {
                    CODEGEN_TRY(inner, sink_.outer(value->value));
                    return names_[name] = GraphRef{inner};
                }
                if (std::holds_alternative<ConstantRef>(found->second)) return found->second;
                if (std::holds_alternative<Poisoned>(found->second)) return Entry(Poisoned{});
                importer_.leak(found->second);
                return Entry(Poisoned{});
            }
            scope = scope->parent_;
        }
        return refuse("the value " + quoted(name) + " is used but never defined");
    }

    // A graph value for an entry used as an operand: a value, or a constant made a parameter.
    Result<std::optional<ValueId>> operand(const Entry& entry) {
        if (const auto* value = std::get_if<GraphRef>(&entry)) return value->value;
        if (const auto* constant = std::get_if<ConstantRef>(&entry)) {
            CODEGEN_TRY(value, sink_.constant(constant->index));
            return value;
        }
        return std::optional<ValueId>();
    }

    Result<void> translate(const ::onnx::GraphProto& graph) {
        for (const auto& initializer : graph.initializer()) {
            auto constant = decode_tensor(initializer);
            if (!constant) return refuse("initializer " + quoted(initializer.name()) + ": " + constant.error());
            define(initializer.name(), ConstantRef{importer_.add_constant(initializer.name(), std::move(*constant))});
        }
        for (int i = 0; i < graph.node_size(); ++i) {
            if (auto visited = visit(graph.node(i), i); !visited) return visited;
        }
        return {};
    }

    // The graph value of an output of this graph; nothing when the output is not expressed, which
    // is always reported already or here.
    Result<std::optional<ValueId>> output(const Entry& entry, const std::string& name) {
        if (std::holds_alternative<Poisoned>(entry)) return std::optional<ValueId>();
        auto value = operand(entry);
        if (!value || *value) return value;
        if (chain_of(entry) == nullptr) return refuse("the output " + quoted(name) + " is not a tensor of the graph");
        importer_.leak(entry);
        return std::optional<ValueId>();
    }

    const Constant* constant_of(const Entry& entry) const {
        const auto* constant = std::get_if<ConstantRef>(&entry);
        return constant == nullptr ? nullptr : &importer_.constants[constant->index].constant;
    }

private:
    using Inputs = std::vector<std::optional<Entry>>;
    // The outputs of a translated node, or nothing when the node cannot be expressed.
    using Outputs = std::optional<std::vector<Entry>>;

    Result<void> visit(const ::onnx::NodeProto& node, int index);
    Result<Outputs> translate_node(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs);

    Result<Outputs> matmul(const NodeRef& ref, const Entry& left, const Entry& right);
    Result<Outputs> gemm(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs);
    Result<Outputs> add(const ::onnx::NodeProto& node, const NodeRef& ref, const Entry& left, const Entry& right);
    Result<Outputs> scale(const NodeRef& ref, const Entry& value, double factor, bool divides);
    Result<Outputs> multiply(const NodeRef& ref, const Entry& left, const Entry& right);
    Result<Outputs> fold(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs);
    Result<Outputs> constant_node(const ::onnx::NodeProto& node, const NodeRef& ref);
    Result<Outputs> loop(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs);
    Result<Outputs> scan(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs);
    Result<Outputs> repeat(const NodeRef& ref, const ::onnx::GraphProto& body, std::uint32_t count,
                           const std::vector<ValueId>& carried, const std::vector<std::size_t>& sequences,
                           const std::vector<std::vector<std::size_t>>& slices);

    Result<Outputs> single(Result<ValueId> value) {
        CODEGEN_TRY(id, std::move(value));
        return Outputs(std::vector<Entry>{GraphRef{id}});
    }
    static Outputs part(Entry entry) { return Outputs(std::vector<Entry>{std::move(entry)}); }
    Result<Outputs> constant_output(const std::string& name, Constant constant) {
        return part(ConstantRef{importer_.add_constant(name, std::move(constant))});
    }
    std::size_t rank(ValueId value) const {
        const auto shape = sink_.shape(value);
        return shape ? shape->rank() : 0;
    }

    Importer& importer_;
    Sink& sink_;
    const Scope* parent_;
    std::map<std::string, Entry> names_;
};

std::string node_label(const ::onnx::NodeProto& node) {
    if (node.domain().empty() || node.domain() == "ai.onnx") return node.op_type();
    return node.domain() + "." + node.op_type();
}

// Operators the translation knows, alone or as part of a pattern; every other one is unsupported.
const std::set<std::string, std::less<>>& known_operators() {
    static const std::set<std::string, std::less<>> known = {
        "Add",  "Constant", "Div",     "Erf",     "Gemm", "Identity", "Loop",      "MatMul",
        "Mul",  "Reshape",  "Scan",    "Softmax", "Squeeze", "Transpose", "Unsqueeze", "Gelu"};
    return known;
}

Result<void> Scope::visit(const ::onnx::NodeProto& node, int index) {
    const NodeRef ref{node_label(node), node.name().empty() ? "#" + std::to_string(index) : node.name(),
                      importer_.next_order++};
    const bool standard = node.domain().empty() || node.domain() == "ai.onnx";
    const bool known = known_operators().contains(node.op_type()) && (standard || node.op_type() == "Gelu");
    Inputs inputs;
    bool poisoned = false;
    for (const std::string& name : node.input()) {
        if (name.empty()) {
            inputs.emplace_back();
            continue;
        }
        CODEGEN_TRY(entry, lookup(name));
        if (node.op_type() != "Identity" &&
            (std::holds_alternative<IterationNumber>(entry) || std::holds_alternative<LoopCondition>(entry))) {
            return refuse("node " + quoted(ref.name) + " (" + ref.label + "): a loop body may not compute with its " +
                          (std::holds_alternative<LoopCondition>(entry) ? "condition" : "iteration number"));
        }
        poisoned = poisoned || std::holds_alternative<Poisoned>(entry);
        inputs.emplace_back(std::move(entry));
    }
    Outputs outputs;
    if (known && !poisoned) {
        auto translated = translate_node(node, ref, inputs);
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
        if (!known || (!poisoned && (!supported_alone(ref.label) || importer_.unsupported.size() == before))) {
            importer_.report(ref);
        }
        for (const std::string& name : node.output()) define(name, Poisoned{});
        return {};
    }
    for (int i = 0; i < node.output_size(); ++i) {
        if (node.output(i).empty()) continue;
        if (static_cast<std::size_t>(i) >= outputs->size()) {
            return refuse("node " + quoted(ref.name) + " (" + ref.label + "): output " + quoted(node.output(i)) +
                          " is not supported");
        }
        define(node.output(i), (*outputs)[static_cast<std::size_t>(i)]);
    }
    return {};
}

Result<Scope::Outputs> Scope::translate_node(const ::onnx::NodeProto& node, const NodeRef& ref,
                                             const Inputs& inputs) {
    const std::string& op = node.op_type();
    const auto required = [&](std::size_t count) -> Result<void> {
        if (inputs.size() < count) return refuse("it has " + std::to_string(inputs.size()) + " inputs");
        for (std::size_t i = 0; i < count; ++i) {
            if (!inputs[i]) return refuse("input " + std::to_string(i) + " is missing");
        }
        return {};
    };
    if (op == "Constant") return constant_node(node, ref);
    if (op == "Loop") return loop(node, ref, inputs);
    if (op == "Scan") return scan(node, ref, inputs);
    const bool binary = op == "Gemm" || op == "MatMul" || op == "Add" || op == "Div" || op == "Mul";
    CODEGEN_CHECK(required(binary ? 2 : 1));
    const Entry& first = *inputs[0];
    if (op == "Identity") return part(first);
    if (op == "MatMul") return matmul(ref, first, *inputs[1]);
    if (op == "Gemm") return gemm(node, ref, inputs);
    if (op == "Add") return add(node, ref, first, *inputs[1]);
    if (op == "Mul") return multiply(ref, first, *inputs[1]);
    if (op == "Div") {
        const Constant* divisor = constant_of(*inputs[1]);
        const auto factor = divisor ? scalar_value(*divisor) : std::nullopt;
        if (!factor) return Outputs();
        return scale(ref, first, *factor, true);
    }
    if (op == "Erf") {
        const auto* inner = std::get_if<GeluInner>(&first);
        if (inner == nullptr || inner->stage != 0) return Outputs();
        GeluInner next = *inner;
        next.stage = 1;
        next.chain.push_back(ref);
        return part(std::move(next));
    }
    if (op == "Softmax") {
        const auto* scores = std::get_if<Scores>(&first);
        if (scores == nullptr || !scores->scaled) return Outputs();
        const auto scores_rank = static_cast<std::int64_t>(std::max(rank(scores->query), rank(scores->key)));
        const std::int64_t axis = int_attribute(node, "axis", importer_.opset < 13 ? 1 : -1);
        if (axis != -1 && axis != scores_rank - 1) return Outputs();
        Chain chain = scores->chain;
        chain.push_back(ref);
        return part(Probabilities{scores->query, scores->key, std::move(chain)});
    }
    if (op == "Gelu") {
        const auto* approximate = find_attribute(node, "approximate");
        if (approximate != nullptr && approximate->s() != "none") {
            return refuse("the approximation " + quoted(approximate->s()) + " is not supported");
        }
        CODEGEN_TRY(value, operand(first));
        if (!value) return Outputs();
        return single(sink_.apply(graph::OperationKind::Gelu{}, {*value}));
    }
    return fold(node, ref, inputs);
}

Result<Scope::Outputs> Scope::matmul(const NodeRef& ref, const Entry& left, const Entry& right) {
    if (const auto* key = std::get_if<TransposedKey>(&right)) {
        CODEGEN_TRY(query, operand(left));
        if (!query) return Outputs();
        Chain chain = key->chain;
        chain.push_back(ref);
        return part(Scores{*query, key->key, false, std::move(chain)});
    }
    if (const auto* probabilities = std::get_if<Probabilities>(&left)) {
        CODEGEN_TRY(value, operand(right));
        if (!value) return Outputs();
        return single(sink_.apply(graph::OperationKind::FlashAttention{},
                                  {probabilities->query, probabilities->key, *value}));
    }
    CODEGEN_TRY(a, operand(left));
    CODEGEN_TRY(b, operand(right));
    if (!a || !b) return Outputs();
    if (rank(*a) < 2 || rank(*b) < 2) return refuse("an operand of rank 1 is not supported");
    return single(sink_.apply(graph::OperationKind::Gemm{}, {*a, *b}));
}

Result<Scope::Outputs> Scope::gemm(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs) {
    const std::string& output = node.output_size() > 0 ? node.output(0) : ref.name;
    const bool trans_a = int_attribute(node, "transA", 0) != 0;
    const bool trans_b = int_attribute(node, "transB", 0) != 0;
    const double alpha = float_attribute(node, "alpha", 1.0f);
    const double beta = float_attribute(node, "beta", 1.0f);
    const bool has_c = inputs.size() > 2 && inputs[2].has_value() && beta != 0.0;
    Entry a = *inputs[0];
    Entry b = *inputs[1];
    for (const auto& entry : {a, b}) {
        if (chain_of(entry) != nullptr) return Outputs();
    }
    if (has_c && chain_of(*inputs[2]) != nullptr) return Outputs();
    // Replaces a constant operand with its folded copy, named after the node and the operand;
    // `reason` says what needs the fold when the operand is not constant.
    const auto fold_operand = [&](Entry& entry, std::string_view which, bool transposed, double factor,
                                  std::string_view reason) -> Result<void> {
        const Constant* constant = constant_of(entry);
        if (constant == nullptr) return refuse(std::string(reason));
        Constant folded = *constant;
        if (transposed) {
            if (folded.data.shape.size() != 2) return refuse("operand " + std::string(which) + " is not a matrix");
            auto result = transpose(folded, {});
            if (!result) return refuse(result.error());
            folded = std::move(*result);
        }
        for (double& value : folded.data.values) value *= factor;
        entry = ConstantRef{importer_.add_constant(output + "." + std::string(which), std::move(folded))};
        return {};
    };
    // alpha goes into B where B is constant, else into A.
    const bool alpha_in_b = alpha != 1.0 && constant_of(b) != nullptr;
    const bool alpha_in_a = alpha != 1.0 && !alpha_in_b;
    if (trans_a || alpha_in_a) {
        CODEGEN_CHECK(fold_operand(a, "A", trans_a, alpha_in_a ? alpha : 1.0,
                                   trans_a ? "transA applies to the operand A, which is not constant"
                                           : "alpha applies to the operands A and B, neither of which is constant"));
    }
    if (trans_b || alpha_in_b) {
        CODEGEN_CHECK(fold_operand(b, "B", trans_b, alpha_in_b ? alpha : 1.0,
                                   "transB applies to the operand B, which is not constant"));
    }
    CODEGEN_TRY(left, operand(a));
    CODEGEN_TRY(right, operand(b));
    if (rank(*left) != 2 || rank(*right) != 2) return refuse("the operands A and B must be matrices");
    auto product = sink_.apply(graph::OperationKind::Gemm{}, {*left, *right});
    if (!product || !has_c) return single(std::move(product));
    Entry c = *inputs[2];
    if (beta != 1.0) {
        CODEGEN_CHECK(fold_operand(c, "C", false, beta, "beta applies to the operand C, which is not constant"));
    }
    CODEGEN_TRY(bias, operand(c));
    // Before opset 7 a bias is broadcast only when the node says so.
    if (importer_.opset < 7 && int_attribute(node, "broadcast", 0) == 0 && sink_.shape(*bias) != sink_.shape(*product)) {
        return refuse("C does not have the result's shape and broadcast is 0");
    }
    return single(sink_.apply(graph::OperationKind::Add{}, {*product, *bias}));
}

Result<Scope::Outputs> Scope::add(const ::onnx::NodeProto& node, const NodeRef& ref, const Entry& left,
                                  const Entry& right) {
    for (const auto& [inner_entry, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        const auto* inner = std::get_if<GeluInner>(inner_entry);
        const Constant* one = constant_of(*other);
        if (inner != nullptr && inner->stage == 1 && one != nullptr && scalar_value(*one) == 1.0) {
            GeluInner next = *inner;
            next.stage = 2;
            next.chain.push_back(ref);
            return part(std::move(next));
        }
    }
    if (importer_.opset < 7 && find_attribute(node, "axis") != nullptr && int_attribute(node, "broadcast", 0) != 0) {
        return refuse("broadcasting along an axis attribute is not supported");
    }
    CODEGEN_TRY(a, operand(left));
    CODEGEN_TRY(b, operand(right));
    if (!a || !b) return Outputs();
    return single(sink_.apply(graph::OperationKind::Add{}, {*a, *b}));
}

// value / factor when `divides`, else value * factor: the first step of the erf form of GELU, or
// the scaling of attention scores.
Result<Scope::Outputs> Scope::scale(const NodeRef& ref, const Entry& value, double factor, bool divides) {
    const double divisor = divides ? factor : 1.0 / factor;
    if (const auto* x = std::get_if<GraphRef>(&value); x != nullptr && near(divisor, std::sqrt(2.0))) {
        return part(GeluInner{x->value, 0, Chain{ref}});
    }
    if (const auto* scores = std::get_if<Scores>(&value); scores != nullptr && !scores->scaled) {
        const auto shape = sink_.shape(scores->query);
        if (shape && shape->rank() > 0 && near(divisor, std::sqrt(static_cast<double>(shape->dimensions.back())))) {
            Scores next = *scores;
            next.scaled = true;
            next.chain.push_back(ref);
            return part(std::move(next));
        }
    }
    return Outputs();
}

Result<Scope::Outputs> Scope::multiply(const NodeRef& ref, const Entry& left, const Entry& right) {
    for (const auto& [value, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        const Constant* constant = constant_of(*other);
        const auto factor = constant ? scalar_value(*constant) : std::nullopt;
        if (!factor) continue;
        if (auto scaled = scale(ref, *value, *factor, false); !scaled || *scaled) return scaled;
    }
    // Each side as a product of GELU's factors.
    const auto factors = [&](const Entry& entry) -> std::optional<GeluProduct> {
        if (const auto* x = std::get_if<GraphRef>(&entry)) return GeluProduct{x->value, true, false, false, {}};
        if (const Constant* constant = constant_of(entry); constant != nullptr && scalar_value(*constant) == 0.5) {
            return GeluProduct{ValueId(0), false, true, false, {}};
        }
        if (const auto* inner = std::get_if<GeluInner>(&entry); inner != nullptr && inner->stage == 2) {
            return GeluProduct{inner->x, false, false, true, inner->chain};
        }
        if (const auto* product = std::get_if<GeluProduct>(&entry)) return *product;
        return std::nullopt;
    };
    auto a = factors(left);
    auto b = factors(right);
    if (!a || !b) return Outputs();
    const bool a_names_x = a->has_x || a->has_erf;
    const bool b_names_x = b->has_x || b->has_erf;
    if ((a->has_x && b->has_x) || (a->has_half && b->has_half) || (a->has_erf && b->has_erf)) return Outputs();
    if (a_names_x && b_names_x && a->x != b->x) return Outputs();
    GeluProduct product{a_names_x ? a->x : b->x, a->has_x || b->has_x, a->has_half || b->has_half,
                        a->has_erf || b->has_erf, a->chain};
    if (!product.has_erf && !(product.has_x && product.has_half)) return Outputs();
    product.chain.insert(product.chain.end(), b->chain.begin(), b->chain.end());
    product.chain.push_back(ref);
    if (product.has_x && product.has_half && product.has_erf) {
        return single(sink_.apply(graph::OperationKind::Gelu{}, {product.x}));
    }
    return part(std::move(product));
}

// Transpose, Reshape, Squeeze and Unsqueeze: folded when their data is constant. A transpose of
// the last two axes of a graph value may be the key of an attention.
Result<Scope::Outputs> Scope::fold(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs) {
    const std::string& op = node.op_type();
    const std::string name = node.output_size() > 0 ? node.output(0) : ref.name;
    const Constant* data = constant_of(*inputs[0]);
    if (op == "Transpose") {
        const std::vector<std::int64_t> perm = ints_attribute(node, "perm");
        if (data != nullptr) {
            auto folded = transpose(*data, perm);
            if (!folded) return refuse(folded.error());
            return constant_output(name, std::move(*folded));
        }
        const auto* key = std::get_if<GraphRef>(&*inputs[0]);
        if (key == nullptr) return Outputs();
        const std::size_t key_rank = rank(key->value);
        bool last_two = key_rank >= 2 && (perm.size() == key_rank || perm.empty());
        for (std::size_t i = 0; last_two && i < key_rank; ++i) {
            const std::size_t expected = i + 2 < key_rank ? i : (i + 2 == key_rank ? key_rank - 1 : key_rank - 2);
            const std::size_t actual = perm.empty() ? key_rank - 1 - i : static_cast<std::size_t>(perm[i]);
            last_two = actual == expected;
        }
        if (!last_two) return Outputs();
        return part(TransposedKey{key->value, Chain{ref}});
    }
    if (data == nullptr) return Outputs();
    // The axes or shape come from the second input from opset 13 on (Reshape always), else from
    // the `axes` attribute.
    std::vector<std::int64_t> list;
    const bool from_input = op == "Reshape" || importer_.opset >= 13;
    if (from_input && inputs.size() > 1 && inputs[1]) {
        const Constant* values = constant_of(*inputs[1]);
        if (values == nullptr) return Outputs();
        for (const double value : values->data.values) {
            // Also keeps a NaN or a huge float out of the conversion.
            if (!(std::abs(value) < 9.2e18)) return refuse("the value " + std::to_string(value) + " is not an extent or axis");
            list.push_back(static_cast<std::int64_t>(value));
        }
    } else if (!from_input) {
        list = ints_attribute(node, "axes");
    } else if (op != "Squeeze") {
        return refuse("its second input is missing");
    }
    const auto fold = [&]() -> Result<Constant> {
        std::expected<Constant, std::string> result;
        if (op == "Reshape") {
            result = reshape(*data, list, int_attribute(node, "allowzero", 0) != 0);
        } else if (op == "Squeeze") {
            result = squeeze(*data, list);
        } else {
            result = unsqueeze(*data, list);
        }
        if (!result) return refuse(result.error());
        return std::move(*result);
    };
    CODEGEN_TRY(folded, fold());
    return constant_output(name, std::move(folded));
}

Result<Scope::Outputs> Scope::constant_node(const ::onnx::NodeProto& node, const NodeRef& ref) {
    const std::string name = node.output_size() > 0 ? node.output(0) : ref.name;
    if (node.attribute_size() != 1) return refuse("it must have exactly one value attribute");
    const ::onnx::AttributeProto& attribute = node.attribute(0);
    Constant constant;
    if (attribute.name() == "value") {
        auto decoded = decode_tensor(attribute.t());
        if (!decoded) return refuse(decoded.error());
        constant = std::move(*decoded);
    } else if (attribute.name() == "value_float") {
        constant.data.values = {attribute.f()};
    } else if (attribute.name() == "value_int") {
        constant = Constant{::onnx::TensorProto::INT64, TensorData{{}, {static_cast<double>(attribute.i())}}};
    } else if (attribute.name() == "value_floats") {
        constant.data = TensorData{{static_cast<std::uint32_t>(attribute.floats_size())},
                                   {attribute.floats().begin(), attribute.floats().end()}};
    } else if (attribute.name() == "value_ints") {
        constant.element_type = ::onnx::TensorProto::INT64;
        constant.data.shape = {static_cast<std::uint32_t>(attribute.ints_size())};
        for (const std::int64_t value : attribute.ints()) constant.data.values.push_back(static_cast<double>(value));
    } else {
        return refuse("the value " + quoted(attribute.name()) + " is not supported");
    }
    return constant_output(name, std::move(constant));
}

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

Result<Scope::Outputs> Scope::loop(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs) {
    if (sink_.is_body()) return refuse("a loop inside a loop body is not supported");
    const ::onnx::GraphProto* body = body_of(node);
    if (body == nullptr) return refuse("it has no body");
    if (inputs.empty() || !inputs[0]) return refuse("the trip count must be a constant");
    CODEGEN_TRY(count, trip_count(constant_of(*inputs[0])));
    if (inputs.size() > 1 && inputs[1]) {
        const Constant* condition = constant_of(*inputs[1]);
        if (condition == nullptr || scalar_value(*condition) == 0.0) {
            return refuse("the loop condition must be a constant true");
        }
    }
    std::vector<ValueId> carried;
    for (std::size_t i = 2; i < inputs.size(); ++i) {
        if (!inputs[i]) return refuse("a carried value is missing");
        CODEGEN_TRY(value, operand(*inputs[i]));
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
    return repeat(ref, *body, count, carried, {}, {});
}

Result<Scope::Outputs> Scope::scan(const ::onnx::NodeProto& node, const NodeRef& ref, const Inputs& inputs) {
    if (sink_.is_body()) return refuse("a loop inside a loop body is not supported");
    if (importer_.opset < 9) return refuse("scans before opset 9 are not supported");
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
        CODEGEN_TRY(value, operand(*inputs[i]));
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
        const NamedConstant& named = importer_.constants[reference->index];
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
            pieces.push_back(importer_.add_constant(named.name + "[" + std::to_string(k) + "]", std::move(slice)));
        }
        sequences.push_back(reference->index);
        slices.push_back(std::move(pieces));
    }
    return repeat(ref, *body, *count, carried, sequences, slices);
}

// A loop body as a repeat: translated once into a scratch graph to check it and find what it uses
// from outside, then again into the repeat's region with those values as invariants.
Result<Scope::Outputs> Scope::repeat(const NodeRef& ref, const ::onnx::GraphProto& body, std::uint32_t count,
                                     const std::vector<ValueId>& carried, const std::vector<std::size_t>& sequences,
                                     const std::vector<std::vector<std::size_t>>& slices) {
    const bool is_loop = sequences.empty() && ref.label == "Loop";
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

    ScratchSink scratch(importer_);
    scratch.outer_shapes = [this](ValueId value) { return sink_.shape(value); };
    std::vector<ValueId> scratch_arguments;
    for (const ValueId value : carried) scratch_arguments.push_back(scratch.argument(*sink_.shape(value)));
    for (const auto& pieces : slices) {
        scratch_arguments.push_back(scratch.argument(TensorShape(importer_.constants[pieces[0]].constant.data.shape)));
    }
    Scope first(importer_, scratch, this);
    define_inputs(first, [&](std::size_t i) { return scratch_arguments[i]; });
    const std::size_t unsupported = importer_.unsupported.size();
    CODEGEN_CHECK(first.translate(body));
    CODEGEN_TRY(scratch_yields, yields(first));
    if (!scratch_yields || importer_.unsupported.size() != unsupported) {
        return Outputs(std::vector<Entry>(carried.size(), Poisoned{}));
    }

    // The body's needs become invariants, and each scanned constant a sequence of parameters.
    std::vector<ValueId> invariants;
    for (const Need& need : scratch.needs) {
        if (const auto* value = std::get_if<ValueId>(&need)) {
            invariants.push_back(*value);
        } else {
            CODEGEN_TRY(parameter, sink_.constant(std::get<std::size_t>(need)));
            invariants.push_back(parameter);
        }
    }
    auto& graph = static_cast<GraphSink&>(sink_).graph();
    std::vector<graph::ValueSequenceId> iterated;
    for (std::size_t j = 0; j < sequences.size(); ++j) {
        std::vector<ValueId> members;
        for (const std::size_t piece : slices[j]) {
            CODEGEN_TRY(parameter, sink_.constant(piece));
            members.push_back(parameter);
        }
        auto sequence = graph.value_sequence(importer_.constants[sequences[j]].name, members);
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
            RegionSink region(builder, std::move(outside));
            Scope second(importer_, region, this);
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
        if (dimension.dim_value() < 0 || dimension.dim_value() > UINT32_MAX) {
            return refuse("input " + quoted(input.name()) + " has the dimension " +
                          std::to_string(dimension.dim_value()) + " at axis " + std::to_string(axis));
        }
        shape.push_back(static_cast<std::uint32_t>(dimension.dim_value()));
    }
    return shape;
}

Result<ImportedModel> translate_model(const ::onnx::ModelProto& model, const ImportOptions& options) {
    Importer importer;
    importer.opset_text = opset_text(model);
    for (const auto& opset : model.opset_import()) {
        if (opset.domain().empty() || opset.domain() == "ai.onnx") importer.opset = opset.version();
    }
    const ::onnx::GraphProto& onnx_graph = model.graph();
    ImportedModel result;
    GraphSink sink(result.graph, importer, result.inputs);
    Scope scope(importer, sink, nullptr);

    std::set<std::string, std::less<>> initializers;
    for (const auto& initializer : onnx_graph.initializer()) initializers.insert(initializer.name());
    std::set<std::string, std::less<>> inputs;
    // The first input that cannot be taken; reported only if no operator is unsupported, since an
    // unsupported operator is the deeper reason a model cannot be imported.
    std::optional<Refusal> input_refusal;
    for (const auto& input : onnx_graph.input()) {
        if (initializers.contains(input.name())) continue;
        inputs.insert(input.name());
        auto shape = [&]() -> Result<std::vector<std::uint32_t>> {
            if (!input.type().has_tensor_type()) return refuse("input " + quoted(input.name()) + " is not a tensor");
            const std::int32_t element_type = input.type().tensor_type().elem_type();
            if (!precision_of(element_type)) return refuse(element_type_refusal("input", input.name(), element_type));
            const auto fixed = options.shapes.find(input.name());
            return input_shape(input, fixed == options.shapes.end() ? nullptr : &fixed->second);
        }();
        if (!shape) {
            if (!input_refusal) input_refusal = shape.error();
            scope.define(input.name(), Poisoned{});
            continue;
        }
        const auto precision = *precision_of(input.type().tensor_type().elem_type());
        auto value = result.graph.host_input(input.name().empty() ? "input" : input.name(), *shape);
        if (!value) return refuse("input " + quoted(input.name()) + ": " + text::to_string(value.error()));
        result.inputs.push_back(ImportedInput{input.name(), *value, graph::GraphInputKind::Host, precision, std::nullopt});
        scope.define(input.name(), GraphRef{*value});
    }
    for (const auto& [name, shape] : options.shapes) {
        if (!inputs.contains(name)) return refuse("a shape is given for " + quoted(name) + ", which is not a model input");
    }
    CODEGEN_CHECK(scope.translate(onnx_graph));

    std::vector<ValueId> outputs;
    for (const auto& output : onnx_graph.output()) {
        CODEGEN_TRY(entry, scope.lookup(output.name()));
        CODEGEN_TRY(value, scope.output(entry, output.name()));
        if (!value) continue;
        outputs.push_back(*value);
        result.outputs.push_back(output.name());
    }
    if (!importer.unsupported.empty()) return refuse(unsupported_message(importer.unsupported, importer.opset_text));
    if (input_refusal) return std::unexpected(*input_refusal);
    if (auto set = result.graph.set_outputs(outputs); !set) return refuse(text::to_string(set.error()));
    return result;
}

}  // namespace

std::map<graph::ValueId, mid::TensorFormat> arriving_formats(const ImportedModel& model, std::uint16_t tile_count) {
    std::map<graph::ValueId, mid::TensorFormat> formats;
    for (const ImportedInput& input : model.inputs) {
        formats.emplace(input.value, mid::TensorFormat{input.precision,
                                                       mid::Layout::row_major(mid::TensorTiling::replicated(tile_count))});
    }
    return formats;
}

std::expected<ImportedModel, ImportError> import_model(std::string_view bytes, const ImportOptions& options) {
    ::onnx::ModelProto model;
    if (bytes.size() > INT_MAX || !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable, "not a readable ONNX model"});
    }
    if (!model.has_graph()) return std::unexpected(ImportError{ImportError::Kind::Unreadable, "the model holds no graph"});
    auto imported = translate_model(model, options);
    if (!imported) return std::unexpected(ImportError{ImportError::Kind::Unsupported, std::move(imported.error().message)});
    return std::move(*imported);
}

std::expected<TensorData, ImportError> read_tensor(std::string_view bytes) {
    ::onnx::TensorProto tensor;
    if (bytes.size() > INT_MAX || !tensor.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable, "not a readable ONNX tensor"});
    }
    auto constant = decode_tensor(tensor);
    if (!constant) {
        return std::unexpected(ImportError{ImportError::Kind::Unreadable,
                                           "tensor " + quoted(tensor.name()) + ": " + constant.error()});
    }
    return std::move(constant->data);
}

}  // namespace codegen::onnx
