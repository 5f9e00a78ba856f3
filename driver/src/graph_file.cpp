// Reading and checking graph files, and applying a checked file to a compute graph.
#include "vekc/graph_file.hpp"

#include <array>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vekc {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// Turns a parsed JSON graph file into a GraphFile, then replays that file onto a compute graph.
// GraphReader reads the document in a fixed order: inputs, then operations, then outputs. It gives
// each defined name the next slot number and resolves each use against names seen so far, so every
// name must be defined earlier in the file than it is used. GraphBuilder follows the same order,
// filling a slot-to-index table as the graph library hands out identifiers. build_layout and
// input_formats expand format shorthands once a tile count is known.
mid::Layout build_layout(const LayoutSpec& layout, std::uint16_t tile_count) {
    // A full layout given in the file is used as written; tile_count only shapes the shorthands
    // below.
    if (const auto* full = std::get_if<mid::Layout>(&layout)) return *full;
    const auto& shorthand = std::get<LayoutShorthand>(layout);
    switch (shorthand.kind) {
        case LayoutShorthand::Kind::RowSharded: return mid::Layout::row_sharded(tile_count);
        case LayoutShorthand::Kind::HeadSharded: return mid::Layout::head_sharded(tile_count);
        case LayoutShorthand::Kind::Replicated:
            return mid::Layout::row_major(mid::TensorTiling::replicated(tile_count));
        case LayoutShorthand::Kind::AmpOutput: return mid::Layout::amp_output(tile_count);
        // Only the two amp shorthands use inner; for the other kinds the reader stores 0 there.
        case LayoutShorthand::Kind::AmpLeft: return mid::Layout::amp_left(shorthand.inner, tile_count);
        case LayoutShorthand::Kind::AmpRight: return mid::Layout::amp_right(shorthand.inner, tile_count);
    }
    // Reached only when kind holds a value outside the listed enumerators, since every case above
    // returns.
    return mid::Layout::row_sharded(tile_count);
}

mid::TensorFormat build_format(const FormatSpec& format, std::uint16_t tile_count) {
    return mid::TensorFormat{format.precision, build_layout(format.layout, tile_count)};
}

namespace {

// The members of one object of the file: unknown ones are refused when it is opened, and each
// known one is taken, or found missing, when the reader reaches it.
class Fields {
public:
    // Refuses a non-object and any member whose key is not in known, checking each member against
    // the whole list and reporting the first offender in document order. Known names that are
    // absent are not an error here; required reports them when asked.
    static std::expected<Fields, InputError> open(const Json& json, const Place& place,
                                                  std::initializer_list<std::string_view> known) {
        if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
        for (const Json::Member& member : json.object()) {
            bool found = false;
            for (const std::string_view name : known) found = found || name == member.key;
            if (!found) return input_error(place, "unknown field \"" + member.key + "\"");
        }
        // The returned Fields keeps a reference to place, so the caller's Place must outlive it;
        // every caller here passes a local that stays in scope while the fields are read.
        return Fields(json, place);
    }

    // Looks the name up on each call; a member present with a null value counts as present here,
    // unlike in optional.
    std::expected<const Json*, InputError> required(std::string_view name) const {
        if (const Json* value = json_->find(name)) return value;
        return input_error(place_, "missing field \"" + std::string(name) + "\"");
    }

