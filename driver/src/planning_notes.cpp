// The notes after a planning failure: the named operation or input in words, and the fix.
#include "vekc/planning_notes.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "codegen/graph/reads.hpp"
#include "codegen/io/planning_policy.hpp"
#include "codegen/io/views.hpp"
#include "codegen/mid/catalogue.hpp"
#include "codegen/mid/cost_model.hpp"
#include "codegen/mid/planning.hpp"
#include "codegen/mid/precision_floor.hpp"
#include "codegen/support/text.hpp"

namespace vekc {

namespace graph = codegen::graph;
namespace mid = codegen::mid;
using codegen::text::to_string;

namespace {

// An operation the graph holds, at its top level (`top_index` its place there) or in the body of
// the repeat `loop`, with the shapes of the values it sees.
struct Located {
    // Points into the graph passed to locate and is valid only while that graph lives; `shapes` is
    // either the graph's own shape map or that of the loop body that holds the operation.
    const graph::Operation* operation = nullptr;
    const std::map<graph::ValueId, graph::TensorShape>* shapes = nullptr;
    std::optional<std::size_t> top_index;
    std::optional<graph::OperationId> loop;
};

// Searches the top level first, then the body of each repeat; only one of `top_index` and `loop`
// is set on a match, and an unknown id gives nullopt.
std::optional<Located> locate(const graph::ComputeGraph& graph, graph::OperationId id) {
    const std::vector<graph::Operation>& operations = graph.operations();
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (operations[i].id == id) return Located{&operations[i], &graph.value_shapes(), i, std::nullopt};
    }
    // Loop bodies hold operator operations only (the graph refuses a repeat inside a body).
    for (const graph::Operation& loop : operations) {
        // Operations other than repeats have no body, so they are skipped.
        const auto* repeat = loop.kind.get_if<graph::OperationKind::Repeat>();
        if (repeat == nullptr) continue;
        for (const graph::Operation& operation : repeat->repeat.body.operations) {
            if (operation.id == id) return Located{&operation, &repeat->repeat.body.value_shapes, std::nullopt, loop.id};
        }
    }
    return std::nullopt;
}

// The types the operands of the top-level operation at `top_index` arrive in: the graph file up
// to that operation, with its operands as outputs, planned as the run plans.
std::optional<std::vector<mid::TensorType>> operand_types(const PlannedGraph& prepared, std::size_t top_index,
                                                          const Invocation& invocation) {
    // Every entry but a sequence declaration makes one top-level operation.
    std::size_t seen = 0;
    // The top-level index counts operations, and the file's entries also hold sequence
    // declarations, which make none; for example, with entries [sequence, compute A, compute B],
    // top_index 1 maps to entry 2.
    for (std::size_t entry = 0; entry < prepared.file.operations.size(); ++entry) {
        if (std::holds_alternative<io::SequenceEntry>(prepared.file.operations[entry])) continue;
        if (seen++ != top_index) continue;
        const auto* compute = std::get_if<io::ComputeEntry>(&prepared.file.operations[entry]);
        // An entry of another kind has no inputs to type, so no types are given.
        if (compute == nullptr) return std::nullopt;
        // Plans a copy of the file cut just before this entry, with the operation's inputs as its
        // outputs; for entry 2 with inputs [x, y], the copy keeps entries 0 and 1 and outputs x,
        // y.
        io::GraphFile before = prepared.file;
        before.operations.resize(entry);
        before.outputs = compute->inputs;
        auto built = io::build_graph(before);
        // A failure here only means the notes go on without operand formats, so it is not
        // reported.
        if (!built) return std::nullopt;
        auto planned = mid::lower(built->graph,
                                  io::lowering_config(before, *built, prepared.tiles, invocation.catalogue,
                                                      invocation.precision),
                                  mid::ToyCostModel{});
        if (!planned) return std::nullopt;
        std::vector<mid::TensorType> types;
        // The planned outputs follow the order of `before.outputs`, so types[i] belongs to operand
        // i.
        for (const mid::MidValueId output : planned->outputs) types.push_back(planned->values[output.index()].tensor_type);
        return types;
    }
    return std::nullopt;
}

// Where a top-level operand comes from: a graph input by name, or the operation that made it.
std::string origin(const graph::ComputeGraph& graph, graph::ValueId value) {
    // Graph inputs are checked before results; a value found in neither is named by its own id.
    for (const graph::GraphInput& input : graph.inputs()) {
        if (input.value == value) return "input \"" + input.name + "\"";
    }
    for (const graph::Operation& operation : graph.operations()) {
        for (const graph::ValueId result : operation.results) {
            if (result == value) return "the result of " + to_string(operation.id);
        }
    }
    return to_string(value);
}

// For example, 1 gives "1 plan", while 0 or 3 gives "0 plans" or "3 plans".
std::string plans_phrase(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " plan" : " plans");
}

