// What the parts of a model's translation share: the entries that ONNX value names stand for, the
// scopes that translate a graph node by node, the operator table's handlers and the pattern
// recognisers they call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/graph/functions.hpp"
#include "codegen/onnx/import.hpp"
#include "codegen/support/try.hpp"
#include "tensor.hpp"

namespace codegen::onnx::detail {

using graph::GraphError;
using graph::TensorShape;
using graph::ValueId;

// A reason the model cannot be imported that ends the import at once.
struct Refusal {
    std::string message;
};

template <class T>
using Result = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(std::string message) { return std::unexpected(Refusal{std::move(message)}); }

// A name from the model in double quotes, as the text form quotes strings (`\"` and `\\`), with
// control bytes escaped (`\n`, `\x1B`): a model's names are any bytes, and printed raw they
// would break the message's line or drive the terminal.
inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline bool near(double value, double target) { return std::abs(value - target) <= 1e-4 * std::abs(target); }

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
// made it is already reported. A model input that the graph cannot hold (of another element type
// than float and float16) whose value the caller gave is one too, with that value as `given`: an
// operator that needs the input as a constant takes the value, and any other use refuses the
// input.
struct Poisoned {
    std::optional<std::size_t> given;
    // The model input it is, by its place among the model's inputs, for such an input.
    std::optional<std::size_t> input;
    std::int32_t element_type = 0;
};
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
    // What the scores were divided by, once scaled.
    double divisor = 1.0;
    Chain chain;
};
struct Probabilities {
    ValueId query;
    ValueId key;
    Chain chain;
    // What the scores were divided by.
    double divisor = 1.0;
};
// x / sqrt(2), then erf of it, then 1 + that; with the constants that made each step, so that
// the steps can be made operations of their own when the pattern does not go on.
struct GeluInner {
    ValueId x;
    int stage = 0;
    Chain chain;
    // The constant x is divided by (or multiplied by, when not `divides`), and the constant 1.
    std::size_t factor = 0;
    bool divides = true;
    std::size_t one = 0;
};
// A product of some of the three factors of GELU: x, 0.5 and 1 + erf(x / sqrt(2)).
struct GeluProduct {
    ValueId x;
    bool has_x = false;
    bool has_half = false;
    bool has_erf = false;
    Chain chain;
    // The constant 0.5 and the steps of 1 + erf(x / sqrt(2)), where the product has them.
    std::size_t half = 0;
    GeluInner inner;
};

using Entry = std::variant<GraphRef, ConstantRef, Poisoned, LoopCondition, IterationNumber, TransposedKey, Scores,
                           Probabilities, GeluInner, GeluProduct>;

// The nodes that made a pattern part; nothing for an entry that is not one.
const Chain* chain_of(const Entry& entry);

// Attributes of a node, or `fallback` when the node does not set them.
std::int64_t int_attribute(const ::onnx::NodeProto& node, std::string_view name, std::int64_t fallback);
float float_attribute(const ::onnx::NodeProto& node, std::string_view name, float fallback);
const ::onnx::AttributeProto* find_attribute(const ::onnx::NodeProto& node, std::string_view name);
std::vector<std::int64_t> ints_attribute(const ::onnx::NodeProto& node, std::string_view name);

std::optional<mid::Precision> precision_of(std::int32_t element_type);
std::string element_type_refusal(std::string_view what, std::string_view name, std::int32_t element_type);

// Where a scope's operations go: the graph itself, or a loop body.
class Sink {
public:
    virtual ~Sink() = default;
    // Adds an operation with its result shape as ONNX's broadcasting gives it. Where an extent of
    // 1 meets an extent of 0, ONNX's result has none there while the graph's own rule keeps 1 (a
    // result read from no element); the input of extent 1 is then first expanded to 0 along that
    // axis, so the two rules agree.
    Result<ValueId> apply(const graph::OperationKind& kind, std::vector<ValueId> inputs);
    // Adds an operation as it is.
    virtual Result<ValueId> add_operation(const graph::OperationKind& kind, std::vector<ValueId> inputs) = 0;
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

// What every scope of one import shares: the constants, the opset, the nodes found unsupported.
struct Importer {
    // A deque, so that a constant stays in place while folds add more.
    std::deque<NamedConstant> constants;
    std::int64_t opset = 1;
    std::string opset_text;
    std::vector<NodeRef> unsupported;
    std::set<std::uint64_t> reported;
    std::uint64_t next_order = 0;
    // The constants the translation makes itself, by name, so that a loop body translated twice
    // finds the same one.
    std::map<std::string, std::size_t> made;
    // The constant of each initializer, by the initializer.
    std::map<const ::onnx::TensorProto*, std::size_t> initializers;
    // The values the caller gave for host inputs of the graph, as constants, by the input.
    std::map<ValueId, std::size_t> known_inputs;
    // The constants that are model inputs whose values the caller gave, with the input's place
    // among the model's inputs.
    std::map<std::size_t, std::size_t> input_constants;
    // Why each model input that cannot be taken is refused, by its place among the model's inputs;
    // the first is reported when no operator is unsupported, since an unsupported operator is the
    // deeper reason a model cannot be imported.
    std::map<std::size_t, Refusal> input_refusals;

