/// @file
/// TileCode: the instruction words of one tile program, appended one logical instruction at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "codegen/emit/error.hpp"

namespace codegen {

/// Word k of `words` belongs at byte address base + 4 * k when the code is loaded at `base`.
/// Every append either appends all of its words or, on failure, none: the builder is then as it
/// was before the call. Encoder failures come back as CodegenError::Exchange.
struct TileCode {
    std::vector<std::uint32_t> words;

    using Appended = std::expected<void, CodegenError>;

    /// Appends the word as it is; never fails.
    Appended instruction(std::uint32_t instruction);
    Appended ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
    Appended st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
    Appended put_special(std::uint8_t special, std::uint8_t register_number);
    Appended add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
    Appended brz(std::uint8_t register_number, std::uint32_t target);
    /// Calls `target`; the operands come in the opposite order from the call encoder's.
    Appended call(std::uint32_t target, std::uint8_t return_register);
    /// Loads any 32-bit value: one word below 0x100000, otherwise three (the upper 20 bits, a
    /// shift left by 12, an add of the low 12 bits). Fails only for a register above 15.
    Appended setzi(std::uint8_t register_number, std::uint32_t immediate);
    /// Continues at `target` through register 0, which it overwrites: two or four words.
    Appended jump(std::uint32_t target);

    /// The byte address of the next word to be appended when the code is loaded at `base`.
    /// Fails with "generated code exceeds u32", "generated code size overflow" or "generated code
    /// address overflow", examined in that order.
    std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

    friend bool operator==(const TileCode&, const TileCode&) = default;
};

}  // namespace codegen

CODEGEN_DESCRIBE_RECORD(codegen::TileCode, words)
