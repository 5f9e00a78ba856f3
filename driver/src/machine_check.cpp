// vekc check --machine: placement, the whole machine and the bit-for-bit comparison.
#include "vekc/work_budget.hpp"
#include "vekc/machine_check.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "codegen/place/placement.hpp"
#include "codegen/sim/simulator.hpp"
#include "vek_emulator/machine.hpp"

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;

namespace {

// Runs a compiled low program on the emulated machine and checks its outputs against the
// simulator's, bit for bit. run_on_machine places the program, builds a machine image and sets the
// step limit from the invocation's budget. check_on_machine orders the host tensors by the
// program's input list, runs the machine and simulates the same program. It stops at the first
// element whose bits differ, naming that element's position and the tile that delivered it.
// check_output prints the plain check report unless a machine run was requested.
std::string number_text(double value) {
    char text[40];
    // %.17g prints enough significant digits that two different doubles never print alike.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Turns a flat row-major element number into an index per axis, peeling off the last axis first;
// an extent of 0 is treated as 1 to avoid dividing by zero. For shape [2, 3], element 4 gives 4 %
// 3 = 1 for the last axis, then 1 % 2 = 1, so "[1, 1]".
std::string position_text(const codegen::graph::TensorShape& shape, std::size_t element) {
    std::vector<std::uint64_t> position(shape.rank());
    for (std::size_t axis = shape.rank(); axis > 0; --axis) {
        const std::uint64_t extent = std::max<std::uint64_t>(shape.dimensions[axis - 1], 1);
        position[axis - 1] = element % extent;
        element /= extent;
    }
    std::string text = "[";
    for (std::size_t i = 0; i < position.size(); ++i) text += (i ? ", " : "") + std::to_string(position[i]);
    return text + "]";
}

}  // namespace

std::expected<MachineFigures, Failure> run_on_machine(const Invocation& invocation, const codegen::low::LowProgram& program,
                                                      const codegen::sim::TensorMap& inputs) {
    auto placement = codegen::place::place(program, invocation.machine);
    if (!placement) return std::unexpected(library_failure(Stage::place, placement.error()));
    auto image = vek_emulator::machine_image(program, *placement);
    if (!image) return std::unexpected(Failure{Stage::place, std::move(image.error())});
    vek_emulator::MachineOptions options;
    options.step_limit = step_budget(invocation);
    return check_on_machine(*image, program, inputs, options);
}

std::expected<MachineFigures, Failure> check_on_machine(const vek_emulator::MachineImage& image,
                                                        const codegen::low::LowProgram& program,
                                                        const codegen::sim::TensorMap& inputs,
                                                        const vek_emulator::MachineOptions& options) {
    std::vector<codegen::sim::HostTensor> ordered;
    for (const codegen::low::LowInput& input : program.inputs) {
        const auto found = inputs.find(input.name);
        // Every input the program declares must have a tensor in the map; extra tensors in the map
        // are ignored.
        if (found == inputs.end()) return std::unexpected(Failure{Stage::check, "no tensor for input \"" + input.name + "\""});
        ordered.push_back(found->second);
    }
    auto run = vek_emulator::run_machine(image, ordered, options);
    if (!run) return std::unexpected(Failure{Stage::run, "the machine: " + vek_emulator::to_string(run.error())});
    auto simulated = codegen::sim::simulate(program, inputs);
    if (!simulated) return std::unexpected(library_failure(Stage::check, simulated.error()));
    for (std::size_t o = 0; o < run->outputs.size(); ++o) {
        const std::vector<double>& machine = run->outputs[o].data;
        const std::vector<double>& expected = simulated->outputs[o].data;
        for (std::size_t e = 0; e < machine.size() && e < expected.size(); ++e) {
            // Comparing raw bits means 0.0 and -0.0 count as different, and a NaN matches only a
            // NaN with the same bit pattern.
            if (std::bit_cast<std::uint64_t>(machine[e]) == std::bit_cast<std::uint64_t>(expected[e])) continue;
            return std::unexpected(Failure{
                Stage::check, "the machine's output " + std::to_string(o) + " differs from the simulator's at element " +
                                  std::to_string(e) + " " + position_text(run->outputs[o].shape, e) + ", handed to the host by tile " +
                                  std::to_string(run->output_tiles[o][e]) + ": " + number_text(machine[e]) +
                                  " where the simulator has " + number_text(expected[e])});
        }
    }
    MachineFigures figures;
    figures.tiles = image.tiles.size();
    figures.words = run->words;
    figures.exchanges = run->exchanges;
    // figures.cycles is the largest entry of run->cycles.
    for (const std::uint64_t cycles : run->cycles) figures.cycles = std::max(figures.cycles, cycles);
    figures.identical = true;
    return figures;
}

std::expected<CommandOutput, Problem> check_output(const Invocation& invocation, const codegen::low::LowProgram& program,
                                                   const codegen::sim::TensorMap& inputs, codegen::sim::CheckReport report) {
    if (!invocation.machine_run) return printed(std::move(report), invocation.format);
    auto figures = run_on_machine(invocation, program, inputs);
    if (!figures) return std::unexpected(std::move(figures.error()));
    return printed(MachineCheckReport{std::move(report), *figures}, invocation.format);
}

}  // namespace vekc
