// The commands of vekc, each a thin step over the shared reading and printing, and the whole run.
#pragma once

#include <expected>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vekc/command_line.hpp"
#include "vekc/failure.hpp"
#include "vekc/json_form.hpp"

namespace vekc {

// What a successful command produces: the printed result and, for commands that make bytes,
// the bytes that -o writes.
struct CommandOutput {
    std::string printed;
    std::optional<std::string> bytes;
};

struct Command {
    std::string_view name;
    // "G" for a graph file, "T" for a placed tile program file.
    std::string_view operand;
    std::string_view summary;
    // Whether the command makes bytes and so accepts -o.
    bool writes_bytes;
    std::expected<CommandOutput, Problem> (*run)(const Invocation& invocation, std::string_view source);
};

// Every command, in the order the help lists them.
std::span<const Command> commands();
const Command* find_command(std::string_view name);

// A value in the requested printed form, ending with a newline.
template <class T>
std::string render(const T& value, OutputFormat format) {
    std::string out = format == OutputFormat::Json ? to_json(value) : codegen::text::to_string(value);
    out.push_back('\n');
    return out;
}

// A whole run of vekc: its exit status and everything it prints. Nothing is printed in part: a
// failing run prints only its error, and -o is written only when the command succeeded.
struct Outcome {
    int status = 0;
    std::string standard_output;
    std::string standard_error;
};

Outcome run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input);

}  // namespace vekc
