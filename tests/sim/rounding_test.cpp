// Rounding to each precision: ties to even, subnormals, the ends of the range.
#include <gtest/gtest.h>

#include <cmath>

#include "codegen/sim/rounding.hpp"

namespace codegen::sim {
namespace {

using mid::Precision;

// A labelled input value and the value it must round to in the given precision.
struct Case {
    const char* what;
    Precision precision;
    double value;
    double rounded;
};

// Traced ties: in f16 the step just above 1 is 2^-10, so 1 + 3·2^-11 lies halfway between 1 +
// 2^-10 and 1 + 2^-9 and goes to the even 1 + 2^-9. In f8 the step above 1 is 1/8, so 1.0625 is a
// tie that goes down to 1.0. For the scaled f8, 0.1 / 2^-3 = 0.8 rounds to 13/16, and 13/16 × 2^-3
// = 0.1015625. f16 overflows to infinity, while f8 saturates at ±480.
TEST(Rounding, EveryPrecisionRoundsToNearestWithTiesToEven) {
    const Precision f16 = Precision::F16{};
    const Precision f32 = Precision::F32{};
    const Precision f8 = Precision::F8F143{0};
    const Precision f8_scaled = Precision::F8F143{-3};
    const Case cases[] = {
        {"f32 keeps what it holds", f32, 0.5, 0.5},
        {"f32 tie goes to even", f32, 1.0 + 0x1p-24, 1.0},
        {"f32 above the tie rounds up", f32, 1.0 + 0x1p-24 + 0x1p-40, 1.0 + 0x1p-23},
        {"f16 tie goes to even (down)", f16, 1.0 + 0x1p-11, 1.0},
        {"f16 tie goes to even (up)", f16, 1.0 + 3 * 0x1p-11, 1.0 + 0x1p-9},
        {"f16 largest", f16, 65504.0, 65504.0},
        {"f16 below the overflow tie", f16, 65519.0, 65504.0},
        {"f16 overflow tie becomes infinity", f16, 65520.0, HUGE_VAL},
        {"f16 smallest subnormal", f16, 0x1p-24, 0x1p-24},
        {"f16 half the smallest subnormal ties to zero", f16, 0x1p-25, 0.0},
        {"f16 negative", f16, -1.0 - 0x1p-10 - 0x1p-12, -1.0 - 0x1p-10},
        {"f8 three fraction bits", f8, 1.0625, 1.0},
        {"f8 tie to even upward", f8, 1.1875, 1.25},
        {"f8 largest", f8, 480.0, 480.0},
        {"f8 saturates", f8, 1.0e6, 480.0},
        {"f8 saturates negative", f8, -1.0e6, -480.0},
        {"f8 subnormal spacing", f8, 3 * 0x1p-10, 0x1p-8},
        {"f8 scaled by 2^-3", f8_scaled, 0.1, 0.1015625},
        {"f8 scaled saturates at 480 x 2^-3", f8_scaled, 100.0, 60.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_to(c.precision, c.value), c.rounded) << c.what;
    }
    EXPECT_TRUE(std::isnan(round_to(f16, std::nan(""))));
    // F16 accumulation drops 2^-11 above 1 as an even tie, while F32 accumulation keeps it.
    EXPECT_EQ(round_to(mid::AccumulationPrecision::F16, 1.0 + 0x1p-11), 1.0);
    EXPECT_EQ(round_to(mid::AccumulationPrecision::F32, 1.0 + 0x1p-11), 1.0 + 0x1p-11);
}

}  // namespace
}  // namespace codegen::sim
