// How a run of the driver fails: the stage that refused, its text, and the usage mistakes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace vekc {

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

// A mistake in how vekc was called (exit status 2), as opposed to a failure of its input.
struct UsageMistake {
    std::string message;

    friend bool operator==(const UsageMistake&, const UsageMistake&) = default;
};

using Problem = std::variant<Failure, UsageMistake>;

// A library error refused at `stage`, with the error's text form.
template <class Error>
Failure library_failure(Stage stage, const Error& error) {
    return Failure{stage, codegen::text::to_string(error)};
}

}  // namespace vekc

CODEGEN_DESCRIBE_ENUM(vekc::Stage, input, graph, plan, tiles, emit, run, check)
CODEGEN_DESCRIBE_RECORD(vekc::Failure, stage, text)
CODEGEN_DESCRIBE_RECORD(vekc::ErrorReport, error)
