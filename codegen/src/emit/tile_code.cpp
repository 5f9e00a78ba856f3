// The tile code builder: each append encodes all of its words before it appends any.
#include "codegen/emit/tile_code.hpp"

#include <limits>

#include "vek_exchange/encode.hpp"

namespace codegen {
namespace {

// Appends only if encoding succeeded and converts the encoder's error into a CodegenError. On
// failure the word list is left unchanged.
TileCode::Appended append(std::vector<std::uint32_t>& words, const vek_exchange::Encoded& word) {
    if (!word) return std::unexpected(CodegenError(word.error()));
    words.push_back(*word);
    return {};
}

}  // namespace

// The word is appended as given, with no encoder check.
TileCode::Appended TileCode::instruction(std::uint32_t instruction) {
    words.push_back(instruction);
    return {};
}

TileCode::Appended TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                  std::uint16_t offset) {
    return append(words, vek_exchange::encode_ld32_m_immediate(destination, base, delta, offset));
}

TileCode::Appended TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
    return append(words, vek_exchange::encode_st32_m_immediate(source, base, delta, offset));
}

TileCode::Appended TileCode::put_special(std::uint8_t special, std::uint8_t register_number) {
    return append(words, vek_exchange::encode_put_special_m(special, register_number));
}

TileCode::Appended TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
    return append(words, vek_exchange::encode_add_m_immediate(destination, source, immediate));
}

TileCode::Appended TileCode::brz(std::uint8_t register_number, std::uint32_t target) {
    return append(words, vek_exchange::encode_brz_m_immediate(register_number, target));
}

TileCode::Appended TileCode::call(std::uint32_t target, std::uint8_t return_register) {
    // The encoder takes the return register first and the target second, the reverse of this
    // method's parameters.
    return append(words, vek_exchange::encode_call_m_immediate(return_register, target));
}

TileCode::Appended TileCode::setzi(std::uint8_t register_number, std::uint32_t immediate) {
    // Values below 0x100000 fit setzi's field and take one word. Larger ones take three:
    // 0x12345678 becomes setzi 0x12345, shl 12 to give 0x12345000, then add 0x678.
    if (immediate < 0x100000) return append(words, vek_exchange::encode_setzi_m(register_number, immediate));
    // With the register accepted by the first word, the shift by 12 and an add of 0..4095 are
    // always encodable, so the three words are appended together or not at all.
    const auto upper = vek_exchange::encode_setzi_m(register_number, immediate >> 12);
    if (!upper) return std::unexpected(CodegenError(upper.error()));
    const auto shift = vek_exchange::encode_shl_m_immediate(register_number, register_number, 12);
    const auto low = vek_exchange::encode_add_m_immediate(register_number, register_number,
                                                          static_cast<std::int32_t>(immediate & 0xFFFU));
    // All three encodings are checked before any is inserted, so a failure appends nothing.
    if (!shift) return std::unexpected(CodegenError(shift.error()));
    if (!low) return std::unexpected(CodegenError(low.error()));
    words.insert(words.end(), {*upper, *shift, *low});
    return {};
}

TileCode::Appended TileCode::jump(std::uint32_t target) {
    // Register 0 is overwritten with the target, which takes one or three words depending on its
    // size. Callers must not expect register 0 to survive a jump.
    if (auto loaded = setzi(0, target); !loaded) return loaded;
    // Register 0 is always a valid branch register: the validated encoder would give this word.
    words.push_back(vek_exchange::br_m(0));
    return {};
}

// Returns the address the next appended word would have: base 0x1000 with 3 words gives 0x100C.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint32_t base) const {
    // Each step guards the next conversion: the word count must fit u32, times 4 must not
    // overflow, and adding base must not wrap.
    if (words.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid("generated code exceeds u32"));
    }
    const auto count = static_cast<std::uint32_t>(words.size());
    if (count > std::numeric_limits<std::uint32_t>::max() / 4) {
        return std::unexpected(invalid("generated code size overflow"));
    }
    const std::uint32_t size = count * 4;
    if (size > std::numeric_limits<std::uint32_t>::max() - base) {
        return std::unexpected(invalid("generated code address overflow"));
    }
    return base + size;
}

}  // namespace codegen
