// Reading and checking graph files, and applying a checked file to a compute graph.
#include "codegen/io/graph_file.hpp"

#include <array>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "codegen/io/source.hpp"
#include "codegen/mid/catalogue.hpp"
#include "codegen/mid/precision_floor.hpp"
#include "codegen/support/try.hpp"

namespace codegen::io {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// A full layout is used as written. A shorthand is expanded for the given tile count, and `inner`
// matters only for the two amp shorthands.
mid::Layout build_layout(const LayoutEntry& layout, std::uint16_t tile_count) {
    if (const auto* full = std::get_if<mid::Layout>(&layout)) return *full;
    const auto& shorthand = std::get<LayoutShorthand>(layout);
    switch (shorthand.kind) {
        case LayoutShorthand::Kind::RowSharded: return mid::Layout::row_sharded(tile_count);
        case LayoutShorthand::Kind::HeadSharded: return mid::Layout::head_sharded(tile_count);
        case LayoutShorthand::Kind::Replicated:
            return mid::Layout::row_major(mid::TensorTiling::replicated(tile_count));
        case LayoutShorthand::Kind::AmpOutput: return mid::Layout::amp_output(tile_count);
        case LayoutShorthand::Kind::AmpLeft: return mid::Layout::amp_left(shorthand.inner, tile_count);
        case LayoutShorthand::Kind::AmpRight: return mid::Layout::amp_right(shorthand.inner, tile_count);
    }
    // Reached only when `kind` holds a value outside the listed enumerators; it falls back to a
    // row-sharded layout.
    return mid::Layout::row_sharded(tile_count);
}

mid::TensorFormat build_format(const FormatEntry& format, std::uint16_t tile_count) {
    return mid::TensorFormat{format.precision, build_layout(format.layout, tile_count)};
}

namespace {

using Checked = std::expected<void, InputError>;

// The members of one object of the file: unknown ones are refused when it is opened, and each
// known one is taken, or found missing, when the reader reaches it.
class Fields {
public:
    static std::expected<Fields, InputError> open(const Json& json, const Place& place,
                                                  std::initializer_list<std::string_view> known) {
        // The list form is copied into a vector so both overloads share one check.
        return open(json, place, std::vector<std::string_view>(known));
    }
    static std::expected<Fields, InputError> open(const Json& json, const Place& place,
                                                  const std::vector<std::string_view>& known) {
        // Every member key is checked against `known`, and the first unknown one is refused. A
        // field is therefore refused even if no reader would ever look at it.
        if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
        for (const Json::Member& member : json.object()) {
            bool found = false;
            for (const std::string_view name : known) found = found || name == member.key;
            if (!found) return input_error(place, "unknown field \"" + member.key + "\"");
        }
        // `place_` is kept as a reference, so the `Place` passed in must outlive the returned
        // `Fields`.
        return Fields(json, place);
    }

    const Place& place() const { return place_; }

    std::expected<const Json*, InputError> required(std::string_view name) const {
        if (const Json* value = json_->find(name)) return value;
        return input_error(place_, "missing field \"" + std::string(name) + "\"");
    }

    // An optional field: absent or null.
    const Json* optional(std::string_view name) const {
        const Json* value = json_->find(name);
        // A member holding JSON null counts as absent, so `"format": null` reads the same as no
        // `format` at all.
        return value != nullptr && value->is(Json::Kind::Null) ? nullptr : value;
    }

