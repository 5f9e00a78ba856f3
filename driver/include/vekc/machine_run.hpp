// vekc run DIR: a directory that `compile` wrote, run on the whole machine.
#pragma once

#include <expected>
#include <string>

#include "vek_emulator/machine.hpp"
#include "vekc/commands.hpp"

namespace vekc {

// The machine image of the directory: manifest.json, host.json and every tile's code, rows and
// data; a missing or malformed file is an `input` failure naming it.
std::expected<vek_emulator::MachineImage, io::Failure> load_compiled_directory(const std::string& directory);

// Runs the directory on the inputs of --inputs (a tensor file) or random ones from --seed, and
// prints the outputs as a tensor file; a fault of the machine is a `run` failure.
std::expected<CommandOutput, Problem> run_directory_command(const Invocation& invocation);

}  // namespace vekc
