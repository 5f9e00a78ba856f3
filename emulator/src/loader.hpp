// Loading a generated program: its code, its exchange rows and the routines it may call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek_emulator/emulator.hpp"

namespace vek_emulator::detail {

struct Routine {
    std::string name;
    RoutineKind kind = RoutineKind::Kernel;
    std::uint8_t arguments = 0;  // registers recorded from register 2 upward
    bool completes = false;      // the completion routine ends the run
};

// The machine's memory before the first word runs.
struct Image {
    std::uint32_t base = 0;
    std::uint64_t end = 0;  // one past the last code byte; may be 2^32
    std::vector<std::uint32_t> code;
    std::map<std::uint32_t, std::uint32_t> rows;  // words of the placed exchange rows
    std::map<std::uint32_t, Routine> routines;

    bool in_code(std::uint64_t address) const noexcept { return address >= base && address < end; }
};

// Refuses, as EmulatorError::Setup, what cannot be loaded unambiguously: unaligned or empty code,
// code past the end of the address space, a routine inside the code, two routines at one address,
// rows that overlap the code or each other.
std::expected<Image, EmulatorError> load(const codegen::GeneratedProgram& program, const codegen::SymbolMap& symbols,
                                         const RunOptions& options);

}  // namespace vek_emulator::detail