    // An optional field: absent or null.
    const Json* optional(std::string_view name) const {
        const Json* value = json_->find(name);
        return value != nullptr && value->is(Json::Kind::Null) ? nullptr : value;
    }

private:
    Fields(const Json& json, const Place& place) : json_(&json), place_(place) {}
    const Json* json_;
    const Place& place_;
};

// Evaluates expression once into a hidden target_result, binds target as a reference to its value,
// and returns the moved error otherwise. Both names are declared in the enclosing scope, so each
// target name can be used only once per scope.
#define VEKC_TRY(target, expression)                                      \
    auto target##_result = (expression);                                  \
    if (!target##_result) return std::unexpected(std::move(target##_result.error())); \
    auto& target = *target##_result

// Like VEKC_TRY for results whose value is not needed; the do-while makes the expansion one
// statement, so it behaves correctly after an unbraced if.
#define VEKC_CHECK(expression)                                                          \
    do {                                                                                \
        if (auto check_result = (expression); !check_result) {                          \
            return std::unexpected(std::move(check_result.error()));                    \
        }                                                                               \
    } while (false)

// Values and sequences share one namespace and one slot numbering; the kind keeps a sequence name
// from being used where a value is wanted, and the reverse.
enum class NameKind : std::uint8_t { Value, Sequence };

// What the reader remembers for each defined name: its slot, its kind, and where it was defined,
// kept as text for the duplicate-name message.
struct Definition {
    Slot slot = 0;
    NameKind kind = NameKind::Value;
    std::string place;
};

// The compute operations a graph file names, with their exact number of inputs.
struct ComputeOp {
    std::string_view name;
    graph::OperationKind kind;
    std::size_t arity;
};

// Built once on first call; read_operation matches the op string against these names before it
// considers value_sequence and repeat.
const std::array<ComputeOp, 4>& compute_ops() {
    static const std::array<ComputeOp, 4> ops = {{
        {"gemm", graph::OperationKind::Gemm{}, 2},
        {"add", graph::OperationKind::Add{}, 2},
        {"gelu", graph::OperationKind::Gelu{}, 1},
        {"flash_attention", graph::OperationKind::FlashAttention{}, 3},
    }};
    return ops;
}

// Text for the unknown-operation message: the compute ops above plus the two structural ones that
// read_operation handles, so it must list the same names.
constexpr std::string_view operation_names =
    "\"gemm\", \"add\", \"gelu\", \"flash_attention\", \"value_sequence\" or \"repeat\"";

// Pluralizes by appending s unless the count is one: count_of(1, "input") gives "1 input", while
// counts of 3 and 0 give "3 inputs" and "0 inputs".
std::string count_of(std::size_t count, std::string_view thing) {
    return std::to_string(count) + " " + std::string(thing) + (count == 1 ? "" : "s");
}

// read moves file_ out but leaves names_ and next_slot_ filled, so read_graph_file makes a fresh
// reader for each document.
class GraphReader {
public:
    // Fields are fetched by name, so their order in the JSON does not matter, but they are read in
    // this order. Inputs define the first names, operations then define and use names in sequence,
    // and outputs only use names, so an output may name anything defined above.
    std::expected<GraphFile, InputError> read(const Json& document) {
        const Place root = Place::root();
        VEKC_TRY(fields, Fields::open(document, root,
                                      {"tile_count", "inputs", "operations", "outputs", "operator_candidates"}));
        // tile_count may be absent or null; either way file_.tile_count keeps its default.
        if (const Json* tile_count = fields.optional("tile_count")) {
            std::uint16_t count = 0;
            VEKC_CHECK(read_json(*tile_count, root.field("tile_count"), count));
            file_.tile_count = count;
        }
        VEKC_TRY(inputs, fields.required("inputs"));
        VEKC_CHECK(read_inputs(*inputs, root.field("inputs")));
        VEKC_TRY(operations, fields.required("operations"));
        VEKC_CHECK(read_operations(*operations, root.field("operations")));
        VEKC_TRY(outputs, fields.required("outputs"));
        VEKC_TRY(output_slots, value_list(*outputs, root.field("outputs")));
        file_.outputs = std::move(output_slots);
        if (const Json* candidates = fields.optional("operator_candidates")) {
            std::vector<mid::OperatorCandidate> list;
            VEKC_CHECK(read_json(*candidates, root.field("operator_candidates"), list));
            file_.operator_candidates = std::move(list);
        }
        // next_slot_ counts every name defined, so slots run densely from 0 to slots - 1 and
        // GraphBuilder can size its table from it.
        file_.slots = next_slot_;
        return std::move(file_);
    }

private:
    static std::expected<const Json::Array*, InputError> array(const Json& json, const Place& place) {
        if (!json.is(Json::Kind::Array)) return kind_error(place, "an array", json);
        return &json.array();
    }

    static std::expected<const std::string*, InputError> name(const Json& json, const Place& place) {
        if (!json.is(Json::Kind::String)) return kind_error(place, "a name (a string)", json);
        return &json.string();
    }

    // Takes the next slot only after the insertion succeeds, so a rejected duplicate uses no
    // number. For example, inputs "x" and "w" get slots 0 and 1, and a later gemm result "y" gets
    // 2. Defining "x" again reports the place of its first definition.
    std::expected<Slot, InputError> define(const Json& json, const Place& place, NameKind kind) {
        VEKC_TRY(text, name(json, place));
        const Slot slot = next_slot_;
        const auto [at, inserted] = names_.try_emplace(*text, Definition{slot, kind, place.to_string()});
        if (!inserted) {
            return input_error(place, "name \"" + *text + "\" is already defined at " + at->second.place);
        }
        ++next_slot_;
        return slot;
    }

    // Resolves a name defined earlier in reading order. An undefined name and a name of the other
    // kind get separate messages; the second one says what the name actually denotes.
    std::expected<Slot, InputError> use(const Json& json, const Place& place, NameKind kind) {
        VEKC_TRY(text, name(json, place));
        const auto at = names_.find(*text);
        const std::string_view wanted = kind == NameKind::Value ? "value" : "sequence";
        if (at == names_.end()) return input_error(place, "unknown " + std::string(wanted) + " name \"" + *text + "\"");
        if (at->second.kind != kind) {
            return input_error(place, "\"" + *text + "\" names a " +
                                          (kind == NameKind::Value ? "value sequence, not a value"
                                                                   : "value, not a value sequence"));
        }
        return at->second.slot;
    }

    // Reads every item of an array as a name, either defining each one or resolving each one. The
    // first failing item stops the list, and its error carries that item's place.
    std::expected<std::vector<Slot>, InputError> name_list(const Json& json, const Place& place, NameKind kind,
                                                           bool defining) {
        VEKC_TRY(items, array(json, place));
        std::vector<Slot> slots;
        slots.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Place at = place.item(i);
            VEKC_TRY(slot, defining ? define((*items)[i], at, kind) : use((*items)[i], at, kind));
            slots.push_back(slot);
        }
        return slots;
    }

    std::expected<std::vector<Slot>, InputError> value_list(const Json& json, const Place& place) {
        return name_list(json, place, NameKind::Value, false);
    }

    static std::expected<void, InputError> length(const std::vector<Slot>& list, std::size_t expected,
                                                  const Place& place, std::string_view what) {
        if (list.size() == expected) return {};
        return input_error(place, "expected " + std::string(what) + ", found " + std::to_string(list.size()));
    }

    // Each input defines a value name in array order and is stored with the slot it got. The name
    // is defined before kind and shape are read, so a duplicate name is reported ahead of a bad
    // kind or shape.
    std::expected<void, InputError> read_inputs(const Json& json, const Place& place) {
        VEKC_TRY(items, array(json, place));
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Place at = place.item(i);
            VEKC_TRY(fields, Fields::open((*items)[i], at, {"name", "kind", "shape", "format"}));
            InputEntry entry;
            VEKC_TRY(name_json, fields.required("name"));
            VEKC_TRY(slot, define(*name_json, at.field("name"), NameKind::Value));
            // string() is reached only after define has checked that the JSON is a string.
            entry.name = name_json->string();
            entry.slot = slot;
            VEKC_TRY(kind_json, fields.required("kind"));
            VEKC_CHECK(read_json(*kind_json, at.field("kind"), entry.kind));
            VEKC_TRY(shape_json, fields.required("shape"));
            VEKC_CHECK(read_json(*shape_json, at.field("shape"), entry.shape));
            // A missing or null format leaves entry.format empty, and input_formats then adds no
            // entry for this input.
            if (const Json* format = fields.optional("format")) {
                VEKC_TRY(spec, read_format(*format, at.field("format")));
                entry.format = std::move(spec);
            }
            file_.inputs.push_back(std::move(entry));
        }
        return {};
    }

