/// @file
/// Keeping planning at or above a precision: which candidates compute at least as finely as a
/// floor, and the catalogue cut down to them.
///
/// Planning as such chooses precisions by cost alone, so the default catalogue's cheaper F16
/// candidates win over F32 ones and a float32 graph computes in half precision. A caller that
/// wants every value kept at least at some precision (for a model, the precision of its element
/// type) plans from the catalogue restricted here: every plan then computes in the floor's
/// precision or a wider one, planning itself is unchanged, and ties still go to the candidate
/// that comes first.
#pragma once

#include <vector>

#include "codegen/mid/candidate.hpp"

namespace codegen::mid {

/// Whether `precision` is at least as wide as `floor`: F32 is wider than F16, which is wider
/// than F8F143 (whatever its scale exponent; two F8F143 precisions are as wide as each other).
bool at_least(const Precision& precision, const Precision& floor);

/// The same for a precision of sums: F32 sums are F32-wide, F16 sums F16-wide.
bool at_least(AccumulationPrecision precision, const Precision& floor);

/// Whether every precision `candidate` holds or computes values in is at least `floor`: the
/// format of each operand and of the result, and every precision its operator carries (a GEMM's
/// multiplication and accumulation, attention's accumulation).
bool computes_at_least(const OperatorCandidate& candidate, const Precision& floor);

/// The candidates that compute at least in `floor` (computes_at_least), in their order.
std::vector<OperatorCandidate> candidates_at_least(std::vector<OperatorCandidate> candidates, const Precision& floor);

}  // namespace codegen::mid
