// Elements in tile memory: the bytes of every precision, read and written.
#include "elements.hpp"

#include <bit>
#include <cmath>

#include "codegen/sim/rounding.hpp"

namespace vek_emulator::detail {

namespace {

// The value of every F16 bit pattern.
double half_value(unsigned bits) {
    const unsigned exponent = (bits >> 10) & 31U;
    const unsigned fraction = bits & 1023U;
    double magnitude = 0;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(fraction), -24);
    } else if (exponent == 31) {
        magnitude = fraction == 0 ? HUGE_VAL : std::nan("");
    } else {
        magnitude = std::ldexp(1024.0 + fraction, static_cast<int>(exponent) - 25);
    }
    return (bits & 0x8000U) != 0 ? -magnitude : magnitude;
}

const std::vector<float>& half_values() {
    static const std::vector<float> values = [] {
        std::vector<float> all(65536);
        for (unsigned bits = 0; bits < all.size(); ++bits) all[bits] = static_cast<float>(half_value(bits));
        return all;
    }();
    return values;
}

}  // namespace

double decode_element(const Precision& precision, const std::uint8_t* at) {
    if (precision.is<Precision::F32>()) {
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < 4; ++i) bits |= std::uint32_t{at[i]} << (8 * i);
        return static_cast<double>(std::bit_cast<float>(bits));
    }
    if (precision.is<Precision::F16>()) return half_values()[at[0] | (unsigned{at[1]} << 8)];
    const int scale = precision.get_if<Precision::F8F143>()->scale_exponent;
    const unsigned bits = at[0];
    const unsigned exponent = (bits >> 3) & 15U;
    const unsigned fraction = bits & 7U;
    const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(fraction), -9 + scale)
                                           : std::ldexp(8.0 + fraction, static_cast<int>(exponent) - 10 + scale);
    return (bits & 0x80U) != 0 ? -magnitude : magnitude;
}

// Writes `value`, rounded to the precision, as its bytes. The one-byte format has no NaN: a NaN
// is written as the largest negative magnitude.
// `exact` says the value is one of the precision's numbers already (a kernel's result).
void encode_element(const Precision& precision, double value, std::uint8_t* at, bool exact) {
    const double rounded = exact ? value : codegen::sim::round_to(precision, value);
    if (precision.is<Precision::F32>()) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(rounded));
        for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        return;
    }
    const unsigned sign = std::signbit(rounded) ? 1U : 0U;
    if (precision.is<Precision::F16>()) {
        // The rounded value is a binary16 number, so also a float: its bits give the half's.
        const auto single = std::bit_cast<std::uint32_t>(static_cast<float>(rounded));
        const unsigned exponent = (single >> 23) & 0xFFU;
        const std::uint32_t fraction = single & 0x7FFFFFU;
        unsigned bits = sign << 15;
        if (exponent == 0xFF) {
            bits |= fraction != 0 ? 0x7E00U : 0x7C00U;
        } else if (exponent != 0) {
            const int power = static_cast<int>(exponent) - 127;
            if (power >= -14) {
                bits |= static_cast<unsigned>(power + 15) << 10 | fraction >> 13;
            } else {
                bits |= (fraction | 0x800000U) >> (13 - 14 - power);
            }
        }
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
        return;
    }
    if (std::isnan(rounded)) {
        at[0] = 0xFF;
        return;
    }
    const int scale = precision.get_if<Precision::F8F143>()->scale_exponent;
    unsigned bits = sign << 7;
    const double magnitude = std::ldexp(std::abs(rounded), -scale);
    if (magnitude != 0) {
        int exponent = 0;
        std::frexp(magnitude, &exponent);
        const int leading = exponent - 1;
        if (leading < -6) {
            bits |= static_cast<unsigned>(std::ldexp(magnitude, 9));
        } else {
            bits |= static_cast<unsigned>(leading + 7) << 3;
            bits |= static_cast<unsigned>(std::ldexp(magnitude, 3 - leading) - 8.0);
        }
    }
    at[0] = static_cast<std::uint8_t>(bits);
}

}  // namespace vek_emulator::detail
