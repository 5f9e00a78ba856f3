// The whole machine: every tile's compiled code run together on real tile memories.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/emit/tile_program.hpp"
#include "codegen/graph/types.hpp"
#include "codegen/low/program.hpp"
#include "codegen/mid/precision.hpp"
#include "codegen/place/machine.hpp"
#include "codegen/place/manifest.hpp"
#include "codegen/place/placement.hpp"
#include "codegen/sim/tensor.hpp"

// A machine emulator runs what compilation writes for every tile (code, exchange rows, tables)
// on one byte array per tile of the machine's memory, in bulk-synchronous steps: each tile runs
// its words until it calls an exchange row or the completion routine; when every tile has
// arrived, the exchange moves the bytes the rows' transfer tables describe. Host phases move the
// inputs in and the outputs out as the tiles reach them. Kernel and runtime routines are the
// emulator's own, found at the symbol map's addresses; kernels compute with the simulator's
// arithmetic, so the numbers agree with the simulator's to the bit. emulator/README.md
// describes the machine in full.
namespace vek_emulator {

/// What one tile's loader writes: its code at the code address, its rows at the start of the row
/// region and its tables at the start of the data region.
struct MachineTile {
    std::uint16_t tile = 0;
    std::vector<std::uint8_t> code;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> data;
};

/// A program input or output as the host sees it.
struct HostTensorType {
    std::string name;
    codegen::graph::TensorShape shape;
    codegen::mid::Precision precision;
};

/// The program's inputs and outputs as the host sees them, in program order: what `vekc compile`
/// writes as host.json beside the manifest.
struct MachineHost {
    std::vector<HostTensorType> inputs;
    std::vector<HostTensorType> outputs;
};

/// The host's view of a lowered program; outputs are named "output N".
MachineHost machine_host(const codegen::low::LowProgram& program);

/// A shard with an address: what the host converts its elements with, and what faults name.
struct PlacedShard {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::uint64_t bytes = 0;
    std::uint32_t shard = 0;
    codegen::mid::Precision precision;
    std::string value;  // "input x", "value 12"
};

/// Everything a machine run needs besides the inputs.
struct MachineImage {
    codegen::place::MachineDescription machine;
    codegen::SymbolMap symbols;
    std::vector<MachineTile> tiles;
    std::vector<HostTensorType> inputs;
    std::vector<HostTensorType> outputs;
    std::vector<PlacedShard> shards;
};

/// The image of what `vekc compile` wrote, read back: the manifest's machine, routines and shards,
/// the host's view and every tile's code, rows and tables.
MachineImage machine_image(const codegen::place::Manifest& manifest, MachineHost host,
                           std::vector<MachineTile> tiles);

/// The image of a placed program: every tile's code emitted as compilation writes it, its rows
/// and its tables. A failure of emission or of the tables is returned as its text.
std::expected<MachineImage, std::string> machine_image(const codegen::low::LowProgram& program,
                                                       const codegen::place::Placement& placement);

struct MachineOptions {
    /// The most steps the whole run may take, all tiles together, counted before each piece of
    /// work is done: one per instruction word executed, one per byte a routine, a host phase or an
    /// exchange moves, and one per element a kernel computes (per multiplication for a GEMM step),
    /// as the cycles of MachineRun count them. A loop that does not end, or a kernel of more work
    /// than the budget, stops here with a fault instead of running for hours.
    std::uint64_t step_limit = 10'000'000'000;
};

/// What a run computed: the outputs in output order, with the tile that handed each element to
/// the host, and the run's figures.
struct MachineRun {
    std::vector<codegen::sim::HostTensor> outputs;
    std::vector<std::vector<std::uint16_t>> output_tiles;
    /// Instruction words executed, all tiles together.
    std::uint64_t words = 0;
    /// Exchanges made (every tile meeting at a row counts once).
    std::uint64_t exchanges = 0;
    /// Per tile, cycles of the emulator's cost model: one per instruction word, one per byte a
    /// runtime routine or the exchange moves, and one per multiplication or element a kernel
    /// computes.
    std::vector<std::uint64_t> cycles;
};

/// Why a run stopped: the tile, the address of the word that was running (the call site of the
/// routine, row or host phase) and what went wrong.
struct MachineFault {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::string message;

    friend bool operator==(const MachineFault&, const MachineFault&) = default;
};

/// "tile T at 0xADDRESS: message".
std::string to_string(const MachineFault& fault);

/// Runs every tile from its first code word until all have reached the completion routine.
/// `inputs` are the program's inputs in input order. Every departure from the conventions the
/// compiled code must keep is a fault, never a crash.
std::expected<MachineRun, MachineFault> run_machine(const MachineImage& image,
                                                    const std::vector<codegen::sim::HostTensor>& inputs,
                                                    const MachineOptions& options = {});

}  // namespace vek_emulator

CODEGEN_DESCRIBE_RECORD(vek_emulator::HostTensorType, name, shape, precision)
CODEGEN_DESCRIBE_RECORD(vek_emulator::MachineHost, inputs, outputs)
