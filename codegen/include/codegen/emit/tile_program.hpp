/// @file
/// Placed tile programs, host programs, emission options and results, and runtime symbol lookup.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/emit/error.hpp"

// A placed tile program is the caller's placement of one tile's work: every buffer, exchange row
// and routine is already at its final address. Emission reads these records and returns a
// GeneratedProgram; nothing here is produced by the lowering stages.
namespace codegen {

/// Optional cycle samples around one step; each address is handed to the sampling routine.
struct StepProfile {
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;

    friend bool operator==(const StepProfile&, const StepProfile&) = default;
};

/// One call of a kernel routine. The output address goes in register 2, the input addresses in
/// registers 3 upward and the arguments in the registers after them.
struct ComputeStep {
    std::string symbol;
    std::uint32_t output_address = 0;
    std::vector<std::uint32_t> input_addresses;
    std::vector<std::uint32_t> arguments;
    StepProfile profile;

    friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

/// The first row word of an exchange row in which the tile takes no active part.
inline constexpr std::uint32_t inactive_row_word = 0x40C00000;
/// The number of words of every exchange row.
inline constexpr std::size_t exchange_row_words = 9;

/// One exchange row: a 9-word routine that the loader places at `address` (word aligned) and that
/// the tile calls. A row whose first word is inactive_row_word needs no worker barrier.
struct ExchangeStep {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> row;
    StepProfile profile;

    friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

struct TileStep;

/// A counted loop: `steps` run `count` times, as a loop in the code whatever the count, over a
/// counter slot of its own below register 11 (the invocation loop's convention, one slot further
/// down for each loop it is nested in). While the steps run, the slot at register 11 holds the
/// passes still to run, the current one included: `count` in the first pass, 1 in the last.
/// A count of 0 emits nothing. Loops nest at most max_repeat_depth deep.
struct RepeatStep {
    std::uint32_t count = 1;
    std::vector<TileStep> steps;

    friend bool operator==(const RepeatStep&, const RepeatStep&) = default;
};

/// The deepest nesting of repeat steps that emission accepts.
inline constexpr std::size_t max_repeat_depth = 64;

struct TileStepCases {
    struct Exchange {
        ExchangeStep step;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    struct Compute {
        ComputeStep step;
        friend bool operator==(const Compute&, const Compute&) = default;
    };
    struct Repeat {
        RepeatStep step;
        friend bool operator==(const Repeat&, const Repeat&) = default;
    };
    using Variant = std::variant<Exchange, Compute, Repeat>;
};

/// One step of a tile program.
struct TileStep : support::Union<TileStepCases> {
    using Union::Union;
    TileStep(ExchangeStep step) : Union(Exchange{std::move(step)}) {}  // NOLINT(google-explicit-constructor)
    TileStep(ComputeStep step) : Union(Compute{std::move(step)}) {}    // NOLINT(google-explicit-constructor)
    TileStep(RepeatStep step) : Union(Repeat{std::move(step)}) {}      // NOLINT(google-explicit-constructor)
};

/// The placed program of one tile; `tile` is used only in messages.
struct TileProgram {
    std::uint16_t tile = 0;
    std::vector<TileStep> steps;

    friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

/// One phase of data exchange with the host. An active phase is run by the host runner, which
/// needs the run table of the group's first phase; an inactive one by the repeat routine.
struct HostPhase {
    std::uint32_t address = 0;
    bool active = false;
    std::optional<std::uint32_t> run_table;

    friend bool operator==(const HostPhase&, const HostPhase&) = default;
};

/// Host phases run once before the first invocation, at the start and at the end of every one.
struct HostProgram {
    std::vector<HostPhase> initialize;
    std::vector<HostPhase> inputs;
    std::vector<HostPhase> outputs;

    friend bool operator==(const HostProgram&, const HostProgram&) = default;
};

struct CodegenOptions {
    /// Byte address at which the generated code is loaded.
    std::uint32_t code_address = 0;
    /// How many times the steps run; 0 is refused.
    std::uint32_t invocations = 1;
    /// A cycle sample at the start of every invocation, after the input phases.
    std::optional<std::uint32_t> initial_profile_address;
    /// A cycle sample at the end of every invocation, before the output phases.
    std::optional<std::uint32_t> final_profile_address;

    friend bool operator==(const CodegenOptions&, const CodegenOptions&) = default;
};

/// A copy of an exchange step's row with its address; the loader places it, apart from the code.
struct PlacedExchangeRow {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> words;

    friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

/// The result of emission: the code as bytes, each word least significant byte first (word k
/// belongs at code_address + 4 * k), and one placed row per exchange step, in step order.
struct GeneratedProgram {
    std::vector<std::uint8_t> bytes;
    std::vector<PlacedExchangeRow> exchange_rows;

    /// The code as words; trailing bytes that do not make a whole word are left out.
    std::vector<std::uint32_t> words() const;

    friend bool operator==(const GeneratedProgram&, const GeneratedProgram&) = default;
};

/// Routine and kernel symbol names to code byte addresses. Emission only looks names up; the map
/// needs to hold a runtime name only when the program calls that routine.
using SymbolMap = std::map<std::string, std::uint32_t>;

// The runtime routines' names and the registers generated code leaves alone are in
// calling_convention.hpp.

/// The address of `name`, or Invalid("missing runtime symbol NAME").
std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name);

}  // namespace codegen

// A placed tile program file may leave out a step's profile, its fields, a host phase's run
// table and any option: they keep these records' defaults.
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::StepProfile, (before, after), before, after)
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::ComputeStep, (profile), symbol, output_address, input_addresses,
                                      arguments, profile)
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::ExchangeStep, (profile), address, row, profile)
CODEGEN_DESCRIBE_NEWTYPE(codegen::TileStep::Exchange, step)
CODEGEN_DESCRIBE_NEWTYPE(codegen::TileStep::Compute, step)
CODEGEN_DESCRIBE_RECORD(codegen::RepeatStep, count, steps)
CODEGEN_DESCRIBE_NEWTYPE(codegen::TileStep::Repeat, step)
CODEGEN_DESCRIBE_UNION(codegen::TileStep)
CODEGEN_DESCRIBE_RECORD(codegen::TileProgram, tile, steps)
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::HostPhase, (run_table), address, active, run_table)
CODEGEN_DESCRIBE_RECORD(codegen::HostProgram, initialize, inputs, outputs)
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::CodegenOptions,
                                      (code_address, invocations, initial_profile_address, final_profile_address),
                                      code_address, invocations, initial_profile_address, final_profile_address)
CODEGEN_DESCRIBE_RECORD(codegen::PlacedExchangeRow, address, words)
CODEGEN_DESCRIBE_RECORD(codegen::GeneratedProgram, bytes, exchange_rows)
