// The command line of vekc: what a call asks for, or why it is a usage mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codegen/io/failure.hpp"
#include "codegen/io/graph_file.hpp"
#include "codegen/io/model_file.hpp"
#include "codegen/io/planning_policy.hpp"
#include "codegen/low/program.hpp"
#include "codegen/place/machine.hpp"
#include "codegen/sim/check.hpp"

namespace vekc {

namespace io = codegen::io;

enum class OutputFormat : std::uint8_t { Text, Json };

// One run of a command on one file.
// The steps a run may take without --max-steps: about ten minutes of the simulator or the machine.
inline constexpr std::uint64_t default_max_steps = 10'000'000'000;

struct Invocation {
    std::string command;
    // A path, or "-" for standard input.
    std::string file;
    std::optional<std::uint16_t> tiles;
    OutputFormat format = OutputFormat::Text;
    // -o: where the command also writes its raw bytes (only commands that produce bytes take it).
    std::optional<std::string> output;
    // --summary: counts instead of the whole result (only commands with a summary take it).
    bool summary = false;
    // --catalogue and --precision: graph commands only; without them, the file's defaults (the
    // default catalogue and any precision for a graph file, the extended catalogue and the
    // model's precision for a model file).
    std::optional<io::Catalogue> catalogue{};
    std::optional<io::PrecisionPolicy> precision{};
    // --seed and --inputs: check only.
    std::optional<std::uint64_t> seed{};
    std::optional<std::string> inputs{};
    // --atol and --rtol: check of a model file with a test data set only; how closely the
    // simulated outputs must match the expected ones (without them, ONNX's own tolerances).
    std::optional<double> absolute_tolerance{};
    std::optional<double> relative_tolerance{};
    // --shape and --input-format: how a model file's inputs are imported (model files only).
    io::ModelOptions model{};
    // --max-memory: the most bytes a lowered program may take (only commands that lower to
    // tiles take it); without it, the memory the machine has available.
    std::optional<std::uint64_t> max_memory = std::nullopt;
    // --exchange: how lowering moves data between tiles (only commands that lower take it);
    // without it, Windows for a model file and Design for a graph file.
    codegen::low::ExchangeMode exchange = codegen::low::ExchangeMode::Design;
    // --tile-memory, --routine-bytes, --code-bytes, --row-bytes, --stack-bytes and --alignment:
    // the machine placed for (only commands that place take them); the default machine otherwise.
    codegen::place::MachineDescription machine{};
    // --tile: report only; the tile whose memory the report also shows.
    std::optional<std::uint16_t> tile = std::nullopt;
    // --machine: check only; the program is also compiled and run on the whole machine.
    bool machine_run = false;
    // --max-steps: the most steps a run may take (check and run DIR): check refuses before it
    // starts a graph whose evaluation would take more, the whole machine stops when it has taken
    // that many; without it, default_max_steps.
    std::optional<std::uint64_t> max_steps = std::nullopt;

    friend bool operator==(const Invocation&, const Invocation&) = default;
};

// A mistake in how vekc was called (exit status 2), as opposed to a failure of its input.
struct UsageMistake {
    std::string message;

    friend bool operator==(const UsageMistake&, const UsageMistake&) = default;
};

// A failure followed by notes that explain it and say what to change. vekc prints the failure as
// it prints any other, then each note as a line `note: NOTE`, or with --format json the notes as
// the array "notes" after "text" in the error object.
struct ExplainedFailure {
    io::Stage stage = io::Stage::input;
    std::string text;
    std::vector<std::string> notes;

    friend bool operator==(const ExplainedFailure&, const ExplainedFailure&) = default;
};

// The JSON document of an explained failure: {"error": {"stage": ..., "text": ..., "notes": [...]}}.
struct ExplainedErrorReport {
    ExplainedFailure error;

    friend bool operator==(const ExplainedErrorReport&, const ExplainedErrorReport&) = default;
};

// A check whose report did not pass: printed as the failure of stage `check` whose text is the
// report's text form; with --format json its error object also carries the report's fields.
struct CheckFailure {
    codegen::sim::CheckReport report;

    friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// The JSON document of a failed check: {"error": {"stage": "check", "text": ..., "outputs": [...],
// "divergence": ..., "fault": ..., "passed": false}}, the report's fields after the failure's.
struct CheckFailureFields {
    io::Stage stage = io::Stage::check;
    std::string text;
    std::vector<codegen::sim::OutputCheck> outputs;
    std::optional<codegen::sim::Divergence> divergence;
    std::optional<codegen::sim::SimFault> fault;
    bool passed = false;

    friend bool operator==(const CheckFailureFields&, const CheckFailureFields&) = default;
};

struct CheckErrorReport {
    CheckFailureFields error;

    friend bool operator==(const CheckErrorReport&, const CheckErrorReport&) = default;
};

// Why a command did not produce its result: its input or a stage failed, or the call was wrong.
using Problem = std::variant<io::Failure, ExplainedFailure, UsageMistake, CheckFailure>;

struct HelpRequest {
    friend bool operator==(const HelpRequest&, const HelpRequest&) = default;
};

struct VersionRequest {
    friend bool operator==(const VersionRequest&, const VersionRequest&) = default;
};

using CommandLine = std::variant<Invocation, HelpRequest, VersionRequest, UsageMistake>;

// Parses the arguments after the program name. Options may come before or after the file, in
// either `--opt value` or `--opt=value` form; `--` ends the options. Each option may be given
// once. A help or version request wins over any mistake elsewhere on the line.
CommandLine parse_command_line(std::span<const std::string_view> arguments);

// The full help text, listing the commands.
std::string help_text();

}  // namespace vekc

CODEGEN_DESCRIBE_RECORD(vekc::ExplainedFailure, stage, text, notes)
CODEGEN_DESCRIBE_RECORD(vekc::ExplainedErrorReport, error)
CODEGEN_DESCRIBE_RECORD(vekc::CheckFailure, report)
CODEGEN_DESCRIBE_RECORD(vekc::CheckFailureFields, stage, text, outputs, divergence, fault, passed)
CODEGEN_DESCRIBE_RECORD(vekc::CheckErrorReport, error)
