// Rounding of real numbers to each precision, round to nearest with ties to even.
#include "codegen/sim/rounding.hpp"

#include <cmath>

namespace codegen::sim {

namespace {

// `magnitude` (>= 0) rounded to a binary format with `fraction_bits` bits after the leading one
// and normal exponents down to `min_exponent`, below which the spacing stays that of the
// smallest normals (subnormals). The range above is the caller's to handle.
double round_binary(double magnitude, int fraction_bits, int min_exponent) {
    if (magnitude == 0 || !std::isfinite(magnitude)) return magnitude;
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude = f x 2^exponent, f in [0.5, 1)
    const int leading = std::max(exponent - 1, min_exponent);
    const double quantum = std::ldexp(1.0, leading - fraction_bits);
    // Scaling by a power of two is exact; nearbyint rounds ties to even in the default mode.
    return std::nearbyint(magnitude / quantum) * quantum;
}

double round_f16(double value) {
    if (std::isnan(value)) return value;
    const double magnitude = std::abs(value);
    // 65504 is the largest binary16 number; from halfway to the next power (65520) IEEE rounds
    // to infinity.
    const double rounded = magnitude >= 65520.0 ? HUGE_VAL : round_binary(magnitude, 10, -14);
    return std::copysign(rounded, value);
}

double round_f8(double value, int scale_exponent) {
    if (std::isnan(value)) return value;
    constexpr double largest = 480.0;  // 1.875 x 2^8
    const double magnitude = std::ldexp(std::abs(value), -scale_exponent);
    const double rounded = std::min(round_binary(std::min(magnitude, 2 * largest), 3, -6), largest);
    return std::copysign(std::ldexp(rounded, scale_exponent), value);
}

}  // namespace

double round_to(const mid::Precision& precision, double value) {
    if (precision.is<mid::Precision::F32>()) return static_cast<double>(static_cast<float>(value));
    if (precision.is<mid::Precision::F16>()) return round_f16(value);
    return round_f8(value, precision.get_if<mid::Precision::F8F143>()->scale_exponent);
}

double round_to(mid::AccumulationPrecision precision, double value) {
    return precision == mid::AccumulationPrecision::F16 ? round_f16(value)
                                                        : static_cast<double>(static_cast<float>(value));
}

}  // namespace codegen::sim