    // A required field in the JSON form of its type.
    template <class T>
    Checked read(std::string_view name, T& out) const {
        // The value is read at the field's own place, so errors inside it point at e.g.
        // `inputs[2].shape`.
        CODEGEN_TRY(value, required(name));
        return read_json(*value, place_.field(name), out);
    }

private:
    Fields(const Json& json, const Place& place) : json_(&json), place_(place) {}
    const Json* json_;
    const Place& place_;
};

// A name is either a single value or a value sequence. A use must match the kind the name was
// defined with.
enum class NameKind : std::uint8_t { Value, Sequence };
enum class Role : std::uint8_t { Use, Definition };

// The place is stored as text so a second definition can report where the first one was.
struct Definition {
    Slot slot = 0;
    NameKind kind = NameKind::Value;
    std::string place;
};

// How many names a list must hold, and how a wrong count is explained ("<explanation>, found N").
struct Length {
    std::size_t count = 0;
    std::string explanation;
};

// The compute operations a graph file names, with their exact number of inputs.
struct ComputeOp {
    std::string_view name;
    graph::OperationKind kind;
    std::size_t arity;
};

// The operators without functions, by their own names; the families with functions are named by
// their functions (function_op below).
const std::vector<ComputeOp>& compute_ops() {
#define VEKC_COMPUTE_OP_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_PLAIN(payload, ComputeOp{file_name, graph::OperationKind::Name{}, inputs},) \
    CODEGEN_IF_PRECISIONS(payload, ComputeOp{file_name, graph::OperationKind::Name{}, inputs},)
    // Built once on first call from the operator list; each operator the two payload macros select
    // contributes one entry with its file name and exact input count.
    static const std::vector<ComputeOp> ops = {CODEGEN_OPERATORS(VEKC_COMPUTE_OP_)};
#undef VEKC_COMPUTE_OP_
    return ops;
}

// The family of an operation named by its function, with its default function and arity.
struct FunctionOp {
    graph::OperationKind kind;
    std::size_t arity = 1;
};

std::optional<FunctionOp> function_op(std::string_view name) {
    // Families are tried in a fixed order and the first match wins. Row functions start with the
    // keep flag set, layer normalization takes three inputs, and join and binary functions take
    // two.
    if (const auto unary = graph::unary_function_named(name)) {
        return FunctionOp{graph::OperationKind::Unary{graph::unary_function(*unary)}, 1};
    }
    if (const auto binary = graph::binary_function_named(name)) {
        return FunctionOp{graph::OperationKind::Binary{graph::BinaryFunction{*binary}}, 2};
    }
    if (const auto rows = graph::row_function_named(name)) {
        return FunctionOp{graph::OperationKind::RowWise{graph::RowWiseFunction{*rows, {}, true}}, 1};
    }
    if (name == "layer_normalization") {
        return FunctionOp{graph::OperationKind::LayerNormalization{graph::LayerNormalizationFunction{}}, 3};
    }
    if (const auto join = graph::join_named(name)) {
        return FunctionOp{graph::OperationKind::Join{graph::JoinFunction{*join, 0, {}, {}}}, 2};
    }
    if (const auto movement = graph::movement_named(name)) {
        return FunctionOp{graph::OperationKind::Movement{graph::MovementFunction{*movement, {}, {}, {}, {}, {}}}, 1};
    }
    return std::nullopt;
}

// The operations a graph file may name, as the message for an unknown one lists them: the
// design's operators; the functions of the operator families are listed in docs/graph-files.md.
constexpr std::string_view known_operations =
    "\"gemm\", \"add\", \"gelu\", \"flash_attention\", \"value_sequence\" or \"repeat\"";
// At compile time, every operator file name must appear quoted in `known_operations`. Adding an
// operator without extending the message stops the build.
#define VEKC_LISTED_(Name, file_name, inputs, shape, payload)                                            \
    CODEGEN_IF_PLAIN(payload, static_assert(known_operations.find("\"" file_name "\"") != std::string_view::npos, \
                                            "the message of known operations lacks " file_name);)     \
    CODEGEN_IF_PRECISIONS(payload,                                                                    \
                          static_assert(known_operations.find("\"" file_name "\"") != std::string_view::npos, \
                                        "the message of known operations lacks " file_name);)
CODEGEN_OPERATORS(VEKC_LISTED_)
#undef VEKC_LISTED_

std::string count_of(std::size_t count, std::string_view thing) {
    // Adds the plural "s" unless the count is 1: (1, "input") gives "1 input", and (0, "input")
    // gives "0 inputs".
    return std::to_string(count) + " " + std::string(thing) + (count == 1 ? "" : "s");
}

// Reads a graph file in one pass. Every name is defined once and must be defined before it is
// used, in file order. Definitions get consecutive slots starting at 0.
class GraphReader {
public:
    std::expected<GraphFile, InputError> read(const Json& document) {
        const Place root = Place::root();
        CODEGEN_TRY(fields, Fields::open(document, root,
                                      {"tile_count", "inputs", "operations", "outputs", "operator_candidates"}));
        // `tile_count` is optional; when absent or null, `file_.tile_count` keeps its default.
        if (const Json* tile_count = fields.optional("tile_count")) {
            std::uint16_t count = 0;
            CODEGEN_CHECK(read_json(*tile_count, root.field("tile_count"), count));
            file_.tile_count = count;
        }
        // Inputs are read before operations, and operations in order, so an operation can use only
        // inputs and results defined above it.
        CODEGEN_CHECK(each(fields, "inputs", [&](const Json& input, const Place& at) { return read_input(input, at); }));
        CODEGEN_CHECK(each(fields, "operations", [&](const Json& operation, const Place& at) -> Checked {
            CODEGEN_TRY(entry, read_operation(operation, at, false));
            file_.operations.push_back(std::move(entry));
            return {};
        }));
        CODEGEN_CHECK(names(fields, "outputs", NameKind::Value, Role::Use, file_.outputs));
        if (fields.optional("operator_candidates") != nullptr) {
            // The optional is engaged first so the candidates can be read straight into it.
            CODEGEN_CHECK(fields.read("operator_candidates", file_.operator_candidates.emplace()));
        }
        // Records how many slots were handed out, so the builder can size its slot table.
        file_.slots = next_slot_;
        return std::move(file_);
    }

private:
    // Calls `read` on every item of the array in field `name`, with its place.
    template <class Read>
    static Checked each(const Fields& fields, std::string_view name, Read&& read) {
        CODEGEN_TRY(json, fields.required(name));
        const Place place = fields.place().field(name);
        if (!json->is(Json::Kind::Array)) return kind_error(place, "an array", *json);
        // Stops at the first item that fails, so only the first error of an array is reported.
        for (std::size_t i = 0; i < json->array().size(); ++i) CODEGEN_CHECK(read(json->array()[i], place.item(i)));
        return {};
    }

