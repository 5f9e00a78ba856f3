// Instruction decoding: every fixed field of a layout must hold its value.
#include "decode.hpp"

namespace vek_emulator::detail {
namespace {

// Matched before the switch, because its top byte 0x41 has no case there and would otherwise be
// undecodable.
constexpr std::uint32_t raw_word = 0x41800003;

// Register fields are four bits wide, so register numbers run from 0 to 15.
constexpr std::uint8_t nibble(std::uint32_t word, unsigned shift) noexcept {
    return static_cast<std::uint8_t>((word >> shift) & 0xFU);
}

}  // namespace

std::optional<Instruction> decode(std::uint32_t word) noexcept {
    if (word == raw_word) return Instruction{Opcode::RawWord, 0, 0, 0, word};
    const std::uint8_t first = nibble(word, 20);
    const std::uint8_t second = nibble(word, 16);
    switch (word >> 24) {
        case 0x43:
            // Register branch and special write share the major code and differ in bit 15.
            if ((word & 0xFFFFFU) == 0) return Instruction{Opcode::Branch, first, 0, 0, 0};
            // Bits 8 to 19 must be exactly 0x080 (bit 15 set, the rest clear); the low byte names
            // the special register.
            if ((word & 0xFFF00U) == 0x08000U) return Instruction{Opcode::PutSpecial, first, 0, 0, word & 0xFFU};
            return std::nullopt;
        case 0x19:
            return Instruction{Opcode::Setzi, first, 0, 0, word & 0xFFFFFU};
        case 0x22:
            // Bits 16 to 19 give the destination, bits 20 to 23 the source, and the low 16 bits
            // the immediate.
            return Instruction{Opcode::Add, second, first, 0, word & 0xFFFFU};
        case 0x13:
            if ((word & 0x80000U) != 0) return std::nullopt;
            // Bit 19 must be clear; the 19-bit word offset is scaled to bytes, e.g. 0x100 gives
            // target 0x400.
            return Instruction{Opcode::Brz, first, 0, 0, (word & 0x7FFFFU) * 4};
        case 0x42:
            if (nibble(word, 12) != 0xA) return std::nullopt;
            return Instruction{Opcode::Shl, second, first, 0, word & 0xFFFU};
        case 0x18:
            if ((word & 0x80000U) != 0) return std::nullopt;
            return Instruction{Opcode::Call, first, 0, 0, (word & 0x7FFFFU) * 4};
        case 0x01:
            // Bits 16 to 19 are the register loaded or stored, 20 to 23 the base, 12 to 15 the
            // delta register, and the low 12 bits the offset.
            return Instruction{Opcode::Load, second, first, nibble(word, 12), word & 0xFFFU};
        case 0x4F:
            return Instruction{Opcode::Store, second, first, nibble(word, 12), word & 0xFFFU};
        default:
            return std::nullopt;
    }
}

}  // namespace vek_emulator::detail
