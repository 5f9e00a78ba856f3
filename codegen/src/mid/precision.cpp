// Bytes per element of each precision.
#include "codegen/mid/precision.hpp"

namespace codegen::mid {

std::uint64_t Precision::bytes() const noexcept {
    if (is<F8F143>()) return 1;
    if (is<F16>()) return 2;
    return 4;
}

}  // namespace codegen::mid