    std::expected<Slot, InputError> name(const Json& json, const Place& place, NameKind kind, Role role) {
        if (!json.is(Json::Kind::String)) return kind_error(place, "a name (a string)", json);
        const std::string& text = json.string();
        if (role == Role::Definition) {
            // `try_emplace` keeps the first definition. A duplicate is refused and consumes no
            // slot.
            const auto [at, inserted] = names_.try_emplace(text, Definition{next_slot_, kind, place.to_string()});
            if (!inserted) return input_error(place, "name \"" + text + "\" is already defined at " + at->second.place);
            // Post-increment returns the current slot: the first three definitions get 0, 1 and 2.
            return next_slot_++;
        }
        const auto at = names_.find(text);
        if (at == names_.end()) {
            return input_error(place, std::string(kind == NameKind::Value ? "unknown value name \"" : "unknown sequence name \"") +
                                          text + "\"");
        }
        // A name used as the wrong kind gets its own message instead of "unknown name".
        if (at->second.kind != kind) {
            return input_error(place, "\"" + text + "\" names a " +
                                          (kind == NameKind::Value ? "value sequence, not a value"
                                                                   : "value, not a value sequence"));
        }
        return at->second.slot;
    }

    // The names listed in field `field`, each used or defined in list order, after the length
    // of the list is checked against `length` when there is one.
    Checked names(const Fields& fields, std::string_view field, NameKind kind, Role role, std::vector<Slot>& out,
                  const std::optional<Length>& length = std::nullopt) {
        CODEGEN_TRY(json, fields.required(field));
        const Place place = fields.place().field(field);
        if (!json->is(Json::Kind::Array)) return kind_error(place, "an array", *json);
        // The length is checked before any name is resolved, so a wrong count is reported ahead of
        // unknown names.
        if (length && json->array().size() != length->count) {
            return input_error(place, length->explanation + ", found " + std::to_string(json->array().size()));
        }
        // `out` is cleared first, so names from an earlier call are not kept.
        out.clear();
        for (std::size_t i = 0; i < json->array().size(); ++i) {
            CODEGEN_TRY(slot, name(json->array()[i], place.item(i), kind, role));
            out.push_back(slot);
        }
        return {};
    }