    // Both precision and layout must be present, and no other member is accepted.
    static std::expected<FormatSpec, InputError> read_format(const Json& json, const Place& place) {
        VEKC_TRY(fields, Fields::open(json, place, {"precision", "layout"}));
        FormatSpec format;
        VEKC_TRY(precision, fields.required("precision"));
        VEKC_CHECK(read_json(*precision, place.field("precision"), format.precision));
        VEKC_TRY(layout, fields.required("layout"));
        VEKC_TRY(spec, read_layout(*layout, place.field("layout")));
        format.layout = std::move(spec);
        return format;
    }

    // Tries three forms in turn. First, one of four words; second, an object whose single member
    // is amp_left or amp_right and holds inner; third, any other object read as a full Layout. A
    // one-member object with a different key is not a shorthand and falls through to the full
    // form.
    static std::expected<LayoutSpec, InputError> read_layout(const Json& json, const Place& place) {
        using Kind = LayoutShorthand::Kind;
        constexpr std::string_view expected =
            "\"row_sharded\", \"head_sharded\", \"replicated\", \"amp_output\", {\"amp_left\": inner}, "
            "{\"amp_right\": inner} or the JSON form of a Layout";
        if (json.is(Json::Kind::String)) {
            static constexpr std::array<std::pair<std::string_view, Kind>, 4> words = {{
                {"row_sharded", Kind::RowSharded},
                {"head_sharded", Kind::HeadSharded},
                {"replicated", Kind::Replicated},
                {"amp_output", Kind::AmpOutput},
            }};
            for (const auto& [word, kind] : words) {
                if (json.string() == word) return LayoutShorthand{kind, 0};
            }
            return input_error(place, "unknown layout \"" + json.string() + "\"; expected " + std::string(expected));
        }
        if (json.is(Json::Kind::Object) && json.object().size() == 1) {
            const Json::Member& member = json.object().front();
            if (member.key == "amp_left" || member.key == "amp_right") {
                // inner starts at 0 and is overwritten by the member's value; a failed read
                // returns before the shorthand is used.
                LayoutShorthand shorthand{member.key == "amp_left" ? Kind::AmpLeft : Kind::AmpRight, 0};
                VEKC_CHECK(read_json(member.value, place.field(member.key), shorthand.inner));
                return shorthand;
            }
        }
        // Anything that is neither a string nor an object, such as a number or null, is refused
        // here with the list of accepted forms.
        if (!json.is(Json::Kind::Object)) return kind_error(place, expected, json);
        mid::Layout layout;
        VEKC_CHECK(read_json(json, place, layout));
        return layout;
    }

