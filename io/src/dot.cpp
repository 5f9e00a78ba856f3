// The Graphviz picture of a mid-level graph.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "codegen/io/views.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

namespace {

namespace mid = codegen::mid;
using codegen::text::to_string;

// A double-quoted Graphviz string; `\n` in `text` stays a line break of the label.
std::string quoted(std::string_view text) {
    // Each double quote and backslash gets a backslash in front, and a newline becomes the two
    // characters `\n`, which Graphviz shows as a line break. For example, text `a"b` followed by a
    // newline and `c` comes out as `"a\"b\nc"`.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

// Builds the text in one pass over the graph. `producers_` holds the name of the node that draws
// each value. Inputs, then operations in order, then outputs are written, so a value's producer is
// normally registered before any edge reads it.
class DotWriter {
public:
    explicit DotWriter(const mid::MidGraph& graph) : graph_(graph) {}

    std::string write() {
        // Assigning here, not appending, starts the text afresh, so the header always opens the
        // digraph.
        text_ = "digraph mid_graph {\n  node [fontname=\"monospace\", fontsize=10];\n"
                "  edge [fontname=\"monospace\", fontsize=9];\n";
        text_ += "  label=" + quoted("estimated cost " + std::to_string(graph_.estimated_cost)) + ";\n";
        for (const mid::MidInput& input : graph_.inputs) {
            // Input nodes are named by value index, e.g. value 3 gives `input3`, so names do not
            // depend on input order.
            const std::string node = "input" + std::to_string(input.value.index());
            line("  ", node + " [shape=invhouse, label=" +
                           quoted(input.name + " (" + to_string(input.kind) + ")") + "];");
            producers_[input.value] = node;
        }
        // Operations come after the inputs so that edges from input values find their producers.
        write_operations(graph_.operations, "  ");
        // Outputs are numbered by position. A value listed twice gets two output nodes, each with
        // its own edge from the same producer.
        for (std::size_t i = 0; i < graph_.outputs.size(); ++i) {
            const std::string node = "output" + std::to_string(i);
            line("  ", node + " [shape=house, label=" + quoted("output " + std::to_string(i)) + "];");
            edge(graph_.outputs[i], node, "  ");
        }
        text_ += "}\n";
        return std::move(text_);
    }

private:
    void line(std::string_view indent, const std::string& content) {
        text_ += indent;
        text_ += content;
        text_ += '\n';
    }

    // An edge carrying `value` from its producer to `to`; a value without a known producer (the
    // library never makes one) is drawn from a node of its own so that nothing is lost.
    void edge(mid::MidValueId value, const std::string& to, std::string_view indent) {
        auto producer = producers_.find(value);
        if (producer == producers_.end()) {
            const std::string node = "value" + std::to_string(value.index());
            line(indent, node + " [shape=point];");
            producer = producers_.emplace(value, node).first;
        }
        std::string label = to_string(value);
        // Outside the range of `graph_.values` the label is only the identifier. Otherwise it
        // spans three lines: identifier and shape, then the two lines of the format label.
        if (value.index() < graph_.values.size()) {
            const mid::TensorType& type = graph_.values[value.index()].tensor_type;
            label += " " + to_string(type.shape) + "\n" + format_label(type.format, "\n");
        }
        line(indent, producer->second + " -> " + to + " [label=" + quoted(label) + "];");
    }

    void write_operations(const std::vector<mid::MidOperation>& operations, const std::string& indent) {
        for (const mid::MidOperation& operation : operations) {
            // One counter serves the top level and every nested loop body, so `op` names stay
            // unique across the whole graph. A loop node takes its number before the operations of
            // its body.
            const std::string node = "op" + std::to_string(next_operation_++);
            const std::string cost = "\ncost " + std::to_string(operation.estimated_cost);
            // The source, when present, becomes an extra label line placed before the cost line.
            const std::string source = operation.source ? "\n" + to_string(*operation.source) : "";
            // Loops draw their own input edges (in `write_loop`), so the edges drawn below are
            // only for the other kinds.
            if (const auto* loop = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
                write_loop(operation, loop->repeat, node, source + cost, indent);
            } else {
                std::string attributes;
                if (const auto* op = operation.kind.get_if<mid::MidOperationKind::Operator>()) {
                    attributes = "shape=box, style=bold, label=" + quoted(to_string(op->operator_) + source + cost);
                } else if (const auto* cast = operation.kind.get_if<mid::MidOperationKind::CastPrecision>()) {
                    attributes = "shape=ellipse, label=" +
                                 quoted("cast " + to_string(cast->from) + " -> " + to_string(cast->to) + source + cost);
                } else {
                    // Any kind that is neither an operator nor a cast is drawn as a rearrangement.
                    attributes = "shape=hexagon, label=" + quoted("rearrange" + source + cost);
                }
                line(indent, node + " [" + attributes + "];");
                for (const mid::MidValueId input : operation.inputs) edge(input, node, indent);
            }
            // Results are registered after the input edges are drawn, so an operation never feeds
            // itself. A loop's results leave from the loop node.
            for (const mid::MidValueId result : operation.results) producers_[result] = node;
        }
    }

    // A loop: a cluster holding its argument nodes, its body and the loop node, into which the
    // yields are drawn and from which the results leave.
    void write_loop(const mid::MidOperation& operation, const mid::MidRepeat& repeat, const std::string& node,
                    const std::string& source_and_cost, const std::string& indent) {
        const std::string inner = indent + "  ";
        // Body arguments are ordered carried, then invariant, then iterated. With 2 carried and 1
        // invariant, `fixed` is 3: arguments 0 and 1 are carried, 2 is invariant, and 3 onwards
        // are iterated.
        const std::size_t fixed = repeat.carried_inputs + repeat.invariant_inputs;
        line(indent, "subgraph cluster_" + node + " {");
        line(inner, "label=" + quoted("repeat x" + std::to_string(repeat.count) + ", body cost " +
                                      std::to_string(repeat.body.estimated_cost)) +
                        "; style=rounded;");
        const std::vector<mid::MidValueId>& arguments = repeat.body.arguments;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            // Argument nodes are named by value index, so the name used in the edges after the
            // cluster matches.
            const std::string argument = "arg" + std::to_string(arguments[i].index());
            const char* role = i < repeat.carried_inputs ? "carried" : i < fixed ? "invariant" : "iterated";
            line(inner, argument + " [shape=circle, label=" + quoted(std::string(role) + "\n" + to_string(arguments[i])) +
                            "];");
            producers_[arguments[i]] = argument;
        }
        // The body is written recursively at a deeper indent and shares `producers_` and the
        // operation counter with the outer graph.
        write_operations(repeat.body.operations, inner);
        line(inner, node + " [shape=doubleoctagon, label=" +
                        quoted("repeat x" + std::to_string(repeat.count) + source_and_cost) + "];");
        // Yields are drawn inside the cluster because their producers are body nodes that are
        // already there.
        for (const mid::MidValueId yield : repeat.body.yields) edge(yield, node, inner);
        line(indent, "}");
        // Drawn outside the cluster: an edge inside it would pull its producer into the cluster.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string argument = "arg" + std::to_string(arguments[i].index());
            if (i < fixed) {
                // Carried and invariant arguments take the loop operation's input at the same
                // position. With `fixed` 3, argument 4 takes every value of `iterated_inputs[1]`.
                if (i < operation.inputs.size()) edge(operation.inputs[i], argument, indent);
            } else if (i - fixed < repeat.iterated_inputs.size()) {
                for (const mid::MidValueId value : repeat.iterated_inputs[i - fixed]) edge(value, argument, indent);
            }
        }
    }

    const mid::MidGraph& graph_;
    // Keyed by value identifier. A later registration of the same value replaces the earlier node
    // name.
    std::map<mid::MidValueId, std::string> producers_;
    std::size_t next_operation_ = 0;
    std::string text_;
};

}  // namespace

std::string mid_graph_dot(const mid::MidGraph& graph) { return DotWriter(graph).write(); }

}  // namespace codegen::io