    Checked read_input(const Json& json, const Place& place) {
        CODEGEN_TRY(fields, Fields::open(json, place, {"name", "kind", "shape", "format"}));
        InputEntry entry;
        CODEGEN_TRY(name_json, fields.required("name"));
        // The input's name is defined before its other fields are read. `name` has already refused
        // non-strings, so `string()` below reads a string.
        CODEGEN_TRY(slot, name(*name_json, place.field("name"), NameKind::Value, Role::Definition));
        entry.name = name_json->string();
        entry.slot = slot;
        CODEGEN_CHECK(fields.read("kind", entry.kind));
        CODEGEN_CHECK(fields.read("shape", entry.shape));
        // Without a format the entry stays empty, and `input_formats` leaves that input out.
        if (const Json* format = fields.optional("format")) {
            CODEGEN_TRY(input_format, read_format(*format, place.field("format")));
            entry.format = std::move(input_format);
        }
        file_.inputs.push_back(std::move(entry));
        return {};
    }

    static std::expected<FormatEntry, InputError> read_format(const Json& json, const Place& place) {
        CODEGEN_TRY(fields, Fields::open(json, place, {"precision", "layout"}));
        FormatEntry format;
        CODEGEN_CHECK(fields.read("precision", format.precision));
        CODEGEN_TRY(layout, fields.required("layout"));
        CODEGEN_TRY(layout_entry, read_layout(*layout, place.field("layout")));
        format.layout = std::move(layout_entry);
        return format;
    }

    static std::expected<LayoutEntry, InputError> read_layout(const Json& json, const Place& place) {
        using Kind = LayoutShorthand::Kind;
        constexpr std::string_view expected =
            "\"row_sharded\", \"head_sharded\", \"replicated\", \"amp_output\", {\"amp_left\": inner}, "
            "{\"amp_right\": inner} or the JSON form of a Layout";
        // A string must be one of the four plain words; any other word is refused with the list of
        // accepted forms.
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
        if (json.is(Json::Kind::Object)) {
            for (const Json::Member& member : json.object()) {
                // An object holding an `amp_left` or `amp_right` key is read as that shorthand
                // only if it is the only member. For example, `{"amp_left": 4}` gives an `AmpLeft`
                // with inner 4, while `{"amp_left": 4, "x": 1}` is refused. Objects without either
                // key fall through to the full layout form.
                if (member.key != "amp_left" && member.key != "amp_right") continue;
                if (json.object().size() != 1) {
                    return input_error(place, "{\"" + member.key + "\": inner} takes no other member");
                }
                LayoutShorthand shorthand{member.key == "amp_left" ? Kind::AmpLeft : Kind::AmpRight, 0};
                CODEGEN_CHECK(read_json(member.value, place.field(member.key), shorthand.inner));
                return shorthand;
            }
        }
        // Anything other than a string or an object is refused here, with the same list of
        // accepted forms.
        if (!json.is(Json::Kind::Object)) return kind_error(place, expected, json);
        mid::Layout layout;
        CODEGEN_CHECK(read_json(json, place, layout));
        return layout;
    }

    // One entry of `operations`, or of a repeat's `body` (which holds only add and gemm).
    std::expected<OperationEntry, InputError> read_operation(const Json& json, const Place& place, bool in_body) {
        if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
        const Json* op_json = json.find("op");
        if (op_json == nullptr) return input_error(place, "missing field \"op\"");
        if (!op_json->is(Json::Kind::String)) return kind_error(place.field("op"), "an operation name", *op_json);
        const std::string& op = op_json->string();
        const ComputeOp* compute = nullptr;
        // The loop scans the whole table without stopping; if two entries shared a name, the last
        // would win.
        for (const ComputeOp& candidate : compute_ops()) compute = op == candidate.name ? &candidate : compute;
        // Function names are looked up only when no compute operator has the name, so a table name
        // always takes precedence.
        const std::optional<FunctionOp> function = compute == nullptr ? function_op(op) : std::nullopt;
        if (function) return read_function(json, place, *function, op);
        const bool known = compute != nullptr || op == "value_sequence" || op == "repeat";
        if (!known) {
            return input_error(place.field("op"),
                               "unknown operation \"" + op + "\"; expected " + std::string(known_operations));
        }
        // Only `add` and `gemm` pass this check among the compute operators, value sequences and
        // repeats.
        if (in_body && op != "add" && op != "gemm") {
            return input_error(place.field("op"), "a repeat body holds only \"add\" and \"gemm\", found \"" + op + "\"");
        }
        if (compute != nullptr) return read_compute(json, place, *compute);
        if (op == "value_sequence") return read_sequence(json, place);
        return read_repeat(json, place);
    }

