// Placed tile programs and symbol maps shared by the emission and emulator tests.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/emit.hpp"

namespace codegen::testing {

inline constexpr std::uint32_t barrier_address = 0x50000;
inline constexpr std::uint32_t complete_address = 0x50004;
inline constexpr std::uint32_t host_run_address = 0x50008;
inline constexpr std::uint32_t repeat_call_address = 0x5000C;
inline constexpr std::uint32_t sample_cycle_address = 0x50010;
inline constexpr std::uint32_t gemm_address = 0x51000;
inline constexpr std::uint32_t code_address = 0x52000;
inline constexpr std::uint32_t row_address = 0x60000;

// A 9-word exchange row whose first word makes it inactive or active.
inline std::vector<std::uint32_t> exchange_row(bool active) {
    return {active ? 0x4A000001U : inactive_row_word, 1, 2, 3, 4, 5, 6, 7, 8};
}

inline ComputeStep gemm_step() { return ComputeStep{"gemm", 0x70000, {0x71000, 0x72000}, {64}, {}}; }

// Tile 7: an exchange at row_address, then "gemm" with inputs 0x71000 and 0x72000, argument 64
// and output 0x70000.
inline TileProgram tile_seven(bool active_row = false) {
    return TileProgram{7, {ExchangeStep{row_address, exchange_row(active_row), {}}, gemm_step()}};
}

// Only what tile_seven needs with an inactive row and no host phases or samples.
inline SymbolMap minimal_symbols() {
    return {{std::string(complete_symbol), complete_address}, {"gemm", gemm_address}};
}

// Every runtime routine and the gemm kernel.
inline SymbolMap all_symbols() {
    return {{std::string(worker_barrier_symbol), barrier_address},
            {std::string(complete_symbol), complete_address},
            {std::string(host_run_symbol), host_run_address},
            {std::string(repeat_call_symbol), repeat_call_address},
            {std::string(sample_cycle_symbol), sample_cycle_address},
            {"gemm", gemm_address}};
}

inline CodegenOptions options_at(std::uint32_t invocations, std::uint32_t address = code_address) {
    CodegenOptions options;
    options.code_address = address;
    options.invocations = invocations;
    return options;
}

}  // namespace codegen::testing
