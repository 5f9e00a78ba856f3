// How reading a file, or a stage applied to what it holds, fails: the stage that refused and its text.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

// Where a failure comes from: the input file itself, or the library stage that refused it.
// The names are the ones printed, hence lower case.
enum class Stage : std::uint8_t {
    input,
    graph,
    plan,
    tiles,
    emit,
    // The emulator running emitted code.
    run,
    // A simulated program whose numbers are wrong, or that cannot run as written.
    check,
    // A model file that was read but cannot be expressed as a compute graph.
    import,
    // Placement of a lowered program on a machine.
    place,
    // Writing what a command made: an -o file or directory that cannot be written.
    output,
};

// A failed run: printed as `error: STAGE: TEXT`, or as the JSON object {"error": Failure}.
struct Failure {
    Stage stage = Stage::input;
    std::string text;

    friend bool operator==(const Failure&, const Failure&) = default;
};

// The JSON document of a failed run.
struct ErrorReport {
    Failure error;

    friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

// A library error refused at `stage`, with the error's text form.
template <class Error>
Failure library_failure(Stage stage, const Error& error) {
    return Failure{stage, codegen::text::to_string(error)};
}

}  // namespace codegen::io

CODEGEN_DESCRIBE_ENUM(codegen::io::Stage, input, graph, plan, tiles, emit, run, check, import, place, output)
CODEGEN_DESCRIBE_RECORD(codegen::io::Failure, stage, text)
CODEGEN_DESCRIBE_RECORD(codegen::io::ErrorReport, error)
