// Hexadecimal numbers in the emulator's messages and listings.
#pragma once

#include <cstdint>
#include <string>

namespace vek_emulator::detail {

// "0x" and eight upper-case digits: 0x00052000.
std::string hex(std::uint32_t value);

}  // namespace vek_emulator::detail