    // A model input of another element type than float that the graph would have to hold at
    // run time (`input`, named `name`): refused for its element type, naming the first node that
    // needs it (none for an output of the model).
    void refuse_input(std::size_t input, std::string_view name, std::int32_t element_type, const NodeRef* node) {
        std::string message = element_type_refusal("input", name, element_type);
        if (node != nullptr) {
            message += "; node " + quoted(node->name) + " (" + node->label + ") needs it at run time";
        }
        input_refusals.emplace(input, Refusal{std::move(message)});
    }

    std::size_t add_constant(std::string name, Constant constant) {
        constants.push_back(NamedConstant{std::move(name), std::move(constant)});
        return constants.size() - 1;
    }

    // A constant the translation makes, named `name`: made once, then found again by its name.
    std::size_t made_constant(const std::string& name, Constant constant) {
        if (auto found = made.find(name); found != made.end()) return found->second;
        const std::size_t index = add_constant(name, std::move(constant));
        made.emplace(name, index);
        return index;
    }

    void report(const NodeRef& node) {
        if (reported.insert(node.order).second) unsupported.push_back(node);
    }

    // A pattern part used where its pattern cannot go on: the nodes that made it, except those
    // that are supported on their own, are unsupported.
    void leak(const Entry& entry);
};

// The graph itself as a sink: constants used as operands become its parameters.
class GraphSink final : public Sink {
public:
    GraphSink(graph::ComputeGraph& graph, Importer& importer, std::vector<ImportedInput>& inputs)
        : graph_(graph), importer_(importer), inputs_(inputs) {}

    Result<ValueId> add_operation(const graph::OperationKind& kind, std::vector<ValueId> inputs) override;
    std::optional<TensorShape> shape(ValueId value) const override { return graph_.value_shape(value); }
    Result<ValueId> constant(std::size_t index) override;
    Result<ValueId> outer(ValueId value) override { return value; }
    bool is_body() const override { return false; }

    graph::ComputeGraph& graph() { return graph_; }

private:
    graph::ComputeGraph& graph_;
    Importer& importer_;
    std::vector<ImportedInput>& inputs_;
    std::map<std::size_t, ValueId> parameters_;
};

// The entries of a node's inputs, nothing where an optional input is not given.
using Inputs = std::vector<std::optional<Entry>>;
// The outputs of a translated node, or nothing when the node cannot be expressed.
using Outputs = std::optional<std::vector<Entry>>;

// A node being translated: the node, how errors name it, and what its inputs stand for.
struct Call {
    const ::onnx::NodeProto& node;
    const NodeRef& ref;
    const Inputs& inputs;

    // The entry of input i, which the operator table's arity has made sure is given.
    const Entry& input(std::size_t i) const { return *inputs[i]; }
    // The name of the node's first output, or of the node when it has none.
    const std::string& output_name() const { return node.output_size() > 0 ? node.output(0) : ref.name; }
};

// The values of one graph (the model's, or a loop body's) by name, and its translation.
class Scope {
public:
    Scope(Importer& importer, Sink& sink, const Scope* parent) : importer_(importer), sink_(sink), parent_(parent) {}

    void define(const std::string& name, Entry entry) { names_[name] = std::move(entry); }

    // The entry of `name`, looked up in the enclosing graphs when this one does not define it.
    Result<Entry> lookup(const std::string& name);

    // A graph value for an entry used as an operand: a value, or a constant made a parameter.
    Result<std::optional<ValueId>> operand(const Entry& entry);

    Result<void> translate(const ::onnx::GraphProto& graph);

    // The graph value of an output of this graph; nothing when the output is not expressed, which
    // is always reported already or here.
    Result<std::optional<ValueId>> output(const Entry& entry, const std::string& name);

    const Constant* constant_of(const Entry& entry) const {
        const auto* constant = std::get_if<ConstantRef>(&entry);
        return constant == nullptr ? nullptr : &importer_.constants[constant->index].constant;
    }
    // The constant of an entry that an operator needs as one: a constant, or a host input of the
    // model whose value the caller gave.
    const Constant* needed_constant(const Entry& entry) const {
        if (const Constant* constant = constant_of(entry)) return constant;
        const auto* value = std::get_if<GraphRef>(&entry);
        if (value == nullptr || sink_.is_body()) return nullptr;
        const auto known = importer_.known_inputs.find(value->value);
        return known == importer_.known_inputs.end() ? nullptr : &importer_.constants[known->second].constant;
    }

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

