// The machine description: its regions, builders and the check of its sizes.
#include "codegen/place/machine.hpp"

namespace codegen::place {

namespace {

// Lower-case hexadecimal without leading zeros; the do-while always emits at least one digit, so 0
// gives 0x0 and 4096 gives 0x1000.
std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

}  // namespace

// The rvalue overload sets the field and moves the description out; the const& overload copies the
// description and applies the rvalue overload to the copy, leaving the original unchanged.
#define CODEGEN_MACHINE_BUILDER_(field)                                                                  \
    MachineDescription MachineDescription::with_##field(std::uint32_t bytes) && {                       \
        field = bytes;                                                                                   \
        return std::move(*this);                                                                         \
    }                                                                                                    \
    MachineDescription MachineDescription::with_##field(std::uint32_t bytes) const& {                   \
        return MachineDescription(*this).with_##field(bytes);                                            \
    }
CODEGEN_MACHINE_BUILDER_(tile_memory)
CODEGEN_MACHINE_BUILDER_(routine_bytes)
CODEGEN_MACHINE_BUILDER_(code_bytes)
CODEGEN_MACHINE_BUILDER_(row_bytes)
CODEGEN_MACHINE_BUILDER_(stack_bytes)
CODEGEN_MACHINE_BUILDER_(alignment)
#undef CODEGEN_MACHINE_BUILDER_

MemoryRegion MachineDescription::routines() const noexcept { return {0, routine_bytes}; }

// Regions are laid out upward: routines from 0, then code, then rows, with the stack at the top of
// tile memory.
MemoryRegion MachineDescription::code() const noexcept { return {routine_bytes, code_bytes}; }

// The start is summed in 64 bits and then narrowed; check() keeps this end within call_reach.
MemoryRegion MachineDescription::rows() const noexcept {
    return {static_cast<std::uint32_t>(std::uint64_t{routine_bytes} + code_bytes), row_bytes};
}

// Data is whatever lies between the rows and the stack. If they meet or overlap, an empty region
// is returned at the rows' end, clamped to 32 bits.
MemoryRegion MachineDescription::data() const noexcept {
    const std::uint64_t start = std::uint64_t{routine_bytes} + code_bytes + row_bytes;
    const std::uint64_t end = std::uint64_t{tile_memory} - std::min(stack_bytes, tile_memory);
    if (start >= end) return {static_cast<std::uint32_t>(std::min<std::uint64_t>(start, UINT32_MAX)), 0};
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)};
}

// The stack is clamped to the tile memory size, so its start cannot wrap below zero.
MemoryRegion MachineDescription::stack() const noexcept {
    const std::uint32_t bytes = std::min(stack_bytes, tile_memory);
    return {tile_memory - bytes, bytes};
}

// Checks run in order, and the first problem found is returned as a message.
std::expected<void, std::string> MachineDescription::check() const {
    // x & (x - 1) is zero only for powers of two; 12 & 11 = 8, so 12 is rejected.
    if (alignment < 4 || (alignment & (alignment - 1)) != 0) {
        return std::unexpected("alignment " + std::to_string(alignment) + " is not a power of two of at least 4");
    }
    const std::pair<const char*, std::uint32_t> sizes[] = {{"tile memory", tile_memory},
                                                           {"routine region", routine_bytes},
                                                           {"code region", code_bytes},
                                                           {"row region", row_bytes},
                                                           {"stack", stack_bytes}};
    for (const auto& [name, bytes] : sizes) {
        if (bytes % 4 != 0) return std::unexpected(std::string(name) + " of " + std::to_string(bytes) + " bytes is not whole words");
    }
    if (code_bytes < 64) return std::unexpected("a code region of " + std::to_string(code_bytes) + " bytes holds no program");
    // Summed in 64 bits: regions of nearly 4 GiB must not wrap around to a small end.
    const std::uint64_t rows_end = std::uint64_t{routine_bytes} + code_bytes + row_bytes;
    if (rows_end > call_reach) {
        return std::unexpected("routines, code and rows end at " + hex(rows_end) +
                               ", beyond the reach of calls (" + hex(call_reach) + ")");
    }
    const std::uint64_t used = rows_end + stack_bytes;
    // The comparison uses >=, so an empty data region is an error.
    if (used >= tile_memory) {
        return std::unexpected("routines, code, rows and stack take " + hex(used) + " bytes of a " + hex(tile_memory) +
                               "-byte tile memory, leaving no data region");
    }
    return {};
}

}  // namespace codegen::place
