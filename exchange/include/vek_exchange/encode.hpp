// Encoders of the tile processor's instruction words used by generated code.
#pragma once

#include <cstdint>
#include <string_view>

namespace vek_exchange {

// Placeholder until the encoders land: the module's error type is defined with them.
std::uint32_t br_m(std::uint8_t register_number) noexcept;

}  // namespace vek_exchange