    // Top-level operations are read with in_body false, so value_sequence and repeat are accepted
    // here.
    std::expected<void, InputError> read_operations(const Json& json, const Place& place) {
        VEKC_TRY(items, array(json, place));
        for (std::size_t i = 0; i < items->size(); ++i) {
            VEKC_TRY(entry, read_operation((*items)[i], place.item(i), false));
            file_.operations.push_back(std::move(entry));
        }
        return {};
    }

    // op is looked up before Fields::open because the set of accepted members depends on which
    // operation it names.
    static std::expected<std::string_view, InputError> operation_name(const Json& json, const Place& place) {
        if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
        const Json* op = json.find("op");
        if (op == nullptr) return input_error(place, "missing field \"op\"");
        if (!op->is(Json::Kind::String)) return kind_error(place.field("op"), "an operation name", *op);
        return std::string_view(op->string());
    }

    // One entry of `operations`, or of a repeat's `body` (which holds only add and gemm).
    std::expected<OperationEntry, InputError> read_operation(const Json& json, const Place& place, bool in_body) {
        VEKC_TRY(op, operation_name(json, place));
        // Compute names are matched first, and in a body only add and gemm pass; this is why
        // read_repeat can take every body entry as a ComputeEntry.
        for (const ComputeOp& compute : compute_ops()) {
            if (op != compute.name) continue;
            if (in_body && op != "add" && op != "gemm") {
                return input_error(place.field("op"), "a repeat body holds only \"add\" and \"gemm\", found \"" +
                                                          std::string(op) + "\"");
            }
            return read_compute(json, place, compute);
        }
        if (in_body && (op == "value_sequence" || op == "repeat")) {
            return input_error(place.field("op"), "a repeat body holds only \"add\" and \"gemm\", found \"" +
                                                      std::string(op) + "\"");
        }
        if (op == "value_sequence") return read_sequence(json, place);
        if (op == "repeat") return read_repeat(json, place);
        return input_error(place.field("op"),
                           "unknown operation \"" + std::string(op) + "\"; expected " + std::string(operation_names));
    }