// Builds one head note, one note per operand, and then at most one suggested fix, returning at the
// first suggestion that applies.
std::vector<std::string> no_candidate_notes(const PlannedGraph& prepared, const Invocation& invocation,
                                            graph::OperationId id) {
    const graph::ComputeGraph& graph = prepared.built.graph;
    const auto located = locate(graph, id);
    // Repeats, operations without results, and results with no known shape get no notes, and the
    // caller then reports the plain failure.
    if (!located || located->operation->kind.is<graph::OperationKind::Repeat>() ||
        located->operation->results.empty()) {
        return {};
    }
    const graph::Operation& operation = *located->operation;
    const auto output = located->shapes->find(operation.results.front());
    if (output == located->shapes->end()) return {};

    // A file's own "operator_candidates" is what the run used, so it is the catalogue named and
    // the first one the advice below turns to.
    const bool own_catalogue = prepared.file.operator_candidates.has_value();
    const bool model = io::is_model_file(invocation.file);
    // Without --catalogue, a model file plans with the extended catalogue, a graph file with the
    // default one.
    const io::Catalogue chosen = invocation.catalogue.value_or(model ? io::Catalogue::Extended : io::Catalogue::Default);
    const std::string catalogue = own_catalogue ? "the graph file's \"operator_candidates\""
                                  : chosen == io::Catalogue::Extended ? "the extended catalogue"
                                                                      : "the default catalogue";
    std::vector<std::string> notes;
    std::string head = to_string(operation.id) + " " + to_string(operation.kind) + " -> " + to_string(output->second);
    if (located->loop) head += " in the body of " + to_string(*located->loop);
    std::vector<graph::TensorShape> operand_shapes;
    for (const graph::ValueId value : operation.inputs) {
        const auto shape = located->shapes->find(value);
        if (shape != located->shapes->end()) operand_shapes.push_back(shape->second);
    }
    // The missing-elements test runs only when every operand's shape is known, since it needs all
    // of them.
    const bool missing = operand_shapes.size() == operation.inputs.size() &&
                         graph::reads_missing_elements(operation.kind, operand_shapes, output->second);
    if (missing) {
        notes.push_back(head + " has no plan: its result has elements, read from elements its operands do not have");
    } else {
        notes.push_back(head + " has no plan: no candidate of " + catalogue + " takes its operands");
    }

    std::optional<std::vector<mid::TensorType>> types;
    // Operand types are worked out only for top-level operations; a count that differs from the
    // operands is dropped so that types[i] stays aligned with operand i.
    if (located->top_index) types = operand_types(prepared, *located->top_index, invocation);
    if (types && types->size() != operation.inputs.size()) types.reset();
    for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
        const graph::ValueId value = operation.inputs[i];
        const auto shape = located->shapes->find(value);
        std::string note = "operand " + std::to_string(i) + ": ";
        note += shape == located->shapes->end() ? to_string(value) : to_string(shape->second);
        if (types) note += " " + io::format_label((*types)[i].format, "; ");
        // origin searches only the top level, so operands inside a loop body get no origin.
        if (!located->loop) note += " (" + origin(graph, value) + ")";
        notes.push_back(std::move(note));
    }

    // For the missing-elements case, the fix lies in the shapes and not in the catalogue, so no
    // catalogue advice follows.
    if (missing) {
        notes.push_back("an extent of 0 broadcast against 1 keeps 1 in the result, with nothing to compute it from: "
                        "give the operand of extent 1 the extent 0 there as well, so that the result is empty");
        return notes;
    }

    // Which catalogue would take the operation: usable plans depend on the operands' types, known
    // for top-level operations.
    if (!types) {
        if (!own_catalogue && chosen == io::Catalogue::Default) {
            notes.push_back("the extended catalogue adds additions and attention whose broadcast operands are "
                            "replicated: try --catalogue extended");
        }
        return notes;
    }
    // Only the candidates the run's precision policy keeps count.
    const io::PrecisionPolicy policy =
        invocation.precision.value_or(model ? io::PrecisionPolicy::Model : io::PrecisionPolicy::Any);
    const std::optional<mid::Precision> floor = io::precision_floor(prepared.file, policy);
    // Counts this operation's plans under a config with the run's tiles and the given candidates,
    // keeping only those at or above `at_least` when it is set.
    const auto count = [&](std::vector<mid::OperatorCandidate> candidates, const std::optional<mid::Precision>& at_least) {
        mid::LoweringConfig config(prepared.tiles);
        config.operator_candidates =
            at_least ? mid::candidates_at_least(std::move(candidates), *at_least) : std::move(candidates);
        return mid::plans(operation, *types, output->second, config).size();
    };
    const auto candidates_of = [&](io::Catalogue choice) { return io::catalogue_candidates(choice, prepared.tiles); };
    // The extended catalogue holds the default one.
    const std::size_t in_default = count(candidates_of(io::Catalogue::Default), floor);
    const std::size_t extended = count(candidates_of(io::Catalogue::Extended), floor);
    const std::string without_own = own_catalogue ? "leave out the graph file's \"operator_candidates\" and " : "";
    // The run's precision floor may be what leaves its own candidates without a plan: then the
    // first coarser policy under which they plan it is the fix.
    if (floor) {
        const std::vector<mid::OperatorCandidate> own =
            own_catalogue ? *prepared.file.operator_candidates : candidates_of(chosen);
        for (const io::PrecisionPolicy candidate_policy :
             {io::PrecisionPolicy::F16, io::PrecisionPolicy::F8, io::PrecisionPolicy::Any}) {
            const std::optional<mid::Precision> lower = io::precision_floor(prepared.file, candidate_policy);
            if (lower && mid::at_least(*lower, *floor)) continue;
            const std::size_t found = count(own, lower);
            if (found == 0) continue;
            notes.push_back("no candidate of " + catalogue + " computes it at " + to_string(*floor) +
                            " or wider, as --precision " + std::string(io::name_of(policy)) + " asks; " +
                            plans_phrase(found) + (found == 1 ? " computes" : " compute") +
                            " it more coarsely: run with --precision " + std::string(io::name_of(candidate_policy)));
            return notes;
        }
    }
    // With the file's own candidates, leaving them out for the default catalogue is the smaller
    // change, so it is offered before the extended catalogue.
    if (own_catalogue && in_default > 0) {
        notes.push_back("the default catalogue has " + plans_phrase(in_default) +
                        " for it: leave out the graph file's \"operator_candidates\"");
        return notes;
    }
    // The extended catalogue is suggested only when it was not already in use, that is, with the
    // file's own candidates or the default catalogue.
    if (extended > 0 && (own_catalogue || chosen == io::Catalogue::Default)) {
        notes.push_back("the extended catalogue has " + plans_phrase(extended) + " for it: " + without_own +
                        "run with --catalogue extended");
        return notes;
    }
    // A file's own candidates can be offered as a fix only for graph files, since the note is left
    // off for model files.
    notes.push_back("no catalogue has a plan for these shapes on " + std::to_string(prepared.tiles) +
                    (prepared.tiles == 1 ? " tile" : " tiles") +
                    (model ? "" : "; a graph file's \"operator_candidates\" may give one"));
    return notes;
}