    std::expected<OperationEntry, InputError> read_compute(const Json& json, const Place& place,
                                                           const ComputeOp& compute) {
        CODEGEN_TRY(fields, Fields::open(json, place, {"op", "inputs", "result"}));
        ComputeEntry entry{compute.kind, {}, 0};
        // Inputs are resolved before the result is defined, so an operation cannot use its own
        // result.
        CODEGEN_CHECK(names(fields, "inputs", NameKind::Value, Role::Use, entry.inputs,
                         Length{compute.arity, std::string(compute.name) + " takes " + count_of(compute.arity, "input")}));
        CODEGEN_TRY(result, fields.required("result"));
        CODEGEN_TRY(slot, name(*result, place.field("result"), NameKind::Value, Role::Definition));
        entry.result = slot;
        return entry;
    }

    // The attributes of a movement, all required: a transpose's "perm"; a reshape's or an
    // expand's "shape"; a slice's "starts", "steps" and "shape" (the result's extents); a tile's
    // "repeats"; a gather's "axis", "indices" and "indices_shape" (optional, the indices as a
    // list when absent).
    static std::vector<std::string_view> movement_fields(graph::MovementKind movement) {
        // Returns the attribute keys each movement admits, for the unknown-field check. A tile's
        // `repeats` is stored in `shape` by `read_movement`.
        switch (movement) {
            case graph::MovementKind::Transpose: return {"perm"};
            case graph::MovementKind::Reshape:
            case graph::MovementKind::Expand: return {"shape"};
            case graph::MovementKind::Slice: return {"starts", "steps", "shape"};
            case graph::MovementKind::Tile: return {"repeats"};
            case graph::MovementKind::Gather: return {"axis", "indices", "indices_shape"};
        }
        // Reached only for a movement value outside the listed enumerators; it admits no
        // attributes.
        return {};
    }

    std::expected<void, InputError> read_movement(Fields& fields, graph::MovementFunction& target) {
        switch (target.movement) {
            case graph::MovementKind::Transpose: CODEGEN_CHECK(fields.read("perm", target.axes)); break;
            case graph::MovementKind::Reshape:
            case graph::MovementKind::Expand: CODEGEN_CHECK(fields.read("shape", target.shape)); break;
            case graph::MovementKind::Slice:
                CODEGEN_CHECK(fields.read("starts", target.starts));
                CODEGEN_CHECK(fields.read("steps", target.steps));
                CODEGEN_CHECK(fields.read("shape", target.shape));
                break;
            case graph::MovementKind::Tile: CODEGEN_CHECK(fields.read("repeats", target.shape)); break;
            case graph::MovementKind::Gather: {
                std::uint32_t axis = 0;
                CODEGEN_CHECK(fields.read("axis", axis));
                // A gather's single axis is stored as a one-element `axes` list.
                target.axes = {axis};
                CODEGEN_CHECK(fields.read("indices", target.indices));
                if (fields.optional("indices_shape") != nullptr) {
                    CODEGEN_CHECK(fields.read("indices_shape", target.shape));
                } else {
                    // Without `indices_shape`, the indices form one axis: 5 indices give shape
                    // {5}.
                    target.shape = {static_cast<std::uint32_t>(target.indices.size())};
                }
                break;
            }
        }
        return {};
    }

