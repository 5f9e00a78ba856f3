// Instruction word encoders.
#include "vek_exchange/encode.hpp"

namespace vek_exchange {

std::uint32_t br_m(std::uint8_t register_number) noexcept {
    return 0x43000000U | (static_cast<std::uint32_t>(register_number) << 20);
}

}  // namespace vek_exchange
