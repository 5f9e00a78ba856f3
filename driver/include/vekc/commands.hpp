// The command table of vekc and the whole run; what a command produces is in command_output.hpp.
#pragma once

#include <expected>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "vekc/command_line.hpp"
#include "vekc/command_output.hpp"

namespace vekc {

struct Command {
    std::string_view name;
    // "G" for a graph file, "T" for a placed tile program file.
    std::string_view operand;
    std::string_view summary;
    // Whether the command makes bytes and so accepts -o.
    bool writes_bytes;
    // Whether the command takes --summary.
    bool summarizes;
    // The stage of the result it prints: the stage of an allocation failure that no earlier
    // stage of the command claims.
    io::Stage stage;
    std::expected<CommandOutput, Problem> (*run)(const Invocation& invocation, std::string_view source);
};

// Every command, in the order the help lists them.
std::span<const Command> commands();
const Command* find_command(std::string_view name);

// Makes every later run leave its lowered program to the end of the process instead of freeing
// it: a program of millions of records takes a noticeable part of a run to free, one record at
// a time, and the operating system takes the whole process back at once. For the vekc program
// only, which exits after one run; callers that run many commands in one process never call it.
void keep_programs_until_exit();

// A whole run of vekc; returns its exit status. Nothing is printed in part: a failing run prints
// only its error, and -o is written only when the command succeeded.
int run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input, std::ostream& standard_output,
             std::ostream& standard_error);

// The same run with everything it prints collected, for callers that examine it.
struct Outcome {
    int status = 0;
    std::string standard_output;
    std::string standard_error;
};
Outcome run_vekc(std::span<const std::string_view> arguments, std::istream& standard_input);

}  // namespace vekc
