// Rounding of real numbers to each precision, round to nearest with ties to even.
#include "codegen/sim/rounding.hpp"

#include <cmath>

#include "codegen/graph/functions.hpp"

namespace codegen::sim {

namespace {

// NaN passes through. The magnitude is scaled by 2^-scale_exponent and capped at twice the largest
// value before rounding, so infinities stay finite. The rounded result saturates at 480, so any
// overflow gives ±480 x 2^scale_exponent. The sign is put back with copysign, so -0 stays -0.
double round_f8(double value, int scale_exponent) {
    if (std::isnan(value)) return value;
    constexpr double largest = 480.0;  // 1.875 x 2^8
    const double magnitude = std::ldexp(std::abs(value), -scale_exponent);
    const double rounded = std::min(graph::round_binary(std::min(magnitude, 2 * largest), 3, -6), largest);
    return std::copysign(std::ldexp(rounded, scale_exponent), value);
}

}  // namespace

double round_to(const mid::Precision& precision, double value) {
    // F32 rounds through a float conversion, and F16 through graph::round_f16. Any other precision
    // is read as F8F143 with its scale exponent.
    if (precision.is<mid::Precision::F32>()) return static_cast<double>(static_cast<float>(value));
    if (precision.is<mid::Precision::F16>()) return graph::round_f16(value);
    return round_f8(value, precision.get_if<mid::Precision::F8F143>()->scale_exponent);
}

// F16 accumulation rounds to half precision; every other accumulation precision rounds to float.
double round_to(mid::AccumulationPrecision precision, double value) {
    return precision == mid::AccumulationPrecision::F16 ? graph::round_f16(value)
                                                        : static_cast<double>(static_cast<float>(value));
}

}  // namespace codegen::sim
