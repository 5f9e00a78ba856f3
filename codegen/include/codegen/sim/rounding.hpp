// How each precision rounds a real number: the arithmetic the simulator and the references share.
#pragma once

#include "codegen/mid/mid_graph.hpp"

namespace codegen::sim {

/// `value` rounded to the nearest number `precision` can hold:
/// - `F32`: IEEE binary32, round to nearest, ties to even; values beyond its range become
///   infinities.
/// - `F16`: IEEE binary16 (1 sign, 5 exponent, 10 fraction bits, subnormals included), round to
///   nearest, ties to even; values beyond 65504 round to infinity as IEEE does.
/// - `F8F143 { scale_exponent: s }`: 1 sign, 4 exponent and 3 fraction bits, exponent bias 7, with
///   subnormals and no infinities or NaN; the number held is that value times 2^s. Round to
///   nearest, ties to even, saturating at the largest magnitude, 480 x 2^s.
/// NaN stays NaN in every precision.
double round_to(const mid::Precision& precision, double value);

/// `value` rounded to an accumulation precision (`F16` or `F32`).
double round_to(mid::AccumulationPrecision precision, double value);

}  // namespace codegen::sim