    // An operation named by a function of an operator family, with its attributes: a unary
    // function's real attributes (optional, at their defaults when absent), a softmax's "axis", a
    // reduction's "axes" and "keep_dimensions" (optional, true when absent), a layer
    // normalization's "axis" and "epsilon" (optional, 1e-05 when absent).
    std::expected<OperationEntry, InputError> read_function(const Json& json, const Place& place, FunctionOp function,
                                                            const std::string& op) {
        // The admitted keys are built per family before `Fields::open`, so an attribute of another
        // family is refused as an unknown field.
        std::vector<std::string_view> known{"op", "inputs", "result"};
        auto* unary = function.kind.get_if<graph::OperationKind::Unary>();
        auto* rows = function.kind.get_if<graph::OperationKind::RowWise>();
        auto* normalization = function.kind.get_if<graph::OperationKind::LayerNormalization>();
        auto* movement = function.kind.get_if<graph::OperationKind::Movement>();
        auto* join = function.kind.get_if<graph::OperationKind::Join>();
        // Among row-wise functions, reductions take `axes` and `keep_dimensions`, while the others
        // take a single `axis`.
        const bool reduction = rows != nullptr && graph::reduces(rows->function.function);
        if (unary != nullptr) {
            const graph::FunctionInfo& info = graph::info(unary->function.function);
            // Only attribute names the function actually has are admitted.
            for (const std::string_view name : {info.alpha_name, info.beta_name}) {
                if (!name.empty()) known.push_back(name);
            }
        } else if (reduction) {
            known.insert(known.end(), {"axes", "keep_dimensions"});
        } else if (rows != nullptr) {
            known.push_back("axis");
        } else if (normalization != nullptr) {
            known.insert(known.end(), {"axis", "epsilon"});
        } else if (movement != nullptr) {
            const std::vector<std::string_view> fields = movement_fields(movement->function.movement);
            known.insert(known.end(), fields.begin(), fields.end());
        } else if (join != nullptr) {
            if (join->function.join == graph::JoinKind::Concat) {
                known.push_back("axis");
            } else {
                known.insert(known.end(), {"mask", "mask_shape"});
            }
        }
        CODEGEN_TRY(fields, Fields::open(json, place, known));
        ComputeEntry entry{function.kind, {}, 0};
        CODEGEN_CHECK(names(fields, "inputs", NameKind::Value, Role::Use, entry.inputs,
                         Length{function.arity, op + " takes " + count_of(function.arity, "input")}));
        if (unary != nullptr) {
            const graph::FunctionInfo& info = graph::info(unary->function.function);
            // The pointers above point into the parameter `function`. Writes must go to the copy
            // in `entry.kind`, or they would be lost.
            auto& target = entry.kind.get_if<graph::OperationKind::Unary>()->function;
            // An absent attribute keeps the value `graph::unary_function` gave the function.
            if (!info.alpha_name.empty() && fields.optional(info.alpha_name) != nullptr) {
                CODEGEN_CHECK(fields.read(info.alpha_name, target.alpha));
            }
            if (!info.beta_name.empty() && fields.optional(info.beta_name) != nullptr) {
                CODEGEN_CHECK(fields.read(info.beta_name, target.beta));
            }
        } else if (rows != nullptr) {
            auto& target = entry.kind.get_if<graph::OperationKind::RowWise>()->function;
            if (reduction) {
                CODEGEN_CHECK(fields.read("axes", target.axes));
                if (fields.optional("keep_dimensions") != nullptr) {
                    CODEGEN_CHECK(fields.read("keep_dimensions", target.keep_dimensions));
                }
            } else {
                std::uint32_t axis = 0;
                CODEGEN_CHECK(fields.read("axis", axis));
                target.axes = {axis};
            }
        } else if (normalization != nullptr) {
            auto& target = entry.kind.get_if<graph::OperationKind::LayerNormalization>()->function;
            CODEGEN_CHECK(fields.read("axis", target.axis));
            if (fields.optional("epsilon") != nullptr) CODEGEN_CHECK(fields.read("epsilon", target.epsilon));
        } else if (movement != nullptr) {
            CODEGEN_CHECK(read_movement(fields, entry.kind.get_if<graph::OperationKind::Movement>()->function));
        } else if (join != nullptr) {
            // A concatenation's "axis"; a selection's "mask" (0 or 1 per element) and its
            // "mask_shape" (optional, the mask as a list when absent).
            auto& target = entry.kind.get_if<graph::OperationKind::Join>()->function;
            if (target.join == graph::JoinKind::Concat) {
                CODEGEN_CHECK(fields.read("axis", target.axis));
            } else {
                CODEGEN_CHECK(fields.read("mask", target.mask));
                if (fields.optional("mask_shape") != nullptr) {
                    CODEGEN_CHECK(fields.read("mask_shape", target.shape));
                } else {
                    // Without `mask_shape`, the mask forms one axis of its own length.
                    target.shape = {static_cast<std::uint32_t>(target.mask.size())};
                }
            }
        }
        CODEGEN_TRY(result, fields.required("result"));
        CODEGEN_TRY(slot, name(*result, place.field("result"), NameKind::Value, Role::Definition));
        entry.result = slot;
        return entry;
    }

