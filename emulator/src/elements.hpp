// Elements in tile memory: the bytes of every precision the machine computes in.
#pragma once

#include <cstdint>

#include "codegen/mid/precision.hpp"

namespace vek_emulator::detail {

using codegen::mid::Precision;

// The value of an element's bytes (least significant first).
double decode_element(const Precision& precision, const std::uint8_t* at);

// Writes `value`, rounded to the precision, as its bytes. The one-byte format has no NaN: a NaN
// is written as the largest negative magnitude. `exact` says the value is one of the precision's
// numbers already (a kernel's result).
void encode_element(const Precision& precision, double value, std::uint8_t* at, bool exact = false);

}  // namespace vek_emulator::detail
