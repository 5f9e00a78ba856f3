// What a run of the emulator reports: the routine calls and other visible events, or its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"

namespace vek_emulator {

// What stands at a routine address: a runtime routine (one of the names of the calling
// convention's runtime routines), any other symbol of the map (a kernel), or an exchange row of
// the program.
enum class RoutineKind : std::uint8_t {
    Runtime = 0,
    Kernel = 1,
    ExchangeRow = 2,
};

// One entry into a routine.
struct RoutineCall {
    // The symbol name; an exchange row is named by its place in the program, "exchange_rows[0]".
    std::string routine;
    RoutineKind kind = RoutineKind::Kernel;
    // The routine's address and the address of the word that entered it.
    std::uint32_t address = 0;
    std::uint32_t call_site = 0;
    // The register the call wrote the return address to; None when the completion routine is
    // reached by a branch.
    std::optional<std::uint8_t> return_register;
    // Registers 2 upward, as many as the routine's calling convention passes.
    std::vector<std::uint32_t> arguments;

    friend bool operator==(const RoutineCall&, const RoutineCall&) = default;
};

struct TraceEventCases {
    struct Call {
        RoutineCall call;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // A write of `value` to special register `special` by the word at `address`.
    struct PutSpecial {
        std::uint32_t address = 0;
        std::uint8_t special = 0;
        std::uint32_t value = 0;
        friend bool operator==(const PutSpecial&, const PutSpecial&) = default;
    };
    // The fixed word 0x41800003, executed at `address`.
    struct RawWord {
        std::uint32_t address = 0;
        std::uint32_t word = 0;
        friend bool operator==(const RawWord&, const RawWord&) = default;
    };
    using Variant = std::variant<Call, PutSpecial, RawWord>;
};

// One visible effect of the program, in execution order.
struct TraceEvent : codegen::support::Union<TraceEventCases> {
    using Union::Union;
};

// A run that reached the completion routine: its events, the last being the completion call,
// and the number of instruction words executed.
struct Trace {
    std::vector<TraceEvent> events;
    std::uint64_t steps = 0;

    friend bool operator==(const Trace&, const Trace&) = default;
};

struct EmulatorErrorCases {
    // The program and routines cannot be loaded together; the message says why.
    struct Setup {
        std::string message;
        friend bool operator==(const Setup&, const Setup&) = default;
    };
    // The word at `address` is no instruction the emulator knows.
    struct UndecodableWord {
        std::uint32_t address = 0;
        std::uint32_t word = 0;
        friend bool operator==(const UndecodableWord&, const UndecodableWord&) = default;
    };
    // The word (or routine) at `address` continued at `target`, which is neither a word of the
    // code nor a routine.
    struct JumpOutsideCode {
        std::uint32_t address = 0;
        std::uint32_t target = 0;
        friend bool operator==(const JumpOutsideCode&, const JumpOutsideCode&) = default;
    };
    // The last word of the code, at `address`, was executed and did not branch.
    struct RanPastEnd {
        std::uint32_t address = 0;
        friend bool operator==(const RanPastEnd&, const RanPastEnd&) = default;
    };
    // The word at `address` branched into a routine other than the completion routine, which
    // has no return address to go back to.
    struct UncalledRoutine {
        std::uint32_t address = 0;
        std::string routine;
        friend bool operator==(const UncalledRoutine&, const UncalledRoutine&) = default;
    };
    // A load or store at `address` with an effective address `target` that is not word aligned.
    struct UnalignedAccess {
        std::uint32_t address = 0;
        std::uint32_t target = 0;
        friend bool operator==(const UnalignedAccess&, const UnalignedAccess&) = default;
    };
    // A load at `address` of a word at `target` that nothing has written.
    struct UnwrittenLoad {
        std::uint32_t address = 0;
        std::uint32_t target = 0;
        friend bool operator==(const UnwrittenLoad&, const UnwrittenLoad&) = default;
    };
    // A store at `address` into the loaded code or an exchange row, at `target`.
    struct StoreIntoCode {
        std::uint32_t address = 0;
        std::uint32_t target = 0;
        friend bool operator==(const StoreIntoCode&, const StoreIntoCode&) = default;
    };
    // The run executed `steps` words without reaching the completion routine.
    struct StepLimit {
        std::uint64_t steps = 0;
        friend bool operator==(const StepLimit&, const StepLimit&) = default;
    };
    using Variant = std::variant<Setup, UndecodableWord, JumpOutsideCode, RanPastEnd, UncalledRoutine,
                                 UnalignedAccess, UnwrittenLoad, StoreIntoCode, StepLimit>;
};

// Why a run did not reach the completion routine.
struct EmulatorError : codegen::support::Union<EmulatorErrorCases> {
    using Union::Union;
};

// The calls of a trace, without the other events.
std::vector<RoutineCall> calls(const Trace& trace);

// A trace for people: one line per event, addresses and values in hexadecimal, e.g.
//   0x00052004  call exchange_rows[0] @0x00060000 -> r10
//   0x00052018  call gemm(0x00070000, 0x00071000, 0x00072000, 0x00000040) @0x00051000 -> r10
// and a last line with the number of words executed.
std::string listing(const Trace& trace);

CODEGEN_TEXT_FORMS()

}  // namespace vek_emulator

CODEGEN_DESCRIBE_ENUM(vek_emulator::RoutineKind, Runtime, Kernel, ExchangeRow)
CODEGEN_DESCRIBE_RECORD(vek_emulator::RoutineCall, routine, kind, address, call_site, return_register, arguments)
CODEGEN_DESCRIBE_NEWTYPE(vek_emulator::TraceEvent::Call, call)
CODEGEN_DESCRIBE_RECORD(vek_emulator::TraceEvent::PutSpecial, address, special, value)
CODEGEN_DESCRIBE_RECORD(vek_emulator::TraceEvent::RawWord, address, word)
CODEGEN_DESCRIBE_UNION(vek_emulator::TraceEvent)
CODEGEN_DESCRIBE_RECORD(vek_emulator::Trace, events, steps)
CODEGEN_DESCRIBE_NEWTYPE(vek_emulator::EmulatorError::Setup, message)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::UndecodableWord, address, word)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::JumpOutsideCode, address, target)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::RanPastEnd, address)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::UncalledRoutine, address, routine)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::UnalignedAccess, address, target)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::UnwrittenLoad, address, target)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::StoreIntoCode, address, target)
CODEGEN_DESCRIBE_RECORD(vek_emulator::EmulatorError::StepLimit, steps)
CODEGEN_DESCRIBE_UNION(vek_emulator::EmulatorError)