    // The input count is checked against arity before any name is resolved, so gelu with two
    // inputs gives "gelu takes 1 input, found 2" even if those names are also bad. Inputs are
    // resolved before the result is defined, so an operation cannot take its own result as an
    // input.
    std::expected<OperationEntry, InputError> read_compute(const Json& json, const Place& place,
                                                           const ComputeOp& compute) {
        VEKC_TRY(fields, Fields::open(json, place, {"op", "inputs", "result"}));
        ComputeEntry entry{compute.kind, {}, 0};
        VEKC_TRY(inputs_json, fields.required("inputs"));
        VEKC_TRY(inputs, array(*inputs_json, place.field("inputs")));
        if (inputs->size() != compute.arity) {
            return input_error(place.field("inputs"), std::string(compute.name) + " takes " +
                                                          count_of(compute.arity, "input") + ", found " +
                                                          std::to_string(inputs->size()));
        }
        VEKC_TRY(slots, value_list(*inputs_json, place.field("inputs")));
        entry.inputs = std::move(slots);
        VEKC_TRY(result, fields.required("result"));
        VEKC_TRY(slot, define(*result, place.field("result"), NameKind::Value));
        entry.result = slot;
        return entry;
    }

    // values are resolved before name is defined, so each member of the sequence must be a value
    // defined earlier in the file.
    std::expected<OperationEntry, InputError> read_sequence(const Json& json, const Place& place) {
        VEKC_TRY(fields, Fields::open(json, place, {"op", "name", "values"}));
        SequenceEntry entry;
        VEKC_TRY(name_json, fields.required("name"));
        VEKC_TRY(values, fields.required("values"));
        VEKC_TRY(slots, value_list(*values, place.field("values")));
        entry.values = std::move(slots);
        VEKC_TRY(slot, define(*name_json, place.field("name"), NameKind::Sequence));
        entry.name = name_json->string();
        entry.slot = slot;
        return entry;
    }