    Importer& importer() { return importer_; }
    Sink& sink() { return sink_; }

private:
    Result<void> visit(const ::onnx::NodeProto& node, int index);

    Importer& importer_;
    Sink& sink_;
    const Scope* parent_;
    std::map<std::string, Entry> names_;
};

// The handler of an operator: the node's outputs, nothing when the node cannot be expressed with
// what its inputs are, or the reason it is refused.
using Handler = Result<Outputs> (*)(Scope& scope, const Call& call);

// What a recogniser returns: nothing when the node is not a step of its pattern, else the
// handler's answer.
using Recognised = std::optional<Result<Outputs>>;

// Handlers of the operator table, by the file that holds them.
// operators.cpp
Result<Outputs> handle_add(Scope& scope, const Call& call);
Result<Outputs> handle_constant(Scope& scope, const Call& call);
Result<Outputs> handle_gemm(Scope& scope, const Call& call);
Result<Outputs> handle_identity(Scope& scope, const Call& call);
Result<Outputs> handle_matmul(Scope& scope, const Call& call);
Result<Outputs> handle_reshape(Scope& scope, const Call& call);
Result<Outputs> handle_squeeze(Scope& scope, const Call& call);
Result<Outputs> handle_transpose(Scope& scope, const Call& call);
Result<Outputs> handle_unsqueeze(Scope& scope, const Call& call);
// movements.cpp: the data-movement operators of graph values.
Result<Outputs> handle_expand(Scope& scope, const Call& call);
Result<Outputs> handle_flatten(Scope& scope, const Call& call);
Result<Outputs> handle_split(Scope& scope, const Call& call);
Result<Outputs> handle_tile(Scope& scope, const Call& call);
Result<Outputs> handle_where(Scope& scope, const Call& call);
// The concatenation of the node's inputs along `axis`, of which some are graph values.
Result<Outputs> concat_values(Scope& scope, const Call& call, std::int64_t axis);
// One movement of `value`; a reshape to the value's own shape, a transpose in the same order and
// a slice that keeps everything are the value itself.
Result<Outputs> move_value(Scope& scope, ValueId value, graph::MovementFunction function);
// The extents of a graph value's shape (none when it has no shape here).
std::vector<std::uint32_t> dimensions_of(Scope& scope, ValueId value);
Result<Outputs> reshape_value(Scope& scope, ValueId value, std::vector<std::uint32_t> shape);
Result<Outputs> transpose_value(Scope& scope, ValueId value, const std::vector<std::int64_t>& perm);
Result<Outputs> slice_value(Scope& scope, ValueId value, const std::vector<std::int64_t>& starts,
                            const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
                            const std::vector<std::int64_t>& steps);
Result<Outputs> gather_value(Scope& scope, ValueId value, const Constant& indices, std::int64_t axis);
// gelu.cpp
Result<Outputs> handle_gelu(Scope& scope, const Call& call);
// shape_arithmetic.cpp: folds of shapes and constants.
Result<Outputs> handle_cast(Scope& scope, const Call& call);
Result<Outputs> handle_concat(Scope& scope, const Call& call);
Result<Outputs> handle_constant_of_shape(Scope& scope, const Call& call);
Result<Outputs> handle_gather(Scope& scope, const Call& call);
Result<Outputs> handle_logic(Scope& scope, const Call& call);
Result<Outputs> handle_range(Scope& scope, const Call& call);
Result<Outputs> handle_shape(Scope& scope, const Call& call);
Result<Outputs> handle_size(Scope& scope, const Call& call);
Result<Outputs> handle_slice(Scope& scope, const Call& call);
// elementwise.cpp: the elementwise functions, by the node's operator name; Sum and Mean.
Result<Outputs> handle_unary(Scope& scope, const Call& call);
Result<Outputs> handle_binary(Scope& scope, const Call& call);
Result<Outputs> handle_mean(Scope& scope, const Call& call);
Result<Outputs> handle_dropout(Scope& scope, const Call& call);
// rows.cpp: softmax and its kin, and the reductions.
Result<Outputs> handle_row_wise(Scope& scope, const Call& call);
// layer_normalization.cpp
Result<Outputs> handle_layer_normalization(Scope& scope, const Call& call);
// loops.cpp
Result<Outputs> handle_loop(Scope& scope, const Call& call);
Result<Outputs> handle_scan(Scope& scope, const Call& call);

// Steps of the patterns that the elementwise and row-wise handlers try first: nothing when the node
// is not a step of its pattern with these inputs.
// erf(x / sqrt(2)) of GELU (gelu.cpp).
Result<Outputs> gelu_erf(Scope& scope, const Call& call);
// A product or quotient that begins or continues GELU or attention (operators.cpp).
Result<Outputs> pattern_mul(Scope& scope, const Call& call);
Result<Outputs> pattern_div(Scope& scope, const Call& call);
// The binary function `kind` (Add as Sum) of constants among which one is not float (integer
// shape arithmetic), folded (shape_arithmetic.cpp).
Recognised fold_integer_arithmetic(Scope& scope, const Call& call, graph::BinaryFunctionKind kind);
// Softmax of attention's scaled scores (attention.cpp).
Result<Outputs> attention_softmax(Scope& scope, const Call& call);

// A scalar constant the translation makes, as an operand: named after the node's output and
// `what`.
Result<ValueId> scalar_operand(Scope& scope, const Call& call, std::string_view what, double value);

// Whether a binary function of ONNX takes any number of operands.
constexpr bool variadic(graph::BinaryFunctionKind function) {
    return function == graph::BinaryFunctionKind::Min || function == graph::BinaryFunctionKind::Max ||
           function == graph::BinaryFunctionKind::Sum;
}

// The GELU chain 0.5 * x * (1 + erf(x / sqrt(2))), in any order of its products.
// x / sqrt(2): its first step, when `value` is a graph value and `divisor` is sqrt(2).
std::optional<Entry> gelu_start(const NodeRef& ref, const Entry& value, double divisor, std::size_t factor, bool divides);
// A part of the GELU chain as the operations of its steps, for a use outside the pattern;
// nothing for an entry that is no such part.
Result<std::optional<ValueId>> gelu_steps(Scope& scope, const Entry& entry);
// 1 + erf(...), in either order.
std::optional<Entry> gelu_add_one(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right);
// A product of GELU's factors: a part of the chain, or GELU itself when all three are there.
Result<Outputs> gelu_product(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right);

// Attention as exporters write it: softmax(Q K^T / sqrt(d)) V.
// The transpose of the last two axes of a graph value, which may be attention's key.
std::optional<Entry> transposed_key(Scope& scope, const NodeRef& ref, const Entry& value,
                                    const std::vector<std::int64_t>& perm);
// A matrix product that takes the transposed key, or the probabilities, of attention.
Recognised attention_product(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right);
// The scores divided by sqrt of the query's last extent.
std::optional<Entry> scaled_scores(Scope& scope, const NodeRef& ref, const Entry& value, double divisor);
// A part of attention as the operations of its steps (the key transposed, the product with the
// query, its scaling, the softmax), for a use outside the pattern, such as a mask added to the
// scores; nothing for an entry that is no such part.
Result<std::optional<ValueId>> attention_steps(Scope& scope, const Entry& entry);

// Layer normalization spelled out by exporters: ReduceMean, Sub, Pow(2), ReduceMean, Add(epsilon),
// Sqrt, Div, Mul(scale), Add(bias), whose inner values are read only by one another.
struct DecomposedNormalization {
    // The indices of its nodes in the graph, ascending.
    std::vector<int> nodes;
    std::string x, scale, bias, epsilon, exponent;
};
// The normalizations a graph spells out, by their nodes' wiring alone.
std::vector<DecomposedNormalization> find_decomposed_normalizations(const ::onnx::GraphProto& graph);
// At the last of its nodes: one layer normalization defining the last node's output, or false when
// its constants, axes or shapes are not those of one.
Result<bool> fuse_decomposed_normalization(Scope& scope, const ::onnx::GraphProto& graph,
                                           const DecomposedNormalization& match);

// Where an operator's name is valid.
enum class Domain : std::uint8_t {
    Standard,  // only in the standard domain
    Any,       // in any domain, as exporters of extensions write it
};

// One operator the translation knows, alone or as part of a pattern; every other one is
// unsupported.
struct OperatorEntry {
    std::string_view name;
    Handler handler;
    // The inputs that must be given, checked before the handler runs, and the most it takes.
    std::size_t min_inputs = 0;
    std::size_t max_inputs = SIZE_MAX;
    Domain domain = Domain::Standard;
    // The inputs from this one on are needed as constants (Clip's bounds, a reduction's axes,
    // Dropout's ratio and training mode): there a model input whose value the caller gave is that
    // value.
    std::size_t first_constant_input = SIZE_MAX;
    // Translated on its own, so that a node of it is never the reason a pattern failed.
    bool alone = false;
    // May take a loop body's condition or iteration number as an input.
    bool takes_loop_state = false;
};

// The table's entry of an ONNX operator type, whatever the node's domain; nothing when unknown.
const OperatorEntry* operator_entry(std::string_view op_type);

}  // namespace codegen::onnx::detail