    std::expected<OperationEntry, InputError> read_sequence(const Json& json, const Place& place) {
        CODEGEN_TRY(fields, Fields::open(json, place, {"op", "name", "values"}));
        SequenceEntry entry;
        CODEGEN_TRY(name_json, fields.required("name"));
        // The values are resolved before the sequence name is defined, so a sequence cannot list
        // itself.
        CODEGEN_CHECK(names(fields, "values", NameKind::Value, Role::Use, entry.values));
        // Defined as a sequence name, it can appear only in a repeat's `iterated` list.
        CODEGEN_TRY(slot, name(*name_json, place.field("name"), NameKind::Sequence, Role::Definition));
        entry.name = name_json->string();
        entry.slot = slot;
        return entry;
    }

    // Uses come before definitions, whatever the order of the keys: the carried, invariant and
    // iterated names, then the arguments, the body, the yields and the results.
    std::expected<OperationEntry, InputError> read_repeat(const Json& json, const Place& place) {
        CODEGEN_TRY(fields, Fields::open(json, place, {"op", "count", "carried", "invariants", "iterated", "arguments",
                                                    "body", "yields", "results"}));
        RepeatEntry entry;
        CODEGEN_CHECK(fields.read("count", entry.count));
        CODEGEN_CHECK(names(fields, "carried", NameKind::Value, Role::Use, entry.carried));
        CODEGEN_CHECK(names(fields, "invariants", NameKind::Value, Role::Use, entry.invariants));
        CODEGEN_CHECK(names(fields, "iterated", NameKind::Sequence, Role::Use, entry.iterated));
        // There is one argument per carried, invariant and iterated name. With 2, 1 and 1 the
        // count is 4, and a wrong count reads "expected 4 names (2 carried, 1 invariant, 1
        // iterated), found N".
        const std::size_t arguments = entry.carried.size() + entry.invariants.size() + entry.iterated.size();
        CODEGEN_CHECK(names(fields, "arguments", NameKind::Value, Role::Definition, entry.arguments,
                         Length{arguments, "expected " + count_of(arguments, "name") + " (" +
                                               std::to_string(entry.carried.size()) + " carried, " +
                                               std::to_string(entry.invariants.size()) + " invariant, " +
                                               std::to_string(entry.iterated.size()) + " iterated)"}));
        CODEGEN_CHECK(each(fields, "body", [&](const Json& operation, const Place& at) -> Checked {
            CODEGEN_TRY(body_entry, read_operation(operation, at, true));
            // Only `value_sequence` and `repeat` produce other entry kinds, and a body refuses
            // both, so this always holds a `ComputeEntry`.
            entry.body.push_back(std::get<ComputeEntry>(std::move(body_entry)));
            return {};
        }));
        // Yields may use the arguments, names defined in the body, and outer names.
        CODEGEN_CHECK(names(fields, "yields", NameKind::Value, Role::Use, entry.yields));
        // A repeat defines one result per carried value, so a 2-carried loop must name exactly 2
        // results.
        CODEGEN_CHECK(names(fields, "results", NameKind::Value, Role::Definition, entry.results,
                         Length{entry.carried.size(),
                                "expected " + count_of(entry.carried.size(), "name") + ", one per carried value"}));
        return entry;
    }

    GraphFile file_;
    std::unordered_map<std::string, Definition> names_;
    Slot next_slot_ = 0;
};

}  // namespace

// A fresh reader per call, so names and slots never carry over between files.
std::expected<GraphFile, InputError> read_graph_file(const Json& document) { return GraphReader().read(document); }

namespace {

// The identifiers of the slots, filled in file order as the library hands them out.
class GraphBuilder {
public:
    // `ids_` maps each slot to the index of the value or sequence the library returns. Slots start
    // at 0 and are filled in file order as values are made.
    explicit GraphBuilder(const GraphFile& file) : file_(file), ids_(file.slots, 0) {}

