// What a command produces and how it is printed: the output sink, the printed forms of a result
// and the result of a successful command. Every command's header needs these and nothing of the
// command table.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "codegen/io/json_form.hpp"
#include "codegen/support/text.hpp"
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

}  // namespace vekc
