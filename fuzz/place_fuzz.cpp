// Fuzz target: graph files lowered at small tile counts and placed, on the default machine and
// on one whose tiles are small; every placement must pass the verifier, give every tile's tables
// and run in the emulator; every refusal must be one the machine explains.
#include <cstddef>
#include <cstdint>

#include "codegen/io/graph_file.hpp"
#include "codegen/emit.hpp"
#include "codegen/place.hpp"
#include "oracle.hpp"
#include "vek_emulator/emulator.hpp"

namespace {

// Each stage's result feeds the next: placement, its verifier, the manifest and its verifier, each
// tile's data, then emission and emulation of every placed tile; any unexpected failure aborts
// through fuzz::finding.
void place_and_check(const codegen::low::LowProgram& program, const codegen::place::MachineDescription& machine) {
    using codegen::place::PlacementError;
    auto placement = codegen::place::place(program, machine);
    if (!placement) {
        const PlacementError& error = placement.error();
        // Only two refusals count as explained: running out of a tile's memory or of a region. Any
        // other refusal of a program that lowered and verified is a finding.
        if (!error.is<PlacementError::TileMemoryExceeded>() && !error.is<PlacementError::RegionExceeded>()) {
            fuzz::finding("placement refused a lowered program", codegen::place::to_string(error));
        }
        return;
    }
    if (auto verified = codegen::place::verify_placement(program, *placement); !verified) {
        fuzz::finding("placement", verified.error().message);
    }
    const auto manifest = codegen::place::make_manifest(program, *placement);
    if (auto verified = codegen::place::verify_manifest(program, *placement, manifest); !verified) {
        fuzz::finding("manifest", verified.error().message);
    }
    // The callback discards each tile's data, so only whether building the tables fails is
    // checked.
    if (auto data = codegen::place::for_each_tile_data(program, *placement, [](const auto&) {}); !data) {
        fuzz::finding("tile data", codegen::place::to_string(data.error()));
    }
    codegen::CodegenOptions options;
    // Emission and the emulator must agree on where code sits, so the machine's code address is
    // given to both.
    options.code_address = machine.code_address();
    for (const codegen::place::PlacedTile& tile : placement->tiles) {
        auto generated = codegen::emit(tile.program, placement->symbols, tile.host, options);
        if (!generated) fuzz::finding("emission of a placed tile", codegen::to_string(generated.error()));
        vek_emulator::RunOptions run;
        run.code_address = options.code_address;
        run.stack_address = machine.stack_address();
        run.kernel_registers = vek_emulator::kernel_registers(tile.program);
        // The step limit ends tile programs that loop or run long; running into it is accepted
        // below, any other emulator error is a finding.
        run.step_limit = 200'000;
        auto trace = vek_emulator::run(*generated, placement->symbols, run);
        if (!trace && !trace.error().is<vek_emulator::EmulatorError::StepLimit>()) {
            fuzz::finding("emulated placed tile", vek_emulator::to_string(trace.error()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lowered = fuzz::lower_graph_file(data, size);
    if (!lowered) return 0;
    place_and_check(lowered->program, codegen::place::MachineDescription());
    // The same lowered program is placed again with a smaller tile memory, so that the memory
    // refusals and placements near the limit are reached too.
    place_and_check(lowered->program, codegen::place::MachineDescription().with_tile_memory(0x64000 + 0x400 + 0x4000));
    return 0;
}
