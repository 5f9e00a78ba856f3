// The command table of vekc and the run that ties reading, the command and printing together.
#include "vekc/commands.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vekc/pipeline.hpp"
#include "vekc/source.hpp"

#ifndef VEKC_VERSION
#define VEKC_VERSION "unknown"
#endif

namespace vekc {

namespace {

std::expected<CommandOutput, Problem> graph_command(const Invocation& invocation, std::string_view source) {
    auto file = load_graph_file(source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto built = build(*file);
    if (!built) return std::unexpected(std::move(built.error()));
    return CommandOutput{render(built->graph, invocation.format), std::nullopt};
}

std::expected<CommandOutput, Problem> plan_command(const Invocation& invocation, std::string_view source) {
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    return CommandOutput{render(planned->planned, invocation.format), std::nullopt};
}

std::expected<CommandOutput, Problem> tiles_command(const Invocation& invocation, std::string_view source) {
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto program = lower_planned_graph(*planned);
    if (!program) return std::unexpected(std::move(program.error()));
    return CommandOutput{render(*program, invocation.format), std::nullopt};
}

std::expected<CommandOutput, Problem> emit_command(const Invocation& invocation, std::string_view source) {
    auto file = load_tile_file(source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto generated = emit_tile_file(*file);
    if (!generated) return std::unexpected(std::move(generated.error()));
    return CommandOutput{render(*generated, invocation.format),
                         std::string(generated->bytes.begin(), generated->bytes.end())};
}

constexpr std::array<Command, 4> command_table = {{
    {"graph", "G", "print the compute graph built from the graph file", false, &graph_command},
    {"plan", "G", "print the mid-level graph of format planning with ToyCostModel", false, &plan_command},
    {"tiles", "G", "print the low-level program of tile lowering", false, &tiles_command},
    {"emit", "T", "print the generated program of the placed tile program; -o also writes its bytes", true,
     &emit_command},
}};

// Writes `bytes` to `path` whole; a file that could not be written completely is removed.
std::expected<void, std::string> write_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return std::unexpected("cannot write \"" + path + "\": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return {};
    std::remove(path.c_str());
    return std::unexpected("cannot write \"" + path + "\": " + std::strerror(written ? errno : write_error));
}

std::string usage_message(const UsageMistake& mistake) {
    return "vekc: " + mistake.message + "\nTry 'vekc --help' for more information.\n";
}

Outcome failed(const Failure& failure, OutputFormat format) {
    if (format == OutputFormat::Json) return Outcome{1, render(ErrorReport{failure}, OutputFormat::Json), ""};
    const auto stage = codegen::text::Describe<Stage>::names[static_cast<std::size_t>(failure.stage)];
    return Outcome{1, "", "error: " + std::string(stage) + ": " + failure.text + "\n"};
}

}  // namespace

std::span<const Command> commands() { return command_table; }

const Command* find_command(std::string_view name) {
    for (const Command& command : command_table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

Outcome run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input) {
    const CommandLine line = parse_command_line(arguments);
    if (std::holds_alternative<HelpRequest>(line)) return Outcome{0, help_text(), ""};
    if (std::holds_alternative<VersionRequest>(line)) return Outcome{0, "vekc " VEKC_VERSION "\n", ""};
    if (const auto* mistake = std::get_if<UsageMistake>(&line)) return Outcome{2, "", usage_message(*mistake)};
    const auto& invocation = std::get<Invocation>(line);

    const Command* command = find_command(invocation.command);
    auto source = read_source(invocation.file, standard_input);
    if (!source) return failed(source.error(), invocation.format);
    auto output = command->run(invocation, *source);
    if (!output) {
        if (const auto* mistake = std::get_if<UsageMistake>(&output.error())) {
            return Outcome{2, "", usage_message(*mistake)};
        }
        return failed(std::get<Failure>(output.error()), invocation.format);
    }
    if (invocation.output && output->bytes) {
        if (auto written = write_file(*invocation.output, *output->bytes); !written) {
            return failed(Failure{Stage::emit, written.error()}, invocation.format);
        }
    }
    return Outcome{0, std::move(output->printed), ""};
}

}  // namespace vekc
