// The machine: executes code words, stands in for routines and records what the code does.
#include <array>

#include "decode.hpp"
#include "loader.hpp"
#include "vek_emulator/emulator.hpp"

namespace vek_emulator {
namespace {

using detail::Image;
using detail::Instruction;
using detail::Opcode;
using detail::Routine;

// The calling convention is emission's own; the instruction decoder (decode.cpp) is written
// independently of the encoders on purpose, so that a fault in one is not copied into the other.
constexpr std::uint8_t slot_base_register = codegen::tile_registers::stack;
constexpr std::uint8_t first_argument_register = codegen::tile_registers::first_argument;
constexpr std::uint8_t register_count = codegen::tile_registers::count;

// How control reached an address.
enum class Entry : std::uint8_t { Sequential, Branch, Call };

class Machine {
public:
    // The stack register starts at the run's stack address; every other register starts at zero.
    Machine(Image image, const RunOptions& options) : image_(std::move(image)), options_(options) {
        registers_[slot_base_register] = options.stack_address;
    }

    // The limit is checked before each word, so at most step_limit words run. pc is always an
    // aligned code address, because go continues only at such addresses.
    std::expected<Trace, EmulatorError> run() {
        std::uint32_t pc = image_.base;
        for (;;) {
            if (trace_.steps == options_.step_limit) return fail(EmulatorError::StepLimit{trace_.steps});
            const std::uint32_t word = image_.code[(pc - image_.base) / 4];
            const auto instruction = detail::decode(word);
            // A word is decoded only when it is reached, so an undecodable word the run never
            // reaches is no error.
            if (!instruction) return fail(EmulatorError::UndecodableWord{pc, word});
            ++trace_.steps;
            auto next = execute(pc, *instruction);
            if (!next) return std::unexpected(std::move(next.error()));
            // An empty next means a completing routine was reached, and the trace so far is the
            // result.
            if (!*next) return std::move(trace_);
            pc = **next;
        }
    }

private:
    // The next word to execute, nothing once the run has completed, or the error.
    using Next = std::expected<std::optional<std::uint32_t>, EmulatorError>;

    static std::unexpected<EmulatorError> fail(EmulatorError error) { return std::unexpected(std::move(error)); }

    std::uint32_t& reg(std::uint8_t number) { return registers_[number]; }

    Next execute(std::uint32_t pc, const Instruction& in) {
        switch (in.opcode) {
            case Opcode::Branch:
                // Jumps to the address held in the target register.
                return go(pc, reg(in.target_register), Entry::Branch, 0);
            case Opcode::PutSpecial:
                trace_.events.emplace_back(TraceEvent::PutSpecial{pc, static_cast<std::uint8_t>(in.immediate),
                                                                  reg(in.target_register)});
                break;
            case Opcode::Setzi:
                reg(in.target_register) = in.immediate;
                break;
            // An immediate of 0xFFFF adds -1, so a register holding 0 becomes 0xFFFFFFFF.
            case Opcode::Add:
                // The 16-bit immediate is signed; the sum wraps at 32 bits.
                reg(in.target_register) = reg(in.source) + static_cast<std::uint32_t>(static_cast<std::int16_t>(
                                                               static_cast<std::uint16_t>(in.immediate)));
                break;
            case Opcode::Brz:
                if (reg(in.target_register) == 0) return go(pc, in.immediate, Entry::Branch, 0);
                break;
            case Opcode::Shl:
                // Shifting a 32-bit value by 32 or more is undefined in C++, so such shifts give 0
                // here.
                reg(in.target_register) = in.immediate < 32 ? reg(in.source) << in.immediate : 0;
                break;
            case Opcode::Call:
                // The return address is written before the jump, and go reads it back when the
                // routine returns.
                reg(in.target_register) = pc + 4;
                return go(pc, in.immediate, Entry::Call, in.target_register);
            case Opcode::Load: {
                const std::uint32_t target = effective_address(in);
                // Loads and stores move whole aligned words only.
                if (target % 4 != 0) return fail(EmulatorError::UnalignedAccess{pc, target});
                const auto value = read(target);
                // Code, rows and stored data can be read; any other address was never written and
                // faults.
                if (!value) return fail(EmulatorError::UnwrittenLoad{pc, target});
                reg(in.target_register) = *value;
                break;
            }
            case Opcode::Store: {
                const std::uint32_t target = effective_address(in);
                if (target % 4 != 0) return fail(EmulatorError::UnalignedAccess{pc, target});
                // Stores may not land in code or rows, so both stay as loaded for the whole run.
                if (image_.in_code(target) || image_.rows.contains(target)) {
                    return fail(EmulatorError::StoreIntoCode{pc, target});
                }
                // Data is sparse: only stored words are kept, keyed by their address.
                data_[target] = reg(in.target_register);
                break;
            }
            case Opcode::RawWord:
                trace_.events.emplace_back(TraceEvent::RawWord{pc, in.immediate});
                break;
        }
        // The next address is taken in 64 bits, so running past 0xFFFFFFFC cannot wrap to 0 and
        // land back in code.
        return go(pc, pc + std::uint64_t{4}, Entry::Sequential, 0);
    }

