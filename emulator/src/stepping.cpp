// Running a tile's words up to its next exchange or its completion, and the runtime routines it
// calls (kernels are in kernel_runs.cpp, host phases in host_phases.cpp).
#include <cstring>

#include "hex.hpp"
#include "machine_state.hpp"

namespace vek_emulator::detail {

// Runs the tile one word per pass until it reaches an exchange row, completes or faults. Each pass
// charges one unit, checks and decodes the word at tile.pc, and computes next. Only the loop's
// last line writes pc, so a case that returns leaves pc as it stood, unless it set pc itself.
Result<> Machine::advance(Tile& tile) {
    for (;;) {
        // where_ is set before any check below can fail, so it always names the word about to run.
        where_ = tile.pc;
        // The unit is charged before the address is checked, so a word at a bad address is still
        // charged.
        CODEGEN_CHECK(spend(tile, 1));
        // A runnable pc lies from code_.start up to this tile's code_end (exclusive) and is word
        // aligned; with code_.start 0x52000, 0x52002 fails on alignment alone.
        if (tile.pc < code_.start || tile.pc >= tile.code_end || tile.pc % 4 != 0) {
            return fault("execution reached " + hex(tile.pc) + ", outside the tile's code");
        }
        // Words are stored by index from code_.start, so pc 0x52008 reads slot 2; an empty slot is
        // a word that did not decode.
        const std::optional<Instruction>& decoded = tile.code[(tile.pc - code_.start) / 4];
        if (!decoded) return fault("the word is no instruction");
        // Counted once the word has decoded and before it runs, so a word that then faults is
        // still counted.
        ++tile.words;
        const Instruction& in = *decoded;
        auto& r = tile.registers;
        // Falls through to the following word unless a case picks another target or returns.
        std::uint32_t next = tile.pc + 4;
        switch (in.opcode) {
            // A register target inside the tile's code is a jump. Outside it, only a Complete
            // routine's address is accepted, and it ends the tile as Done; any other address
            // faults.
            case Opcode::Branch: {
                const std::uint32_t target = r[in.target_register];
                if (target >= code_.start && target < tile.code_end) {
                    next = target;
                    break;
                }
                const auto found = routines_at_.find(target);
                if (found != routines_at_.end() && found->second.kind == RoutineKind::Complete) {
                    tile.state = State::Done;
                    return {};
                }
                return fault("a branch to " + hex(target) + ", which is neither code nor the completion routine");
            }
            // Neither kind changes registers or memory here; execution simply moves to the next
            // word.
            case Opcode::PutSpecial:
            case Opcode::RawWord:
                break;
            case Opcode::Setzi:
                r[in.target_register] = in.immediate;
                break;
            case Opcode::Add:
                // The low 16 bits of the immediate are sign-extended and added with 32-bit
                // wraparound: 0xFFFF adds -1, so a source of 0 gives 0xFFFFFFFF.
                r[in.target_register] = r[in.source] + static_cast<std::uint32_t>(static_cast<std::int16_t>(
                                                           static_cast<std::uint16_t>(in.immediate)));
                break;
            case Opcode::Brz:
                // The immediate is taken as a byte address as it is; a target outside the code is
                // caught by the pc check on the next pass.
                if (r[in.target_register] == 0) next = in.immediate;
                break;
            case Opcode::Shl:
                // Amounts of 32 or more give 0, because shifting a 32-bit value that far is
                // undefined in C++.
                r[in.target_register] = in.immediate < 32 ? r[in.source] << in.immediate : 0;
                break;
            case Opcode::Call: {
                // The return address is written before the target is examined, so code, rows and
                // routines all see it.
                r[in.target_register] = tile.pc + 4;
                const std::uint32_t target = in.immediate;
                if (target >= code_.start && target < tile.code_end) {
                    next = target;
                    break;
                }
                // Rows are row_bytes apart from rows_.start, and a call must land on a row's first
                // byte. The tile stops at the exchange with the row and call site recorded. Its pc
                // is set to the return address, so resuming continues after the call.
                if (rows_.holds(target, row_bytes)) {
                    if ((target - rows_.start) % row_bytes != 0) return fault("a call into the middle of a row at " + hex(target));
                    tile.state = State::AtExchange;
                    tile.row = target;
                    tile.call_site = tile.pc;
                    tile.pc = r[in.target_register];
                    return {};
                }
                // Any other target must be a known routine. Complete stops the tile; the rest run
                // through call, and any error is prefixed with the routine's name.
                const auto found = routines_at_.find(target);
                if (found == routines_at_.end()) return fault("a call to " + hex(target) + ", which is no routine");
                if (found->second.kind == RoutineKind::Complete) {
                    tile.state = State::Done;
                    return {};
                }
                if (auto called = call(tile, found->second); !called) {
                    return fault(found->second.name + ": " + called.error().message);
                }
                // The return register is read after the routine has run, so a routine that changes
                // it changes where execution resumes.
                next = r[in.target_register];
                break;
            }
            case Opcode::Load:
            case Opcode::Store: {
                // The address is base plus delta plus four times the word offset, with 32-bit
                // wraparound.
                const std::uint32_t target = r[in.source] + r[in.delta] + 4 * in.immediate;
                if (target % 4 != 0) return fault("an access of " + hex(target) + ", which is not word aligned");
                // The sum is taken in 64 bits so that a target such as 0xFFFFFFFC plus 4 cannot
                // wrap to 0 and pass.
                if (std::uint64_t{target} + 4 > tile.memory.size()) return fault("an access of " + hex(target) + ", outside the tile's memory");
                if (in.opcode == Opcode::Load) {
                    // A load faults on any byte of the word that was never written.
                    if (auto missing = tile.unwritten(target, 4)) return fault(unwritten_text(tile, *missing));
                    r[in.target_register] = word_at(tile, target);
                } else {
                    // Every address below rows_.end is refused for stores, whatever region it
                    // falls in.
                    if (target < rows_.end) return fault("a store to " + hex(target) + ", into the routines, code or rows");
                    put_word(tile, target, r[in.target_register]);
                }
                break;
            }
        }
        tile.pc = next;
    }
}

// Runs a routine reached by a call, in place, and returns to advance, which resumes at the return
// register. Complete, Barrier and RepeatCall do nothing here. HostRun and Kernel are handed to
// their own handlers.
Result<> Machine::call(Tile& tile, const MachineRoutine& routine) {
    auto& r = tile.registers;
    switch (routine.kind) {
        case RoutineKind::Complete:
        case RoutineKind::Barrier:
        case RoutineKind::RepeatCall:
            return {};
        case RoutineKind::Unknown:
            return fault("a call of a routine the machine does not have");
        case RoutineKind::SampleCycle: {
            // The 64-bit cycle count is stored as two words, low word first, at the address in the
            // first argument register; all 8 bytes must be writable.
            const std::uint32_t at = r[regs::first_argument];
            if (auto ok = writable(at, 8, "a cycle sample"); !ok) return ok;
            put_word(tile, at, static_cast<std::uint32_t>(tile.cycles));
            put_word(tile, at + 4, static_cast<std::uint32_t>(tile.cycles >> 32));
            return {};
        }
        case RoutineKind::Copy: {
            // Destination in r2, source in r3, byte count in r4. The cost is one unit per byte,
            // memmove allows the two ranges to overlap, and the destination is marked written
            // afterwards.
            const std::uint32_t to = r[2], from = r[3], bytes = r[4];
            if (auto ok = readable(tile, from, bytes, "the source"); !ok) return ok;
            if (auto ok = writable(to, bytes, "the destination"); !ok) return ok;
            CODEGEN_CHECK(spend(tile, bytes));
            std::memmove(tile.memory.data() + to, tile.memory.data() + from, bytes);
            tile.mark(to, bytes);
            return {};
        }
        case RoutineKind::CopyElement: {
            const std::uint32_t to = r[2], table = r[3];
            // The word at the stack register's address counts the passes that remain.
            const std::uint32_t slot = r[regs::stack];
            if (std::uint64_t{slot} + 4 > tile.memory.size() || slot % 4 != 0) return fault("the counter slot at " + hex(slot) + " lies outside the tile's memory");
            if (auto missing = tile.unwritten(slot, 4)) return fault(unwritten_text(tile, *missing));
            const std::uint32_t remaining = word_at(tile, slot);
            CODEGEN_TRY(count, table_word(tile, table));
            // The table holds the element count, then the element size in bytes, then one address
            // word per element. The 64-bit offsets keep table + 4 from wrapping.
            CODEGEN_TRY(bytes, table_word(tile, std::uint64_t{table} + 4));
            if (remaining == 0 || remaining > count) {
                return fault("the loop's counter says " + std::to_string(remaining) + " passes remain, its element table at " +
                             hex(table) + " holds " + std::to_string(count) + " elements");
            }
            // The element index is count - remaining: with count 3, remaining 3 reads the address
            // at table + 8 (element 0) and remaining 1 reads table + 16 (element 2). The counter
            // is read here but not changed.
            CODEGEN_TRY(from, table_word(tile, std::uint64_t{table} + 8 + 4 * std::uint64_t{count - remaining}));
            if (auto ok = readable(tile, from, bytes, "the element"); !ok) return ok;
            if (auto ok = writable(to, bytes, "the destination"); !ok) return ok;
            CODEGEN_CHECK(spend(tile, bytes));
            std::memmove(tile.memory.data() + to, tile.memory.data() + from, bytes);
            tile.mark(to, bytes);
            return {};
        }
        case RoutineKind::HostRun:
            return host_run(tile);
        case RoutineKind::Kernel:
            return kernel(tile, *routine.kernel);
    }
    return {};
}

}  // namespace vek_emulator::detail