    std::expected<BuiltGraph, graph::GraphError> build() {
        BuiltGraph built;
        for (const InputEntry& input : file_.inputs) {
            auto value = built.graph.input(input.name, input.kind, graph::TensorShape(input.shape));
            if (!value) return std::unexpected(std::move(value.error()));
            ids_[input.slot] = value->index();
            built.inputs.push_back(*value);
        }
        for (const OperationEntry& operation : file_.operations) {
            // `std::visit` picks the `apply` overload that matches the entry kind. The first
            // failure stops the build and is returned.
            auto applied = std::visit([&](const auto& entry) { return apply(built.graph, entry); }, operation);
            if (!applied) return std::unexpected(std::move(applied.error()));
        }
        // Outputs are set last, after every operation has filled its result slot.
        if (auto outputs = built.graph.set_outputs(values(file_.outputs)); !outputs) {
            return std::unexpected(std::move(outputs.error()));
        }
        return built;
    }

private:
    std::vector<graph::ValueId> values(const std::vector<Slot>& slots) const {
        std::vector<graph::ValueId> result;
        result.reserve(slots.size());
        for (const Slot slot : slots) result.emplace_back(ids_[slot]);
        return result;
    }

    // Adds one compute operation through `target`, the graph or a repeat body's builder.
    template <class Target>
    std::expected<void, graph::GraphError> compute(Target& target, const ComputeEntry& entry) {
        // Works for both the graph and a repeat body's builder, since each supplies
        // `inferred_result`.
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
        ids_[entry.slot] = sequence->index();
        return {};
    }

    std::expected<void, graph::GraphError> apply(graph::ComputeGraph& graph, const RepeatEntry& entry) {
        std::vector<graph::ValueSequenceId> iterated;
        // Sequence slots hold sequence indices, which become `ValueSequenceId`s here.
        for (const Slot slot : entry.iterated) iterated.emplace_back(ids_[slot]);
        const auto body = [&](graph::RegionBuilder& builder, const graph::RepeatArguments& arguments)
            -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
            // Maps the library's arguments onto argument slots in carried, invariant, iterated
            // order, the order the reader's length check assumed. The bound keeps extra arguments
            // from writing past `entry.arguments`.
            std::size_t next = 0;
            for (const auto* group : {&arguments.carried, &arguments.invariants, &arguments.iterated}) {
                for (const graph::ValueId argument : *group) {
                    if (next < entry.arguments.size()) ids_[entry.arguments[next++]] = argument.index();
                }
            }
            for (const ComputeEntry& operation : entry.body) {
                if (auto added = compute(builder, operation); !added) return std::unexpected(std::move(added.error()));
            }
            // Yields are turned into values only after the body operations have filled their
            // slots.
            return values(entry.yields);
        };
        auto results = graph.repeat(entry.count, values(entry.carried), values(entry.invariants), iterated, body);
        if (!results) return std::unexpected(std::move(results.error()));
        // Only as many result slots are filled as both the entry and the library supply.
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

// File inputs are paired with built inputs by position, the order `build` pushes them in. Inputs
// without a format are skipped, and each shorthand is expanded for `tile_count`.
std::map<graph::ValueId, mid::TensorFormat> input_formats(const GraphFile& file, const BuiltGraph& built,
                                                          std::uint16_t tile_count) {
    std::map<graph::ValueId, mid::TensorFormat> formats;
    for (std::size_t i = 0; i < file.inputs.size() && i < built.inputs.size(); ++i) {
        if (file.inputs[i].format) formats.insert_or_assign(built.inputs[i], build_format(*file.inputs[i].format, tile_count));
    }
    return formats;
}

std::expected<GraphFile, Failure> load_graph_file(std::string_view source) {
    auto document = parse_source(source);
    // Parse failures pass through unchanged. Reading failures become `input` failures that keep
    // only the message text.
    if (!document) return std::unexpected(std::move(document.error()));
    auto file = read_graph_file(*document);
    if (!file) return std::unexpected(Failure{Stage::input, std::move(file.error().text)});
    return std::move(*file);
}

}  // namespace codegen::io
