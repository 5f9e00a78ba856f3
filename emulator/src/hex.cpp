// Hexadecimal formatting.
#include "hex.hpp"

namespace vek_emulator::detail {

std::string hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x00000000";
    // Fills digits from the right until the value is zero, so 0x52000 keeps the template's leading
    // zeros: 0x00052000.
    for (std::size_t i = 9; value != 0; --i, value >>= 4) text[i] = digits[value & 0xFU];
    return text;
}

}  // namespace vek_emulator::detail
