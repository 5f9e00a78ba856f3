// Graph files: reading and checking a whole `*.graph.json`, then building its compute graph.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/io/failure.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/mid/candidate.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/mid/tensor_type.hpp"

namespace codegen::io {

// One of the fixed layouts named by a shorthand, built for the tile count of the run; the tile
// count may come from the command line, so it is not known while the file is read.
struct LayoutShorthand {
    enum class Kind : std::uint8_t { RowSharded, HeadSharded, Replicated, AmpOutput, AmpLeft, AmpRight };
    Kind kind = Kind::RowSharded;
    // The inner block of amp_left and amp_right.
    std::uint16_t inner = 0;

    friend bool operator==(const LayoutShorthand&, const LayoutShorthand&) = default;
};

// A layout as a graph file gives it: in full, or as a shorthand.
using LayoutEntry = std::variant<codegen::mid::Layout, LayoutShorthand>;

struct FormatEntry {
    codegen::mid::Precision precision;
    LayoutEntry layout;

    friend bool operator==(const FormatEntry&, const FormatEntry&) = default;
};

codegen::mid::Layout build_layout(const LayoutEntry& layout, std::uint16_t tile_count);
codegen::mid::TensorFormat build_format(const FormatEntry& format, std::uint16_t tile_count);

// Names are resolved while the file is checked: every definition (an input, a result, a
// sequence, a repeat argument or result) takes the next slot, and every use holds the slot of
// its definition. Building the graph fills each slot with the identifier the library returns.
using Slot = std::uint32_t;

struct InputEntry {
    std::string name;
    codegen::graph::GraphInputKind kind = codegen::graph::GraphInputKind::Host;
    std::vector<std::uint32_t> shape;
    std::optional<FormatEntry> format;
    Slot slot = 0;
};

// One operation of the operator set (codegen/graph/operators.hpp): gemm, add, gelu, ...
struct ComputeEntry {
    codegen::graph::OperationKind kind;
    std::vector<Slot> inputs;
    Slot result = 0;
};

struct SequenceEntry {
    std::string name;
    std::vector<Slot> values;
    Slot slot = 0;
};

struct RepeatEntry {
    std::uint32_t count = 0;
    std::vector<Slot> carried;
    std::vector<Slot> invariants;
    std::vector<Slot> iterated;
    std::vector<Slot> arguments;
    std::vector<ComputeEntry> body;
    std::vector<Slot> yields;
    std::vector<Slot> results;
};

using OperationEntry = std::variant<ComputeEntry, SequenceEntry, RepeatEntry>;

// A graph file that passed every check of the file itself.
struct GraphFile {
    std::optional<std::uint16_t> tile_count;
    std::vector<InputEntry> inputs;
    std::vector<OperationEntry> operations;
    std::vector<Slot> outputs;
    std::optional<std::vector<codegen::mid::OperatorCandidate>> operator_candidates;
    std::size_t slots = 0;
    // Set for the graph of a model file: the widest precision of the model's element types. Every
    // value of an imported model is computed from its inputs and keeps their element type, so this
    // is the precision the `model` policy keeps planning at; a graph file has none.
    std::optional<codegen::mid::Precision> model_precision;
};

// Checks a whole graph file before the library sees any of it: field types and ranges, unknown
// and missing fields, list lengths, and names (unique, defined earlier in file order, a value
// or a sequence as the place requires). The first fault, in file order, is the error.
std::expected<GraphFile, InputError> read_graph_file(const Json& document);

// The compute graph of a checked file, with the identifier of each input in file order.
struct BuiltGraph {
    codegen::graph::ComputeGraph graph;
    std::vector<codegen::graph::ValueId> inputs;
};

// Applies the file to a new graph in file order: inputs, operations (a value sequence where it
// stands), then the outputs. The library's own refusal is returned unchanged.
std::expected<BuiltGraph, codegen::graph::GraphError> build_graph(const GraphFile& file);

// The configured format of every input that has one, built for `tile_count` tiles.
std::map<codegen::graph::ValueId, codegen::mid::TensorFormat> input_formats(const GraphFile& file,
                                                                            const BuiltGraph& built,
                                                                            std::uint16_t tile_count);

// The checked graph file in `source`; faults of the text or of the file are `input` failures.
std::expected<GraphFile, Failure> load_graph_file(std::string_view source);

}  // namespace codegen::io