    // base + delta + 4 * word offset, wrapping at 32 bits.
    std::uint32_t effective_address(const Instruction& in) {
        return reg(in.source) + reg(in.delta) + 4 * in.immediate;
    }

    std::optional<std::uint32_t> read(std::uint32_t address) const {
        // Code is looked up first, then rows, then stored data.
        if (image_.in_code(address)) return image_.code[(address - image_.base) / 4];
        if (const auto row = image_.rows.find(address); row != image_.rows.end()) return row->second;
        if (const auto data = data_.find(address); data != data_.end()) return data->second;
        return std::nullopt;
    }

    // Control moves from the word (or routine) at `from` to `target`.
    Next go(std::uint32_t from, std::uint64_t target, Entry entry, std::uint8_t return_register) {
        // An aligned code address continues the run there, whatever the entry.
        if (image_.in_code(target) && (target - image_.base) % 4 == 0) return static_cast<std::uint32_t>(target);
        // Falling off the end of the code is a fault; only a branch or a call may leave the code
        // for a routine.
        if (entry == Entry::Sequential) return fail(EmulatorError::RanPastEnd{from});
        const auto address = static_cast<std::uint32_t>(target);
        const auto found = image_.routines.find(address);
        if (found == image_.routines.end()) return fail(EmulatorError::JumpOutsideCode{from, address});
        const Routine& routine = found->second;
        // A routine that returns must be called, since only a call sets its return register. A
        // completing routine may also be branched to.
        if (entry != Entry::Call && !routine.completes) {
            return fail(EmulatorError::UncalledRoutine{from, routine.name});
        }
        // The return register is recorded only for a call.
        record(routine, address, from, entry == Entry::Call ? std::optional(return_register) : std::nullopt);
        if (routine.completes) return std::nullopt;
        // The return address is read before registers are clobbered, so clobbering cannot change
        // where control goes back.
        const std::uint32_t back = reg(return_register);
        if (options_.clobber_registers) {
            // With clobbering on, every register below the last, except the stack register, gets
            // clobber_value. Later words then see the routine as having changed them.
            for (std::uint8_t r = 0; r < register_count - 1; ++r) {
                if (r != slot_base_register) reg(r) = clobber_value(r);
            }
        }
        // Returning is a branch, so the return address must be code or a completing routine.
        return go(address, back, Entry::Branch, 0);
    }

    void record(const Routine& routine, std::uint32_t address, std::uint32_t call_site,
                std::optional<std::uint8_t> return_register) {
        std::vector<std::uint32_t> arguments;
        arguments.reserve(routine.arguments);
        // Arguments come from routine.arguments consecutive registers starting at the first
        // argument register, e.g. 3 arguments are that register and the next two.
        for (std::uint8_t i = 0; i < routine.arguments; ++i) arguments.push_back(reg(first_argument_register + i));
        trace_.events.emplace_back(TraceEvent::Call{
            RoutineCall{routine.name, routine.kind, address, call_site, return_register, std::move(arguments)}});
    }

    Image image_;
    const RunOptions& options_;
    std::array<std::uint32_t, register_count> registers_{};
    std::map<std::uint32_t, std::uint32_t> data_;
    Trace trace_;
};

}  // namespace

std::expected<Trace, EmulatorError> run(const codegen::GeneratedProgram& program, const codegen::SymbolMap& symbols,
                                        const RunOptions& options) {
    // Load errors pass through unchanged; otherwise the image is moved into a new machine.
    auto image = detail::load(program, symbols, options);
    if (!image) return std::unexpected(std::move(image.error()));
    return Machine(std::move(*image), options).run();
}

namespace {

// Repeat bodies are walked recursively. Each Compute step counts one plus its input addresses plus
// its arguments, capped at 255. A symbol used by several steps keeps the largest count, so steps
// of 4 and 6 give 6.
void count_registers(const std::vector<codegen::TileStep>& steps, std::map<std::string, std::uint8_t>& counts) {
    for (const codegen::TileStep& step : steps) {
        if (const auto* repeat = step.get_if<codegen::TileStep::Repeat>()) {
            count_registers(repeat->step.steps, counts);
            continue;
        }
        const auto* compute = step.get_if<codegen::TileStep::Compute>();
        if (compute == nullptr) continue;
        const std::size_t loaded = 1 + compute->step.input_addresses.size() + compute->step.arguments.size();
        const auto count = static_cast<std::uint8_t>(std::min<std::size_t>(loaded, 255));
        auto [at, inserted] = counts.emplace(compute->step.symbol, count);
        if (!inserted) at->second = std::max(at->second, count);
    }
}

}  // namespace

// Maps each kernel symbol to its largest count over the whole program, nested repeats included.
std::map<std::string, std::uint8_t> kernel_registers(const codegen::TileProgram& program) {
    std::map<std::string, std::uint8_t> counts;
    count_registers(program.steps, counts);
    return counts;
}

}  // namespace vek_emulator
