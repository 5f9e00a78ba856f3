// Tile program emission: the invocation loop around the step calls, host phases and samples.
#include "codegen/emit/tile_emission.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/emit/host_phases.hpp"
#include "codegen/emit/validate.hpp"
#include "vek_exchange/encode.hpp"
#include "codegen/support/try.hpp"

namespace codegen {
namespace {

using Appended = std::expected<void, CodegenError>;

// Registers of the calling convention, by their roles here.
constexpr std::uint8_t counter_register = tile_registers::scratch;
constexpr std::uint8_t barrier_return_register = tile_registers::barrier_return;
constexpr std::uint8_t special_value_register = tile_registers::special_value;
constexpr std::uint8_t call_return_register = tile_registers::call_return;
constexpr std::uint8_t slot_base_register = tile_registers::stack;
constexpr std::uint8_t unwritten_register = tile_registers::never_written;
constexpr std::int32_t counter_slot_size = counter_slot_bytes;
constexpr std::uint8_t first_kernel_register = tile_registers::first_kernel_input;
// The fixed word that starts every exchange step, and the largest register field of an encoder.
constexpr std::uint32_t exchange_word = 0x41800003;
constexpr std::size_t register_field_limit = 255;

Appended sample_if(TileCode& code, const SymbolMap& symbols, const std::optional<std::uint32_t>& address) {
    if (!address) return {};
    return emit_cycle_sample(code, symbols, *address);
}

// Reserves a counter slot below register 11 and stores the number of passes still to run; the
// invocation loop and every repeat step open their loops alike.
Appended open_counter(TileCode& code, std::uint32_t passes) {
    CODEGEN_CHECK(code.add_immediate(slot_base_register, slot_base_register, -counter_slot_size));
    CODEGEN_CHECK(code.setzi(counter_register, passes));
    return code.st32(counter_register, slot_base_register, unwritten_register, 0);
}

// Once per invocation, before any exchange, when some row needs the barrier.
Appended exchange_setup(TileCode& code) {
    CODEGEN_CHECK(code.put_special(167, unwritten_register));
    CODEGEN_CHECK(code.put_special(164, unwritten_register));
    CODEGEN_CHECK(code.setzi(special_value_register, 1));
    return code.put_special(166, special_value_register);
}

Appended exchange(TileCode& code, const ExchangeStep& step, bool active, std::uint32_t barrier) {
    CODEGEN_CHECK(code.instruction(exchange_word));
    if (active) {
        CODEGEN_CHECK(code.call(barrier, barrier_return_register));
    }
    return code.call(step.address, call_return_register);
}

// Decrements the counter and leaves the loop at zero; the branch's target is only known once the
// jump back to the loop head is in place.
Appended close_counter(TileCode& code, std::uint32_t loop_head, std::uint32_t code_address) {
    CODEGEN_CHECK(code.ld32(counter_register, slot_base_register, unwritten_register, 0));
    CODEGEN_CHECK(code.add_immediate(counter_register, counter_register, -1));
    CODEGEN_CHECK(code.st32(counter_register, slot_base_register, unwritten_register, 0));
    const std::size_t branch = code.words.size();
    CODEGEN_CHECK(code.brz(counter_register, 0));
    CODEGEN_CHECK(code.jump(loop_head));
    CODEGEN_TRY(exit, code.address(code_address));
    const auto patched = vek_exchange::encode_brz_m_immediate(counter_register, exit);
    if (!patched) return std::unexpected(CodegenError(patched.error()));
    code.words[branch] = *patched;
    return code.add_immediate(slot_base_register, slot_base_register, counter_slot_size);
}

// Whether some step, inside repeat steps too, is an active exchange.
bool any_active_exchange(const std::vector<TileStep>& steps) {
    return std::any_of(steps.begin(), steps.end(), [](const TileStep& step) {
        if (const auto* r = step.get_if<TileStep::Repeat>()) return any_active_exchange(r->step.steps);
        return active_exchange(step);
    });
}

// The steps in order; a repeat step is a counted loop over a slot of its own, with the
// invocation loop's words, around its steps.
Appended emit_steps(TileCode& code, std::vector<PlacedExchangeRow>& rows, std::uint16_t tile,
                    const std::vector<TileStep>& steps, const SymbolMap& symbols, std::uint32_t barrier,
                    std::uint32_t code_address) {
    for (const TileStep& step : steps) {
        if (const auto* e = step.get_if<TileStep::Exchange>()) {
            CODEGEN_CHECK(sample_if(code, symbols, e->step.profile.before));
            CODEGEN_CHECK(exchange(code, e->step, active_exchange(step), barrier));
            CODEGEN_CHECK(sample_if(code, symbols, e->step.profile.after));
            rows.push_back(PlacedExchangeRow{e->step.address, e->step.row});
        } else if (const auto* c = step.get_if<TileStep::Compute>()) {
            CODEGEN_CHECK(sample_if(code, symbols, c->step.profile.before));
            CODEGEN_CHECK(emit_compute(code, tile, c->step, symbols));
            CODEGEN_CHECK(sample_if(code, symbols, c->step.profile.after));
        } else if (const auto* r = step.get_if<TileStep::Repeat>()) {
            if (r->step.count == 0) continue;
            CODEGEN_CHECK(open_counter(code, r->step.count));
            CODEGEN_TRY(head, code.address(code_address));
            CODEGEN_CHECK(emit_steps(code, rows, tile, r->step.steps, symbols, barrier, code_address));
            CODEGEN_CHECK(close_counter(code, head, code_address));
        }
    }
    return {};
}

std::vector<std::uint8_t> little_endian(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    for (const std::uint32_t word : words) {
        for (unsigned shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}

// The whole program into `code` and `rows`; emit() returns them only if this succeeds.
Appended emit_into(TileCode& code, std::vector<PlacedExchangeRow>& rows, const TileProgram& program,
                   const SymbolMap& symbols, const HostProgram& host, const CodegenOptions& options) {
    if (options.invocations == 0) return std::unexpected(invalid("invocation count must be nonzero"));
    CODEGEN_CHECK(validate(program));
    CODEGEN_TRY(complete, symbol(symbols, complete_symbol));

    const bool looped = options.invocations > 1;
    CODEGEN_CHECK(emit_host_phases(code, symbols, host.initialize));
    if (looped) {
        CODEGEN_CHECK(open_counter(code, options.invocations));
    }
    CODEGEN_TRY(loop_head, code.address(options.code_address));
    CODEGEN_CHECK(emit_host_phases(code, symbols, host.inputs));

    const bool any_active = any_active_exchange(program.steps);
    if (any_active) {
        CODEGEN_CHECK(exchange_setup(code));
    }
    CODEGEN_CHECK(sample_if(code, symbols, options.initial_profile_address));
    std::uint32_t barrier = 0;
    if (any_active) {
        CODEGEN_TRY(found, symbol(symbols, worker_barrier_symbol));
        barrier = found;
    }

    CODEGEN_CHECK(emit_steps(code, rows, program.tile, program.steps, symbols, barrier, options.code_address));

    CODEGEN_CHECK(sample_if(code, symbols, options.final_profile_address));
    CODEGEN_CHECK(emit_host_phases(code, symbols, host.outputs));
    if (looped) {
        CODEGEN_CHECK(close_counter(code, loop_head, options.code_address));
    }
    CODEGEN_CHECK(code.jump(complete));

    // The last word must itself have an address: code that would wrap past the top of the
    // address space cannot be loaded where the options say.
    const std::uint64_t last = options.code_address + 4 * static_cast<std::uint64_t>(code.words.size() - 1);
    if (last > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid("generated code address overflow"));
    }
    return {};
}

}  // namespace

bool active_exchange(const TileStep& step) {
    const auto* e = step.get_if<TileStep::Exchange>();
    return e != nullptr && (e->step.row.empty() || e->step.row.front() != inactive_row_word);
}

std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                                    std::uint32_t address) {
    CODEGEN_CHECK(code.setzi(tile_registers::first_argument, address));
    CODEGEN_TRY(routine, symbol(symbols, sample_cycle_symbol));
    return code.call(routine, call_return_register);
}

std::expected<void, CodegenError> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& compute,
                                               const SymbolMap& symbols) {
    const std::size_t inputs = compute.input_addresses.size();
    if (inputs > register_field_limit) return std::unexpected(invalid("kernel input count exceeds u8"));
    const std::size_t first_argument = first_kernel_register + inputs;
    if (first_argument > register_field_limit) return std::unexpected(invalid("kernel input register overflow"));

    CODEGEN_CHECK(code.setzi(tile_registers::first_argument, compute.output_address));
    for (std::size_t i = 0; i < inputs; ++i) {
        // first_argument <= 255 keeps every input register within u8.
        if (auto r = code.setzi(static_cast<std::uint8_t>(first_kernel_register + i), compute.input_addresses[i]); !r) {
            return r;
        }
    }
    for (std::size_t j = 0; j < compute.arguments.size(); ++j) {
        if (first_argument + j > register_field_limit) {
            return std::unexpected(invalid("kernel argument count exceeds u8"));
        }
        CODEGEN_CHECK(code.setzi(static_cast<std::uint8_t>(first_argument + j), compute.arguments[j]));
    }
    const auto found = symbols.find(compute.symbol);
    if (found == symbols.end()) {
        return std::unexpected(invalid("tile " + std::to_string(tile) + " references missing kernel symbol " +
                                       compute.symbol));
    }
    return code.call(found->second, call_return_register);
}

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
    TileCode code;
    std::vector<PlacedExchangeRow> rows;
    CODEGEN_CHECK(emit_into(code, rows, program, symbols, host, options));
    return GeneratedProgram{little_endian(code.words), std::move(rows)};
}

}  // namespace codegen
