// The commands of vekc, each a thin step over the shared reading and printing, and the whole run.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "codegen/io/json_form.hpp"
#include "vekc/command_line.hpp"

namespace vekc {

namespace io = codegen::io;

// Where printed output goes: a block buffer handed to a stream when full, so that a printed
// program of gigabytes is written as it is formed instead of being held whole in memory.
class OutputSink {
public:
    explicit OutputSink(std::ostream& stream) : stream_(stream) {}
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;
    ~OutputSink() { flush(); }

    void append(const char* data, std::size_t size);
    // Called for most characters of a printed program, so kept to one test on the fast path.
    [[gnu::always_inline]] void push_back(char c) {
        if (used_ == sizeof buffer_) [[unlikely]] flush();
        buffer_[used_++] = c;
    }
    void flush();

private:
    std::ostream& stream_;
    std::size_t used_ = 0;
    char buffer_[std::size_t{1} << 16];
};

// A value in the requested printed form, followed by a newline.
template <class T>
void render(OutputSink& out, const T& value, OutputFormat format) {
    if (format == OutputFormat::Json) {
        io::write_json(out, value);
    } else {
        codegen::text::write_value(out, value);
    }
    out.push_back('\n');
}

// What a successful command produces: how to print its result, which is called only once the
// command has succeeded, and, for commands that make bytes, the bytes that -o writes.
struct CommandOutput {
    std::move_only_function<void(OutputSink&)> print;
    std::optional<std::string> bytes;
    // The exit status once it is printed: 1 for a result that reports what did not work out (a
    // memory plan in which a tile does not fit), as a failed check exits 1.
    int status = 0;
};

// A command's result value, to be printed in `format`.
template <class T>
CommandOutput printed(T value, OutputFormat format, std::optional<std::string> bytes = std::nullopt) {
    return CommandOutput{[value = std::move(value), format](OutputSink& out) { render(out, value, format); },
                         std::move(bytes)};
}

// Text made for people, printed as it stands in either format.
inline CommandOutput text_output(std::string text) {
    return CommandOutput{[text = std::move(text)](OutputSink& out) { out.append(text.data(), text.size()); },
                         std::nullopt};
}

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
