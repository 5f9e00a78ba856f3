/// @file
/// Encoders of the tile processor's instruction words used by generated code.
#pragma once

#include <cstdint>
#include <expected>

#include "vek_exchange/error.hpp"

// Registers are numbered 0 to 15. Branch and call targets are byte addresses that must be word
// aligned and below 0x200000; the word stores them as word indices. Every validating encoder
// examines its operands in parameter order (the add encoder its immediate first) and rejects an
// operand out of range with ExchangeError::Schedule and its instruction's fixed message, never
// with a word.
namespace vek_exchange {

using Encoded = std::expected<std::uint32_t, ExchangeError>;

/// Register branch: continue at the address held in the register. "branch register".
Encoded encode_br_m(std::uint8_t register_number) noexcept;
/// Load a 20-bit immediate, zero-extended, into the register. "setzi operand".
Encoded encode_setzi_m(std::uint8_t register_number, std::uint32_t immediate) noexcept;
/// Write the register's value to a special register (any byte). "put source register".
Encoded encode_put_special_m(std::uint8_t special, std::uint8_t register_number) noexcept;
/// destination = source + immediate, the immediate a 16-bit signed value.
/// "add immediate operand" for the immediate, "add register operand" for a register.
Encoded encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) noexcept;
/// Branch to the target if the register holds zero. "brz operand".
Encoded encode_brz_m_immediate(std::uint8_t register_number, std::uint32_t target_address) noexcept;
/// destination = source shifted left by a 12-bit amount. "shift-left operand".
Encoded encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) noexcept;
/// Call the target, writing the return address to the return register. "call operand".
Encoded encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) noexcept;
/// 32-bit load; base and delta are registers, word_offset counts words. "ld32 operand".
Encoded encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) noexcept;
/// 32-bit store; base and delta are registers, word_offset counts words. "st32 operand".
Encoded encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) noexcept;

/// The raw forms, without validation: the register is shifted into its field as it is, and
/// setzi_m ORs the immediate into the word unchanged, so out-of-range operands spill into other
/// fields. Use them only with operands already known to be in range.
std::uint32_t br_m(std::uint8_t register_number) noexcept;
std::uint32_t setzi_m(std::uint8_t register_number, std::uint32_t immediate) noexcept;

}  // namespace vek_exchange
