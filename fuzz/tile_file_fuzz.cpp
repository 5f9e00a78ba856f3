// Fuzz target: placed tile program files through emission and the emulator.
#include <cstddef>
#include <cstdint>

#include "codegen/io/tile_file.hpp"
#include "oracle.hpp"
#include "vek_emulator/emulator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = fuzz::document(data, size);
    if (!parsed) return 0;
    auto file = codegen::io::read_tile_file(*parsed);
    if (!file) return 0;
    // Unlike placement's emission, an emission refusal here is no finding: a tile file read from
    // any bytes may ask for what cannot be emitted.
    auto generated = codegen::io::emit_tile_file(*file);
    if (!generated) return 0;
    vek_emulator::RunOptions options;
    // The emulator runs code at the address the file's own options emitted it for.
    options.code_address = file->options.code_address;
    options.kernel_registers = vek_emulator::kernel_registers(file->program);
    options.step_limit = 100'000;
    (void)vek_emulator::run(*generated, file->symbols, options);
    return 0;
}
