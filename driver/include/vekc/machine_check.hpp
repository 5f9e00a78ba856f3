// vekc check --machine: the compiled program run on the whole machine, its outputs compared with
// the simulator's bit for bit.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/low/program.hpp"
#include "codegen/sim/check.hpp"
#include "codegen/sim/tensor.hpp"
#include "vek_emulator/machine.hpp"
#include "vekc/command_output.hpp"

namespace vekc {

// What the machine did: its tiles, the instruction words all of them executed, the exchanges
// they made and the most cycles one tile took; `identical` holds when every output matched the
// simulator's bit for bit (a check that prints this has).
struct MachineFigures {
    std::uint64_t tiles = 0;
    std::uint64_t words = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t cycles = 0;
    bool identical = false;

    friend bool operator==(const MachineFigures&, const MachineFigures&) = default;
};

// What `check --machine` prints: the check of the simulated program, then the machine's figures.
struct MachineCheckReport {
    codegen::sim::CheckReport check;
    MachineFigures machine;

    friend bool operator==(const MachineCheckReport&, const MachineCheckReport&) = default;
};

// Places `program` on the invocation's machine, runs every tile's compiled code on `inputs` and
// compares every output with the simulator's: a placement failure is a `place` failure, a fault
// of the machine a `run` failure naming the tile and the word, and an output that differs a
// `check` failure naming the output, the first element that differs and the tile that handed it.
std::expected<MachineFigures, io::Failure> run_on_machine(const Invocation& invocation,
                                                          const codegen::low::LowProgram& program,
                                                          const codegen::sim::TensorMap& inputs);

// As run_on_machine, for a machine image already made from `program` (possibly changed since).
std::expected<MachineFigures, io::Failure> check_on_machine(const vek_emulator::MachineImage& image,
                                                            const codegen::low::LowProgram& program,
                                                            const codegen::sim::TensorMap& inputs,
                                                            const vek_emulator::MachineOptions& options = {});

// The check's output: the report alone, or with --machine the report and the machine's figures
// once the machine has matched the simulator.
std::expected<CommandOutput, Problem> check_output(const Invocation& invocation, const codegen::low::LowProgram& program,
                                                   const codegen::sim::TensorMap& inputs, codegen::sim::CheckReport report);

}  // namespace vekc

CODEGEN_DESCRIBE_RECORD(vekc::MachineFigures, tiles, words, exchanges, cycles, identical)
CODEGEN_DESCRIBE_RECORD(vekc::MachineCheckReport, check, machine)
