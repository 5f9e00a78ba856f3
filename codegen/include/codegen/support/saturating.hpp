/// @file
/// Saturating arithmetic on 64-bit counts and costs.
#pragma once

#include <cstdint>
#include <limits>

namespace codegen::support {

/// a + b, or 2^64 - 1 when the sum does not fit: a count that stops at the largest value rather
/// than wrapping to a small one, so that it still compares as large.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

/// a x b, or 2^64 - 1 when the product does not fit; 0 when either is 0.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace codegen::support
