// Decoding of the instruction words that generated code uses.
//
// The decoder is written from the instruction formats alone and shares nothing with the
// encoders of vek_exchange, on purpose: a field placed wrongly in an encoder then shows up as a
// wrong or undecodable word in the emulator instead of being undone by the same mistake. The
// calling convention (registers and routines) is shared: it comes from
// codegen/emit/calling_convention.hpp.
#pragma once

#include <cstdint>
#include <optional>

namespace vek_emulator::detail {

enum class Opcode : std::uint8_t { Branch, PutSpecial, Setzi, Add, Brz, Shl, Call, Load, Store, RawWord };

// One decoded word. Register fields keep the names of their roles in the encoders; fields an
// opcode does not use are 0.
struct Instruction {
    Opcode opcode = Opcode::RawWord;
    std::uint8_t target_register = 0;  // destination, or the register branched on or stored
    std::uint8_t source = 0;           // source of add and shift; base of load and store
    std::uint8_t delta = 0;            // delta register of load and store
    std::uint32_t immediate = 0;       // immediate, special register, byte target or word offset
};

// The instruction, or nothing for a word whose fixed fields match no known layout.
std::optional<Instruction> decode(std::uint32_t word) noexcept;

}  // namespace vek_emulator::detail
