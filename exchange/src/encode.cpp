// Instruction word encoders: operand checks in parameter order, then the fixed bits and fields.
#include "vek_exchange/encode.hpp"

namespace vek_exchange {
namespace {

// Register fields are four bits wide, so registers 0 to 15 fit.
constexpr std::uint32_t register_limit = 16;
// Targets are stored as address / 4. Byte addresses below 0x200000 give indices up to 0x7FFFF:
// 0x1FFFFC becomes 0x7FFFF.
constexpr std::uint32_t target_limit = 0x200000;  // word index in 19 bits
// Shift amounts and word offsets take 12 bits, 0 to 0xFFF.
constexpr std::uint32_t field12_limit = 0x1000;

constexpr bool is_register(std::uint8_t r) noexcept { return r < register_limit; }

constexpr bool is_target(std::uint32_t address) noexcept {
    return address % 4 == 0 && address < target_limit;
}

// Shifts without masking, so a value must be range-checked before it is placed, or it spills into
// higher fields.
constexpr std::uint32_t field(std::uint32_t value, unsigned shift) noexcept { return value << shift; }

// The message must be a literal, because Schedule keeps only a view of it.
std::unexpected<ExchangeError> reject(std::string_view message) noexcept {
    return std::unexpected(ExchangeError(ExchangeError::Schedule{message}));
}

}  // namespace

std::uint32_t br_m(std::uint8_t register_number) noexcept {
    return 0x43000000U | field(register_number, 20);
}

std::uint32_t setzi_m(std::uint8_t register_number, std::uint32_t immediate) noexcept {
    // The immediate is ORed in unmasked, so a value of 0x100000 or more overwrites the register
    // and fixed bits.
    return 0x19000000U | field(register_number, 20) | immediate;
}

Encoded encode_br_m(std::uint8_t register_number) noexcept {
    if (!is_register(register_number)) return reject("branch register");
    return br_m(register_number);
}

Encoded encode_setzi_m(std::uint8_t register_number, std::uint32_t immediate) noexcept {
    // The immediate must fit in 20 bits, below 0x100000.
    if (!is_register(register_number) || immediate >= 0x100000) return reject("setzi operand");
    return setzi_m(register_number, immediate);
}

Encoded encode_put_special_m(std::uint8_t special, std::uint8_t register_number) noexcept {
    if (!is_register(register_number)) return reject("put source register");
    return 0x43008000U | field(register_number, 20) | special;
}

Encoded encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) noexcept {
    // The immediate is checked before the registers, so a call with both out of range reports the
    // immediate's message.
    if (immediate < -32768 || immediate > 32767) return reject("add immediate operand");
    if (!is_register(destination) || !is_register(source)) return reject("add register operand");
    // Only the low 16 bits of a negative immediate are kept: -1 is stored as 0xFFFF.
    return 0x22000000U | field(source, 20) | field(destination, 16) | (static_cast<std::uint32_t>(immediate) & 0xFFFFU);
}

Encoded encode_brz_m_immediate(std::uint8_t register_number, std::uint32_t target_address) noexcept {
    if (!is_register(register_number) || !is_target(target_address)) return reject("brz operand");
    // As an example, brz with register 3 and target 0x100 gives 0x13000000 | 0x300000 | 0x40 =
    // 0x13300040.
    return 0x13000000U | field(register_number, 20) | target_address / 4;
}

Encoded encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) noexcept {
    if (!is_register(destination) || !is_register(source) || immediate >= field12_limit) {
        return reject("shift-left operand");
    }
    return 0x4200A000U | field(source, 20) | field(destination, 16) | immediate;
}

Encoded encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) noexcept {
    if (!is_register(return_register) || !is_target(target_address)) return reject("call operand");
    return 0x18000000U | field(return_register, 20) | target_address / 4;
}

Encoded encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) noexcept {
    if (!is_register(destination) || !is_register(base) || !is_register(delta) || word_offset >= field12_limit) {
        return reject("ld32 operand");
    }
    // Base at bit 20, destination at 16, delta at 12, and the word offset in the low 12 bits.
    return 0x01000000U | field(base, 20) | field(destination, 16) | field(delta, 12) | word_offset;
}

Encoded encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                std::uint16_t word_offset) noexcept {
    if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= field12_limit) {
        return reject("st32 operand");
    }
    // Same layout as ld32, with the stored register in the destination's field.
    return 0x4F000000U | field(base, 20) | field(source, 16) | field(delta, 12) | word_offset;
}

}  // namespace vek_exchange
