// vekc run DIR: a directory that `compile` wrote, run on the whole machine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "vek_emulator/machine.hpp"
#include "vekc/command_output.hpp"

namespace vekc {

// Reads the file `name` of a compiled directory: exactly `bytes` bytes when given (a file of
// another size is refused), else a JSON file of at most the JSON limit.
using DirectoryFileReader =
    std::function<std::expected<std::string, io::Failure>(const std::string& name, std::optional<std::uint64_t> bytes)>;

// The machine image of a compiled directory read through `read`; `directory` names it in
// messages. The manifest is checked against what the run uses before any other file is read:
// its machine must be valid, every tile's code address, row and table starts and stack address
// the machine's, every shard inside the data region, and its file list exactly the files compile
// writes (every tile's code, rows and tables at the sizes the tile records, then host.json).
// Each file is then read at the size listed and must have the listed SHA-256; every host phase
// must match the run table it names in the tile's tables. Every fault is one `input` failure
// naming the file and the place.
std::expected<vek_emulator::MachineImage, io::Failure> read_compiled_directory(const std::string& directory,
                                                                             const DirectoryFileReader& read);

// The same for a directory on disk, whose files must be regular files (a directory, device or
// FIFO in their place is refused before anything is read).
std::expected<vek_emulator::MachineImage, io::Failure> load_compiled_directory(const std::string& directory);

// Runs the directory on the inputs of --inputs (a tensor file) or random ones from --seed, and
// prints the outputs as a tensor file; a fault of the machine is a `run` failure.
std::expected<CommandOutput, Problem> run_directory_command(const Invocation& invocation);

}  // namespace vekc
