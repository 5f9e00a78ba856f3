// Model files: parsing the options for their inputs, importing them, and writing the imported
// graph as a graph file, so that every command takes a model where it takes a graph file.
#include "codegen/io/model_file.hpp"

#include <charconv>
#include <set>
#include <utility>

#include "codegen/mid/precision_floor.hpp"

namespace codegen::io {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

namespace {

// Base-10 from_chars rejects empty text, a leading '+', trailing characters such as in "12x", and
// values outside Number; for unsigned types a '-' fails as well.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number number{};
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, number);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return number;
}

// Splits "NAME=VALUE" at its last '=': names may hold one, values never do.
std::expected<std::pair<std::string, std::string_view>, std::string> named_value(std::string_view option,
                                                                                std::string_view text,
                                                                                std::string_view form) {
    // The search takes the last '=', so "a=b=3" gives the name "a=b" and the value "3". A leading
    // '=' would leave an empty name and is refused; an empty value, as in "x=", is let through.
    const std::size_t at = text.rfind('=');
    if (at == std::string_view::npos || at == 0) {
        return std::unexpected("invalid " + std::string(option) + " \"" + std::string(text) + "\": expected " +
                               std::string(form));
    }
    return std::pair{std::string(text.substr(0, at)), text.substr(at + 1)};
}

std::optional<mid::Precision> precision_named(std::string_view text) {
    // Names match exactly, case included.
    if (text == "F32") return mid::Precision(mid::Precision::F32{});
    if (text == "F16") return mid::Precision(mid::Precision::F16{});
    if (text.starts_with("F8F143:")) {
        // Skips the seven characters of "F8F143:"; the exponent must fit int8_t, so "F8F143:-3"
        // gives -3 while "F8F143:200" or "F8F143:" falls through to nullopt.
        const auto exponent = whole_number<std::int8_t>(text.substr(7));
        if (exponent) return mid::Precision(mid::Precision::F8F143{*exponent});
    }
    return std::nullopt;
}

std::optional<LayoutShorthand> layout_named(std::string_view text) {
    using Kind = LayoutShorthand::Kind;
    static constexpr std::pair<std::string_view, Kind> plain[] = {
        {"row_sharded", Kind::RowSharded}, {"head_sharded", Kind::HeadSharded},
        {"replicated", Kind::Replicated},  {"amp_output", Kind::AmpOutput}};
    for (const auto& [name, kind] : plain) {
        // Plain layouts carry an inner value of 0.
        if (text == name) return LayoutShorthand{kind, 0};
    }
    for (const auto& [name, kind] : {std::pair{std::string_view("amp_left:"), Kind::AmpLeft},
                                     std::pair{std::string_view("amp_right:"), Kind::AmpRight}}) {
        if (!text.starts_with(name)) continue;
        // "amp_left:4" gives AmpLeft with 4; the number must fit uint16_t, and "amp_left:" alone
        // fails because whole_number refuses empty text.
        const auto inner = whole_number<std::uint16_t>(text.substr(name.size()));
        if (inner) return LayoutShorthand{kind, *inner};
    }
    return std::nullopt;
}

}  // namespace

// Only the extension decides, case-sensitively; the contents are never looked at.
bool is_model_file(std::string_view path) { return path.ends_with(".onnx"); }

std::expected<void, std::string> add_shape_option(ModelOptions& options, std::string_view value) {
    auto named = named_value("--shape", value, "NAME=D0,D1,...");
    if (!named) return std::unexpected(std::move(named.error()));
    std::vector<std::uint32_t> shape;
    std::string_view rest = named->second;
    // Splits the value on commas, so "x=2,3" gives [2, 3]. "x=" gives an empty shape because the
    // loop never runs, "x=2,,3" fails on the empty extent, and "x=2," fails on the missing last
    // dimension.
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const auto extent = whole_number<std::uint32_t>(rest.substr(0, comma));
        if (!extent) {
            return std::unexpected("invalid --shape \"" + std::string(value) +
                                   "\": dimensions are whole numbers from 0 to 4294967295");
        }
        shape.push_back(*extent);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (comma != std::string_view::npos && rest.empty()) {
            return std::unexpected("invalid --shape \"" + std::string(value) + "\": a dimension is missing");
        }
    }
    // emplace refuses a second shape for the same name, and the first one stays in options.
    if (!options.shapes.emplace(named->first, std::move(shape)).second) {
        return std::unexpected("--shape is given twice for \"" + named->first + "\"");
    }
    return {};
}