    // Resolves carried, invariants and iterated against earlier names, then defines one new value
    // name per argument. It then reads the body with those names in scope, resolves yields, and
    // finally defines the results.
    std::expected<OperationEntry, InputError> read_repeat(const Json& json, const Place& place) {
        VEKC_TRY(fields, Fields::open(json, place, {"op", "count", "carried", "invariants", "iterated", "arguments",
                                                    "body", "yields", "results"}));
        RepeatEntry entry;
        VEKC_TRY(count, fields.required("count"));
        VEKC_CHECK(read_json(*count, place.field("count"), entry.count));
        VEKC_TRY(carried, fields.required("carried"));
        VEKC_TRY(carried_slots, value_list(*carried, place.field("carried")));
        entry.carried = std::move(carried_slots);
        VEKC_TRY(invariants, fields.required("invariants"));
        VEKC_TRY(invariant_slots, value_list(*invariants, place.field("invariants")));
        entry.invariants = std::move(invariant_slots);
        VEKC_TRY(iterated, fields.required("iterated"));
        VEKC_TRY(iterated_slots, name_list(*iterated, place.field("iterated"), NameKind::Sequence, false));
        entry.iterated = std::move(iterated_slots);

        VEKC_TRY(arguments, fields.required("arguments"));
        VEKC_TRY(argument_items, array(*arguments, place.field("arguments")));
        // For example, 2 carried, 1 invariant and 1 iterated need 4 argument names; giving 3
        // reports "expected 4 names (2 carried, 1 invariant, 1 iterated), found 3".
        const std::size_t argument_count = entry.carried.size() + entry.invariants.size() + entry.iterated.size();
        if (argument_items->size() != argument_count) {
            return input_error(place.field("arguments"),
                               "expected " + count_of(argument_count, "name") + " (" +
                                   std::to_string(entry.carried.size()) + " carried, " +
                                   std::to_string(entry.invariants.size()) + " invariant, " +
                                   std::to_string(entry.iterated.size()) + " iterated), found " +
                                   std::to_string(argument_items->size()));
        }
        // Argument names are value names even where they stand for iterated sequences.
        // GraphBuilder binds them in carried, invariant, iterated order, the order of this count.
        VEKC_TRY(argument_slots, name_list(*arguments, place.field("arguments"), NameKind::Value, true));
        entry.arguments = std::move(argument_slots);

        VEKC_TRY(body, fields.required("body"));
        const Place body_place = place.field("body");
        VEKC_TRY(body_items, array(*body, body_place));
        for (std::size_t i = 0; i < body_items->size(); ++i) {
            VEKC_TRY(operation, read_operation((*body_items)[i], body_place.item(i), true));
            // read_operation with in_body true returns nothing but a ComputeEntry, so this get
            // always finds that alternative.
            entry.body.push_back(std::get<ComputeEntry>(std::move(operation)));
        }
        // yields are resolved after the body, so they may name results of body operations.
        VEKC_TRY(yields, fields.required("yields"));
        VEKC_TRY(yield_slots, value_list(*yields, place.field("yields")));
        entry.yields = std::move(yield_slots);

        VEKC_TRY(results, fields.required("results"));
        VEKC_TRY(result_items, array(*results, place.field("results")));
        // results are paired with carried values by position, so the two counts must match.
        if (result_items->size() != entry.carried.size()) {
            return input_error(place.field("results"), "expected " + count_of(entry.carried.size(), "name") +
                                                           ", one per carried value, found " +
                                                           std::to_string(result_items->size()));
        }
        VEKC_TRY(result_slots, name_list(*results, place.field("results"), NameKind::Value, true));
        entry.results = std::move(result_slots);
        return entry;
    }

    // Filled in reading order and moved out at the end of read.
    GraphFile file_;
    std::unordered_map<std::string, Definition> names_;
    Slot next_slot_ = 0;
};

}  // namespace

// Uses a fresh reader per call, since a reader keeps every name it has seen.
std::expected<GraphFile, InputError> read_graph_file(const Json& document) { return GraphReader().read(document); }

namespace {

// The identifiers of the slots, filled in file order as the library hands them out.
class GraphBuilder {
public:
    // ids_ has one entry per slot, zero until that slot's definition is replayed. It holds value
    // and sequence indices alike, because both share the slot numbering.
    explicit GraphBuilder(const GraphFile& file) : file_(file), ids_(file.slots, 0) {}

    // Replays inputs, then operations, then outputs, the order the reader used, so each slot read
    // here has already been written by its defining step. The first library error stops the build
    // and is passed on.
    std::expected<BuiltGraph, graph::GraphError> build() {
        BuiltGraph built;
        for (const InputEntry& input : file_.inputs) {
            auto value = built.graph.input(input.name, input.kind, graph::TensorShape(input.shape));
            if (!value) return std::unexpected(std::move(value.error()));
            ids_[input.slot] = value->index();
            built.inputs.push_back(*value);
        }
        for (const OperationEntry& operation : file_.operations) {
            // std::visit picks the apply overload that matches the entry's alternative.
            auto applied = std::visit([&](const auto& entry) { return apply(built.graph, entry); }, operation);
            if (!applied) return std::unexpected(std::move(applied.error()));
        }
        if (auto outputs = built.graph.set_outputs(values(file_.outputs)); !outputs) {
            return std::unexpected(std::move(outputs.error()));
        }
        return built;
    }

private:
    // Maps slots to library value identifiers through ids_, keeping the list's order.
    std::vector<graph::ValueId> values(const std::vector<Slot>& slots) const {
        std::vector<graph::ValueId> result;
        result.reserve(slots.size());
        for (const Slot slot : slots) result.emplace_back(ids_[slot]);
        return result;
    }

