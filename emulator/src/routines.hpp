// The routines at the symbol map's addresses: the runtime's, and kernels read from their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codegen/place/kernel_symbols.hpp"

namespace vek_emulator::detail {

enum class RoutineKind : std::uint8_t { Complete, Barrier, HostRun, RepeatCall, SampleCycle, Copy, CopyElement, Kernel, Unknown };

struct MachineRoutine {
    std::string name;
    RoutineKind kind = RoutineKind::Unknown;
    // A kernel's name read back with the scheme placement writes it with.
    std::optional<codegen::place::KernelSymbol> kernel;
};

// The routine a symbol names; a name that is neither a runtime routine's nor a kernel's is
// Unknown, and a call of it is a fault.
MachineRoutine routine_of(const std::string& name);

}  // namespace vek_emulator::detail