std::expected<void, std::string> add_format_option(ModelOptions& options, std::string_view value) {
    auto named = named_value("--input-format", value, "NAME=PRECISION,LAYOUT");
    if (!named) return std::unexpected(std::move(named.error()));
    // Only the first comma splits. Without a comma the layout is nullopt, so the caller gets the
    // combined message that lists every accepted form.
    const std::size_t comma = named->second.find(',');
    const auto precision = precision_named(named->second.substr(0, comma));
    const auto layout = comma == std::string_view::npos ? std::nullopt : layout_named(named->second.substr(comma + 1));
    if (!precision || !layout) {
        return std::unexpected("invalid --input-format \"" + std::string(value) +
                               "\": expected NAME=PRECISION,LAYOUT with PRECISION F32, F16 or F8F143:E and LAYOUT "
                               "row_sharded, head_sharded, replicated, amp_output, amp_left:INNER or amp_right:INNER");
    }
    if (!options.formats.emplace(named->first, FormatEntry{*precision, *layout}).second) {
        return std::unexpected("--input-format is given twice for \"" + named->first + "\"");
    }
    return {};
}

#ifdef CODEGEN_IO_MODEL_FILES

// Slots are numbered in the order values are defined, with file.slots as the counter. define gives
// a value the next slot, while slots looks up slots already given with at(), so this walk defines
// each value before any use: graph inputs first, then operations in graph order, with each
// repeat's body inside it.
GraphFile graph_file_of(const codegen::onnx::ImportedModel& model, const std::map<std::string, FormatEntry>& formats) {
    GraphFile file;
    std::map<graph::ValueId, Slot> values;
    std::map<graph::ValueSequenceId, Slot> sequences;
    const auto define = [&](graph::ValueId value) { return values[value] = static_cast<Slot>(file.slots++); };
    const auto slots = [&](const std::vector<graph::ValueId>& list) {
        std::vector<Slot> result;
        for (const graph::ValueId value : list) result.push_back(values.at(value));
        return result;
    };
    const auto compute = [&](const graph::Operation& operation) {
        std::vector<Slot> inputs = slots(operation.inputs);
        // Only the first result gets a slot, since a compute entry has one output.
        return ComputeEntry{operation.kind, std::move(inputs), define(operation.results.front())};
    };

    std::map<graph::ValueId, mid::Precision> precisions;
    std::optional<mid::Precision> widest;
    for (const auto& input : model.inputs) {
        precisions.emplace(input.value, input.precision);
        // The widest is replaced whenever it is not at least the new precision: with F16 and then
        // F32, at_least(F16, F32) is false, so the widest becomes F32.
        if (!widest || !mid::at_least(*widest, input.precision)) widest = input.precision;
    }
    // A model without inputs computes nothing, and F32 is as good a precision as any for it.
    file.model_precision = widest.value_or(mid::Precision(mid::Precision::F32{}));
    for (const graph::GraphInput& input : model.graph.inputs()) {
        const auto given = formats.find(input.name);
        const FormatEntry format =
            given != formats.end()
                ? given->second
                : FormatEntry{precisions.at(input.value), LayoutShorthand{LayoutShorthand::Kind::Replicated, 0}};
        const Slot slot = define(input.value);
        file.inputs.push_back(InputEntry{input.name, input.kind,
                                         {input.shape.dimensions.begin(), input.shape.dimensions.end()}, format, slot});
    }
    for (const graph::Operation& operation : model.graph.operations()) {
        const auto* repeat_case = operation.kind.get_if<graph::OperationKind::Repeat>();
        if (repeat_case == nullptr) {
            file.operations.emplace_back(compute(operation));
            continue;
        }
        // A sequence is declared just before the first repeat that iterates it.
        const graph::Repeat* repeat = &repeat_case->repeat;
        RepeatEntry entry;
        entry.count = repeat->count;
        for (const graph::ValueSequenceId id : repeat->iterated_inputs) {
            // Each sequence gets one slot, made once even when several repeats iterate it; its
            // member values must already have slots.
            if (!sequences.contains(id)) {
                const graph::ValueSequence& sequence = model.graph.sequences()[id.index()];
                std::vector<Slot> members = slots(sequence.values);
                const auto slot = static_cast<Slot>(file.slots++);
                file.operations.emplace_back(SequenceEntry{sequence.name, std::move(members), slot});
                sequences.emplace(id, slot);
            }
            entry.iterated.push_back(sequences.at(id));
        }
        // The repeat's inputs list the carried values first and then the invariants, and
        // carried_inputs gives the split: with 5 inputs and 2 carried, inputs 0 and 1 are carried
        // and 2 to 4 are invariant.
        const auto carried = static_cast<std::ptrdiff_t>(repeat->carried_inputs);
        entry.carried = slots(std::vector(operation.inputs.begin(), operation.inputs.begin() + carried));
        entry.invariants = slots(std::vector(operation.inputs.begin() + carried, operation.inputs.end()));
        // Body arguments get slots before the body operations that read them. The yields are
        // looked up after the body has defined them, and the repeat's own results are defined
        // last.
        for (const graph::ValueId argument : repeat->body.arguments) entry.arguments.push_back(define(argument));
        for (const graph::Operation& body_operation : repeat->body.operations) entry.body.push_back(compute(body_operation));
        entry.yields = slots(repeat->body.yields);
        for (const graph::ValueId result : operation.results) entry.results.push_back(define(result));
        file.operations.emplace_back(std::move(entry));
    }
    // Outputs are looked up last, once every value in the graph has a slot.
    file.outputs = slots(model.graph.outputs());
    return file;
}

