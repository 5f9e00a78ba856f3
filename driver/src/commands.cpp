// The command table of vekc and the run that ties reading, the command and printing together.
#include "vekc/commands.hpp"

#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <sstream>

#include "codegen/io/model_file.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/summary.hpp"
#include "codegen/io/tile_file.hpp"
#include "codegen/io/views.hpp"
#include "codegen/place/machine.hpp"
#include "vek_emulator/emulator.hpp"
#include "vekc/check.hpp"
#include "vekc/compile.hpp"
#include "vekc/machine_run.hpp"
#include "vekc/output_files.hpp"
#include "vekc/pipeline.hpp"
#include "vekc/report.hpp"

#ifndef VEKC_VERSION
#define VEKC_VERSION "unknown"
#endif

namespace vekc {

using io::Failure;
using io::Stage;

namespace {

bool keep_until_exit = false;

// `run` on a directory runs what `compile` wrote there on the whole machine.
bool runs_directory(const Invocation& invocation) {
    // The error_code overload makes a missing or unreadable path count as not a directory instead
    // of throwing, so such a path falls through to being read as a tile file.
    std::error_code not_a_directory;
    return invocation.command == "run" && std::filesystem::is_directory(invocation.file, not_a_directory);
}

// Each step's error passes through unchanged, so the first failing step decides the reported
// problem.
std::expected<CommandOutput, Problem> graph_command(const Invocation& invocation, std::string_view source) {
    auto file = load_graph(invocation, source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto built = build(*file);
    if (!built) return std::unexpected(std::move(built.error()));
    return printed(std::move(built->graph), invocation.format);
}

std::expected<CommandOutput, Problem> plan_command(const Invocation& invocation, std::string_view source) {
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    return printed(std::move(planned->planned), invocation.format);
}

std::expected<CommandOutput, Problem> tiles_command(const Invocation& invocation, std::string_view source) {
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto program = lower_planned_graph(*planned, invocation.max_memory, invocation.exchange);
    if (!program) return std::unexpected(std::move(program.error()));
    // With the flag set, the lowered program is moved onto the heap and stays reachable from
    // `kept`. The printer captures only that pointer and a copy of the format, so rendering
    // happens later, in run_vekc's print step, without copying the program.
    if (keep_until_exit) {
        // Never freed, and reachable from a pointer that is never destroyed until the process ends.
        static const codegen::low::LowProgram* kept = nullptr;
        const auto* held = kept = new codegen::low::LowProgram(std::move(*program));
        if (invocation.summary) return printed(io::summarize(*held, planned->planned), invocation.format);
        const OutputFormat format = invocation.format;
        // The bytes are nullopt, so `-o` has nothing to write for this command.
        return CommandOutput{[held, format](OutputSink& out) { render(out, *held, format); }, std::nullopt};
    }
    // With --summary, only the counts that summarize draws from the program and the planned graph
    // are printed, not the program itself.
    if (invocation.summary) return printed(io::summarize(*program, planned->planned), invocation.format);
    return printed(std::move(*program), invocation.format);
}

std::expected<CommandOutput, Problem> explain_command(const Invocation& invocation, std::string_view source) {
    auto decisions = explain_graph_file(invocation, source);
    if (!decisions) return std::unexpected(std::move(decisions.error()));
    // JSON prints the decision structure itself; any other format prints the prose of
    // explanation_text.
    if (invocation.format == OutputFormat::Json) return printed(std::move(*decisions), invocation.format);
    return text_output(io::explanation_text(*decisions));
}

std::expected<CommandOutput, Problem> dot_command(const Invocation& invocation, std::string_view source) {
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    // The format option is not consulted here: the output is always the Graphviz text.
    return text_output(io::mid_graph_dot(planned->planned));
}

// The tile file in `source`; running out of memory while reading it is an `input` failure.
std::expected<io::TileFile, Failure> load_tile_file(std::string_view source) {
    return within_memory(Stage::input, [&] { return io::load_tile_file(source); });
}

// What calls cannot reach in a tile file whose emission failed with the encoder's "call operand":
// every routine the symbols place and every exchange row at or past the reach of calls, or not
// on a word, named with its address.
std::vector<std::string> unreachable_notes(const io::TileFile& file) {
    std::vector<std::string> notes;
    // An address counts only if it is word-aligned and strictly below call_reach. For example,
    // 0x1002 fails on alignment, and an aligned address equal to call_reach fails on the bound.
    const auto reachable = [](std::uint32_t address) {
        return address % 4 == 0 && address < codegen::place::call_reach;
    };
    // "0x%08X" gives at most 10 characters plus the terminator, so 16 bytes always holds a 32-bit
    // value, zero-padded with uppercase digits.
    const auto hex = [](std::uint32_t address) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", address);
        return std::string(text);
    };
    for (const auto& [name, address] : file.symbols) {
        if (!reachable(address)) notes.push_back("routine " + name + " lies at " + hex(address));
    }
    // The lambda is held in a std::function so that it can call itself through the by-reference
    // capture. Repeat blocks nest, so rows are collected depth-first. Step kinds other than
    // Exchange and Repeat add nothing.
    const std::function<void(const std::vector<codegen::TileStep>&)> rows = [&](const auto& steps) {
        for (const codegen::TileStep& step : steps) {
            if (const auto* exchange = step.get_if<codegen::TileStep::Exchange>()) {
                if (!reachable(exchange->step.address)) notes.push_back("an exchange row lies at " + hex(exchange->step.address));
            } else if (const auto* repeat = step.get_if<codegen::TileStep::Repeat>()) {
                rows(repeat->step.steps);
            }
        }
    };
    rows(file.program.steps);
    // The closing hint is added only after at least one real note. This keeps an empty vector
    // meaning that nothing unreachable was found, which emit_command relies on.
    if (!notes.empty()) {
        notes.push_back("calls reach word-aligned addresses below " + hex(codegen::place::call_reach) +
                        ": place every routine and row there");
    }
    return notes;
}

std::expected<CommandOutput, Problem> emit_command(const Invocation& invocation, std::string_view source) {
    auto file = load_tile_file(source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto generated = io::emit_tile_file(*file);
    if (!generated) {
        // The encoder's message names neither the routine nor the row; the notes do.
        if (generated.error().text == "Exchange(Schedule(\"call operand\"))") {
            // If no symbol or row is out of reach, the plain failure is returned instead, with no
            // hint.
            if (auto notes = unreachable_notes(*file); !notes.empty()) {
                return std::unexpected(
                    ExplainedFailure{generated.error().stage, generated.error().text, std::move(notes)});
            }
        }
        return std::unexpected(std::move(generated.error()));
    }
    // The emitted bytes are copied into a string so that run_vekc can write them to `-o` while the
    // structured result is still printed.
    std::string bytes(generated->bytes.begin(), generated->bytes.end());
    return printed(std::move(*generated), invocation.format, std::move(bytes));
}

std::expected<CommandOutput, Problem> run_command(const Invocation& invocation, std::string_view source) {
    // Directories are checked first. run_vekc never reads a source for them and passes an empty
    // string.
    if (runs_directory(invocation)) return run_directory_command(invocation);
    // These options only mean something for a compiled directory. With a tile file they are a
    // usage mistake, which exits with status 2.
    if (invocation.inputs || invocation.seed || invocation.max_steps) {
        return std::unexpected(
            UsageMistake{"options --inputs, --seed and --max-steps of command run need a compiled directory"});
    }
    auto file = load_tile_file(source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto trace = run_tile_file(*file);
    if (!trace) return std::unexpected(std::move(trace.error()));
    if (invocation.format == OutputFormat::Json) return printed(std::move(*trace), invocation.format);
    return text_output(vek_emulator::listing(*trace));
}

// Each row gives the name, the input letter, the description, two flags, the stage and the
// handler. run_vekc passes that stage to within_memory and out_of_memory, so it names the stage an
// out-of-memory failure is reported under. The row order is the order commands() returns, and the
// array size must match the number of rows.
constexpr std::array<Command, 11> command_table = {{
    {"graph", "G", "the compute graph built from the graph file", false, false, Stage::graph, &graph_command},
    {"plan", "G", "the mid-level graph of format planning with ToyCostModel", false, false, Stage::plan,
     &plan_command},
    {"explain", "G", "every operator's usable plans and costs, the chosen one marked", false, false, Stage::plan,
     &explain_command},
    {"dot", "G", "the mid-level graph as a Graphviz digraph", false, false, Stage::plan, &dot_command},
    {"tiles", "G", "the low-level program of tile lowering (--summary: its counts)", false, true, Stage::tiles,
     &tiles_command},
    {"check", "G", "the lowered program simulated and its numbers checked", false, false, Stage::check,
     &check_command},
    {"compile", "G", "every tile's code, rows and data for the machine, into -o DIR", true, false, Stage::place,
     &compile_command},
    {"memory", "G", "every tile's memory plan on the machine, with its largest shards", false, false, Stage::place,
     &memory_command},
    {"report", "G", "one HTML page of the plan, the tiles and the largest tile's memory", true, false,
     Stage::place, &report_command},
    {"emit", "T", "the generated program of the placed tile program", true, false, Stage::emit, &emit_command},
    {"run", "T", "the call trace of the emitted program run in the emulator", false, false, Stage::run,
     &run_command},
}};

void print_usage_mistake(std::ostream& standard_error, const UsageMistake& mistake) {
    // Usage mistakes always go to standard error, even when JSON is requested.
    standard_error << "vekc: " << mistake.message << "\nTry 'vekc --help' for more information.\n";
}

// Prints a failure and its notes; a failure without notes prints exactly as one of io::Failure.
int print_failure(std::ostream& standard_output, std::ostream& standard_error, const ExplainedFailure& failure,
                  OutputFormat format) {
    // In JSON, the error object goes to standard output. Without notes it renders as a plain
    // ErrorReport, so the output is identical to that of an io::Failure.
    if (format == OutputFormat::Json) {
        OutputSink out(standard_output);
        if (failure.notes.empty()) {
            render(out, io::ErrorReport{Failure{failure.stage, failure.text}}, OutputFormat::Json);
        } else {
            render(out, ExplainedErrorReport{failure}, OutputFormat::Json);
        }
    } else {
        // The stage name is looked up by the enum's value in Describe<Stage>::names. The result is
        // one "error: <stage>: <text>" line followed by one "note:" line per note.
        standard_error << "error: " << codegen::text::Describe<Stage>::names[static_cast<std::size_t>(failure.stage)]
                       << ": " << failure.text << "\n";
        for (const std::string& note : failure.notes) standard_error << "note: " << note << "\n";
    }
    // Every failure print returns exit status 1, which run_vekc passes on.
    return 1;
}

int print_failure(std::ostream& standard_output, std::ostream& standard_error, const Failure& failure,
                  OutputFormat format) {
    return print_failure(standard_output, standard_error, ExplainedFailure{failure.stage, failure.text, {}}, format);
}

// A check that did not pass prints as the failure with the report's text; its JSON error object
// also carries the report's fields, so that a tool reads them without parsing the text.
int print_failure(std::ostream& standard_output, std::ostream& standard_error, const CheckFailure& failure,
                  OutputFormat format) {
    // library_failure turns the report into the failure's text. Outside JSON this is all that is
    // printed.
    Failure printed = io::library_failure(Stage::check, failure.report);
    if (format != OutputFormat::Json) return print_failure(standard_output, standard_error, printed, format);
    const codegen::sim::CheckReport& report = failure.report;
    OutputSink out(standard_output);
    render(out,
           CheckErrorReport{CheckFailureFields{printed.stage, std::move(printed.text), report.outputs,
                                               report.divergence, report.fault, report.passed}},
           OutputFormat::Json);
    return 1;
}

}  // namespace

// This must be called before run_vekc for it to affect tiles_command.
void keep_programs_until_exit() { keep_until_exit = true; }

std::span<const Command> commands() { return command_table; }

// The search is linear and returns the first row whose name matches, or nullptr when none does.
const Command* find_command(std::string_view name) {
    for (const Command& command : command_table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

void OutputSink::append(const char* data, std::size_t size) {
    // Comparing size against the free space, rather than adding size to used_, cannot overflow.
    // Buffered bytes are flushed first, so anything larger than the whole buffer is written
    // directly without breaking the output order.
    if (size > sizeof buffer_ - used_) {
        flush();
        if (size > sizeof buffer_) {
            stream_.write(data, static_cast<std::streamsize>(size));
            return;
        }
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
}

void OutputSink::flush() {
    // used_ is reset even if the write fails. Stream errors are left for run_vekc, which checks
    // the stream after its final flush.
    if (used_ > 0) stream_.write(buffer_, static_cast<std::streamsize>(used_));
    used_ = 0;
}

int run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input, std::ostream& standard_output,
             std::ostream& standard_error) {
    // Exit statuses: 0 for help and version, 2 for usage mistakes, 1 for failures, and otherwise
    // the command's own status.
    const CommandLine line = parse_command_line(arguments);
    if (std::holds_alternative<HelpRequest>(line)) {
        standard_output << help_text();
        return 0;
    }
    if (std::holds_alternative<VersionRequest>(line)) {
        // Adjacent string literals join with VEKC_VERSION, which falls back to "unknown" when the
        // build does not define it.
        standard_output << "vekc " VEKC_VERSION "\n";
        return 0;
    }
    if (const auto* mistake = std::get_if<UsageMistake>(&line)) {
        print_usage_mistake(standard_error, *mistake);
        return 2;
    }
    const auto& invocation = std::get<Invocation>(line);

    const Command* command = find_command(invocation.command);
    // A model may be as large as its message format allows.
    const io::JsonLimits limits{io::is_model_file(invocation.file) ? std::size_t{INT_MAX} : io::JsonLimits{}.max_bytes};
    // A directory run reads nothing, and the empty source is never used. Every other command reads
    // the file, or standard input, within the byte limit chosen above.
    auto source = runs_directory(invocation)
                      ? std::expected<std::string, Failure>(std::string())
                      : within_memory(Stage::input, [&] { return io::read_source(invocation.file, standard_input, limits); });
    if (!source) return print_failure(standard_output, standard_error, source.error(), invocation.format);
    // The command's stage decides which stage an out-of-memory failure during the command is
    // reported under.
    auto output = within_memory(command->stage, [&] { return command->run(invocation, *source); });
    if (!output) {
        if (const auto* mistake = std::get_if<UsageMistake>(&output.error())) {
            print_usage_mistake(standard_error, *mistake);
            return 2;
        }
        if (const auto* explained = std::get_if<ExplainedFailure>(&output.error())) {
            return print_failure(standard_output, standard_error, *explained, invocation.format);
        }
        if (const auto* check = std::get_if<CheckFailure>(&output.error())) {
            return print_failure(standard_output, standard_error, *check, invocation.format);
        }
        return print_failure(standard_output, standard_error, std::get<Failure>(output.error()), invocation.format);
    }
    // The bytes are written only when both `-o` and bytes are present. This happens before
    // anything is printed, so a failed write prints only the output failure.
    if (invocation.output && output->bytes) {
        if (auto written = replace_file(*invocation.output, *output->bytes); !written) {
            return print_failure(standard_output, standard_error, Failure{Stage::output, written.error()},
                                 invocation.format);
        }
    }
    // Printing runs outside within_memory, so an allocation failure while rendering is caught here
    // and reported under the command's stage.
    try {
        OutputSink out(standard_output);
        output->print(out);
    } catch (const std::bad_alloc&) {
        return print_failure(standard_output, standard_error, out_of_memory(command->stage), invocation.format);
    }
    // Flushing and then testing the stream catches a write error from any point of the printing,
    // and turns it into status 1.
    standard_output.flush();
    if (!standard_output) {
        standard_error << "error: cannot write to standard output\n";
        return 1;
    }
    // This is the command's own status; for example, memory_command sets 1 when a tile does not
    // fit.
    return output->status;
}

Outcome run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input) {
    // Both streams are captured as strings, so callers get the full output and the status without
    // real standard streams.
    std::ostringstream standard_output;
    std::ostringstream standard_error;
    const int status = run_vekc(arguments, standard_input, standard_output, standard_error);
    return Outcome{status, std::move(standard_output).str(), std::move(standard_error).str()};
}

}  // namespace vekc