// Names the input holding `value` and tells how to give it a format, in the form its file kind
// takes; a value that is no graph input gives no notes.
std::vector<std::string> missing_input_notes(const PlannedGraph& prepared, const Invocation& invocation,
                                             graph::ValueId value) {
    for (const graph::GraphInput& input : prepared.built.graph.inputs()) {
        if (input.value != value) continue;
        std::vector<std::string> notes{"input \"" + input.name + "\" (" + to_string(input.value) + ", shape " +
                                       to_string(input.shape) + ") arrives in no format"};
        if (io::is_model_file(invocation.file)) {
            notes.push_back("give it one with --input-format " + input.name + "=PRECISION,LAYOUT, e.g. " +
                            input.name + "=F16,row_sharded");
        } else {
            notes.push_back("give it one in its entry of \"inputs\" in the graph file, e.g. \"format\": "
                            "{\"precision\": \"F16\", \"layout\": \"row_sharded\"}");
        }
        return notes;
    }
    return {};
}

}  // namespace

std::vector<std::string> planning_notes(const PlannedGraph& prepared, const Invocation& invocation,
                                        const mid::LoweringError& error) {
    // Only these two errors get notes; any other error gets none, and so stays a plain failure.
    if (const auto* none = error.get_if<mid::LoweringError::NoCandidate>()) {
        return no_candidate_notes(prepared, invocation, none->operation);
    }
    if (const auto* missing = error.get_if<mid::LoweringError::MissingInputType>()) {
        return missing_input_notes(prepared, invocation, missing->value);
    }
    return {};
}

// Keeps the stage and text of the plain planning failure and attaches the notes only when there
// are any.
Problem planning_failure(const PlannedGraph& prepared, const Invocation& invocation, const mid::LoweringError& error) {
    const io::Failure failure = io::library_failure(io::Stage::plan, error);
    std::vector<std::string> notes = planning_notes(prepared, invocation, error);
    if (notes.empty()) return failure;
    return ExplainedFailure{failure.stage, failure.text, std::move(notes)};
}

}  // namespace vekc