    // Adds one compute operation through `target`, the graph or a repeat body's builder.
    template <class Target>
    std::expected<void, graph::GraphError> compute(Target& target, const ComputeEntry& entry) {
        auto result = target.inferred_result(entry.kind, values(entry.inputs));
        if (!result) return std::unexpected(std::move(result.error()));
        ids_[entry.result] = result->index();
        return {};
    }

    std::expected<void, graph::GraphError> apply(graph::ComputeGraph& graph, const ComputeEntry& entry) {
        return compute(graph, entry);
    }

    std::expected<void, graph::GraphError> apply(graph::ComputeGraph& graph, const SequenceEntry& entry) {
        auto sequence = graph.value_sequence(entry.name, values(entry.values));
        if (!sequence) return std::unexpected(std::move(sequence.error()));
        // A sequence's index goes into the same table as values; apply for a repeat later reads it
        // back as a ValueSequenceId.
        ids_[entry.slot] = sequence->index();
        return {};
    }

    // The body lambda is handed to graph.repeat. When it runs, it writes ids_ for the argument
    // slots and body-result slots, so yields resolve to the identifiers the region builder gave
    // out.
    std::expected<void, graph::GraphError> apply(graph::ComputeGraph& graph, const RepeatEntry& entry) {
        std::vector<graph::ValueSequenceId> iterated;
        for (const Slot slot : entry.iterated) iterated.emplace_back(ids_[slot]);
        const auto body = [&](graph::RegionBuilder& builder, const graph::RepeatArguments& arguments)
            -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
            std::size_t next = 0;
            // Binds the region's arguments to the file's argument names in carried, invariant,
            // iterated order, matching the reader's count. For carried [a], invariants [w] and
            // iterated [s], the file's first, second and third argument names take the region
            // arguments for a, w and s.
            for (const auto* group : {&arguments.carried, &arguments.invariants, &arguments.iterated}) {
                for (const graph::ValueId argument : *group) {
                    if (next < entry.arguments.size()) ids_[entry.arguments[next++]] = argument.index();
                }
            }
            for (const ComputeEntry& operation : entry.body) {
                if (auto added = compute(builder, operation); !added) return std::unexpected(std::move(added.error()));
            }
            return values(entry.yields);
        };
        auto results = graph.repeat(entry.count, values(entry.carried), values(entry.invariants), iterated, body);
        if (!results) return std::unexpected(std::move(results.error()));
        // The repeat's results are bound to the file's result names by position.
        for (std::size_t i = 0; i < entry.results.size() && i < results->size(); ++i) {
            ids_[entry.results[i]] = (*results)[i].index();
        }
        return {};
    }

    const GraphFile& file_;
    std::vector<std::uint32_t> ids_;
};

}  // namespace

std::expected<BuiltGraph, graph::GraphError> build_graph(const GraphFile& file) { return GraphBuilder(file).build(); }

// Pairs file.inputs[i] with built.inputs[i] by position, which holds because build pushes one
// built input per file input, in file order. The tile count comes from the caller, not from the
// file.
std::map<graph::ValueId, mid::TensorFormat> input_formats(const GraphFile& file, const BuiltGraph& built,
                                                          std::uint16_t tile_count) {
    std::map<graph::ValueId, mid::TensorFormat> formats;
    for (std::size_t i = 0; i < file.inputs.size() && i < built.inputs.size(); ++i) {
        if (file.inputs[i].format) formats.insert_or_assign(built.inputs[i], build_format(*file.inputs[i].format, tile_count));
    }
    return formats;
}

}  // namespace vekc
