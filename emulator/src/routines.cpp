// The routines at the symbol map's addresses.
#include "routines.hpp"

#include "codegen/emit/calling_convention.hpp"

namespace vek_emulator::detail {

// Runtime names are matched exactly, one after another. Any other name is read as a kernel symbol,
// and a name that does not read as one becomes Unknown with no kernel.
MachineRoutine routine_of(const std::string& name) {
    if (name == codegen::complete_symbol) return {name, RoutineKind::Complete, {}};
    if (name == codegen::worker_barrier_symbol) return {name, RoutineKind::Barrier, {}};
    if (name == codegen::host_run_symbol) return {name, RoutineKind::HostRun, {}};
    if (name == codegen::repeat_call_symbol) return {name, RoutineKind::RepeatCall, {}};
    if (name == codegen::sample_cycle_symbol) return {name, RoutineKind::SampleCycle, {}};
    if (name == codegen::copy_symbol) return {name, RoutineKind::Copy, {}};
    if (name == codegen::copy_element_symbol) return {name, RoutineKind::CopyElement, {}};
    auto kernel = codegen::place::read_kernel_symbol(name);
    return {name, kernel ? RoutineKind::Kernel : RoutineKind::Unknown, std::move(kernel)};
}

}  // namespace vek_emulator::detail
