// Runs generated tile code: its words are executed and every routine it calls is recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "codegen/emit/tile_program.hpp"
#include "vek_emulator/trace.hpp"

// The emulator executes the instruction words that emission produces and stands in for every
// routine the code calls: the runtime routines and kernels of the symbol map and the program's
// exchange rows. A routine records its call and returns through the register the call wrote;
// the run ends at the completion routine. emulator/README.md defines the machine in full.
namespace vek_emulator {

struct RunOptions {
    // Where the code is loaded: the code address the program was emitted for.
    std::uint32_t code_address = 0;
    // The initial value of register 11, below which generated code keeps its loop counter.
    std::uint32_t stack_address = 0x80000;
    // The most instruction words a run may execute.
    std::uint64_t step_limit = 10'000'000;
    // After every routine returns, registers 0 to 10 and 12 to 14 hold clobber_value(r), so
    // that code relying on them across a call goes wrong visibly. Off, routines change nothing.
    bool clobber_registers = true;
    // How many registers, from register 2 upward, a kernel's call records (at most 14). A
    // kernel not named here records 8: the output and the most inputs and arguments a compute
    // step may pass. kernel_registers(program) gives the exact counts of a tile program.
    std::map<std::string, std::uint8_t> kernel_registers;

    friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

// The value a clobbered register holds after a routine returns.
constexpr std::uint32_t clobber_value(std::uint8_t register_number) noexcept {
    return 0xDEAD0000U | register_number;
}

// Loads the program's code at options.code_address and its exchange rows at their addresses,
// then executes from the first word until the completion routine is entered (by a call or a
// branch). Deterministic: the same arguments always give the same trace or error.
std::expected<Trace, EmulatorError> run(const codegen::GeneratedProgram& program, const codegen::SymbolMap& symbols,
                                        const RunOptions& options);

// For every kernel symbol of the program's compute steps, the registers its calls load: the
// output, the inputs and the arguments (the largest count where steps of one symbol differ).
std::map<std::string, std::uint8_t> kernel_registers(const codegen::TileProgram& program);

}  // namespace vek_emulator

CODEGEN_DESCRIBE_RECORD(vek_emulator::RunOptions, code_address, stack_address, step_limit, clobber_registers,
                        kernel_registers)