std::expected<codegen::onnx::ImportedModel, Failure> import_model_file(std::string_view source,
                                                                       const ModelOptions& options) {
    codegen::onnx::ImportOptions import_options{options.shapes, {}};
    // Each supplied tensor is passed to the importer with its dimensions copied into a plain
    // vector of extents.
    for (const auto& [name, tensor] : options.values) {
        const auto& dimensions = tensor.shape.dimensions;
        import_options.values.emplace(
            name, codegen::onnx::TensorData{std::vector<std::uint32_t>(dimensions.begin(), dimensions.end()), tensor.data});
    }
    auto model = codegen::onnx::import_model(source, import_options);
    if (!model) {
        // An unreadable model is reported as an input failure; every other import error is
        // reported at the import stage.
        const Stage stage =
            model.error().kind == codegen::onnx::ImportError::Kind::Unreadable ? Stage::input : Stage::import;
        return std::unexpected(Failure{stage, std::move(model.error().message)});
    }
    // std::less<> lets the set be searched by name without building a copy. The check makes a
    // misspelled --input-format name fail instead of being ignored.
    std::set<std::string, std::less<>> names;
    for (const auto& input : model->inputs) names.insert(input.name);
    for (const auto& [name, format] : options.formats) {
        if (!names.contains(name)) {
            return std::unexpected(Failure{Stage::import, "a format is given for \"" + name + "\", which is not a model input"});
        }
    }
    return std::move(*model);
}

std::expected<GraphFile, Failure> load_model_file(std::string_view source, const ModelOptions& options) {
    auto model = import_model_file(source, options);
    if (!model) return std::unexpected(std::move(model.error()));
    return graph_file_of(*model, options.formats);
}

#else

// A build without CODEGEN_IO_MODEL_FILES fails every model load at the input stage.
std::expected<GraphFile, Failure> load_model_file(std::string_view, const ModelOptions&) {
    return std::unexpected(Failure{Stage::input,
                                   "this build has no model-file support: it was built without the ONNX importer "
                                   "(install libprotobuf-dev and libonnx-dev, then configure again)"});
}

#endif

}  // namespace codegen::io
