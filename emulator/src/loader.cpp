// Loading a generated program and naming every routine address.
#include "loader.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "hex.hpp"

namespace vek_emulator::detail {
namespace {

using codegen::SymbolMap;

// Registers beyond 15 do not exist: a kernel records at most registers 2 to 15.
constexpr std::uint8_t max_recorded = codegen::tile_registers::count - codegen::tile_registers::first_argument;
// The output and the most inputs and arguments a compute step may pass.
constexpr std::uint8_t default_kernel_registers = 1 + codegen::max_kernel_operands;

std::unexpected<EmulatorError> setup(std::string message) {
    return std::unexpected(EmulatorError(EmulatorError::Setup{std::move(message)}));
}

// Runtime routine names take their fixed argument count, and only the completion symbol ends the
// run. Any other name is a kernel whose recorded register count comes from the options, or else
// the default. Either count is capped at registers 2 to 15.
Routine routine_for(const std::string& name, const RunOptions& options) {
    for (const auto& [runtime_name, arguments] : codegen::runtime_routines) {
        if (name == runtime_name) {
            return Routine{name, RoutineKind::Runtime, arguments, runtime_name == codegen::complete_symbol};
        }
    }
    const auto given = options.kernel_registers.find(name);
    const std::uint8_t count = given == options.kernel_registers.end() ? default_kernel_registers : given->second;
    return Routine{name, RoutineKind::Kernel, std::min(count, max_recorded), false};
}

std::string row_name(std::size_t index) { return "exchange_rows[" + std::to_string(index) + "]"; }

}  // namespace

std::expected<Image, EmulatorError> load(const codegen::GeneratedProgram& program, const SymbolMap& symbols,
                                         const RunOptions& options) {
    Image image;
    image.base = options.code_address;
    if (image.base % 4 != 0) return setup("code address " + hex(image.base) + " is not word aligned");
    if (program.bytes.size() % 4 != 0) {
        return setup("code of " + std::to_string(program.bytes.size()) + " bytes is not a whole number of words");
    }
    if (program.bytes.empty()) return setup("there is no code to run");
    // The end is computed in 64 bits and may equal 2^32 exactly. For example, base 0xFFFFFF00 with
    // 256 bytes is accepted, while one more word is refused.
    image.end = std::uint64_t{image.base} + program.bytes.size();
    if (image.end > std::uint64_t{1} << 32) {
        return setup("code of " + std::to_string(program.bytes.size() / 4) + " words at " + hex(image.base) +
                     " runs past the end of the address space");
    }
    image.code = program.words();

    // A routine must lie outside the code and must not share an address with another routine.
    for (const auto& [name, address] : symbols) {
        if (image.in_code(address)) return setup("routine " + name + " at " + hex(address) + " lies inside the code");
        const auto [at, inserted] = image.routines.emplace(address, routine_for(name, options));
        if (!inserted) return setup("routines " + at->second.name + " and " + name + " share address " + hex(address));
    }

    for (std::size_t i = 0; i < program.exchange_rows.size(); ++i) {
        const codegen::PlacedExchangeRow& row = program.exchange_rows[i];
        const std::string name = row_name(i);
        const std::string place = name + " at " + hex(row.address);
        if (row.address % 4 != 0) return setup(place + " is not word aligned");
        // The row's last byte must fall within the 32-bit address space.
        if (std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()} > std::uint64_t{1} << 32) {
            return setup(place + " runs past the end of the address space");
        }
        if (image.in_code(row.address)) return setup(place + " lies inside the code");
        // An address already taken is allowed only if an earlier exchange row holds it, and only
        // if this row has the same words.
        if (const auto taken = image.routines.find(row.address); taken != image.routines.end()) {
            if (taken->second.kind != RoutineKind::ExchangeRow) {
                return setup(place + " shares its address with routine " + taken->second.name);
            }
            // The same row called from several steps is placed once.
            const auto first = std::find_if(program.exchange_rows.begin(), program.exchange_rows.begin() + i,
                                            [&](const auto& other) { return other.address == row.address; });
            if (first->words != row.words) return setup(place + " differs from " + taken->second.name);
            continue;
        }
        for (std::size_t w = 0; w < row.words.size(); ++w) {
            const std::uint32_t address = row.address + static_cast<std::uint32_t>(4 * w);
            // Each row word must lie outside the code and at an address no earlier row word holds.
            if (image.in_code(address) || !image.rows.emplace(address, row.words[w]).second) {
                return setup(place + " overlaps the code or another row");
            }
        }
        // Registered with no arguments so that a call to this address is recognised as an exchange
        // row.
        image.routines.emplace(row.address, Routine{name, RoutineKind::ExchangeRow, 0, false});
    }
    return image;
}

}  // namespace vek_emulator::detail
