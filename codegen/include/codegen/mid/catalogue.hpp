/// @file
/// The default operator catalogue and the builders of its candidates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/mid/candidate.hpp"

namespace codegen::mid {

/// A candidate whose every operand has alignment 8 and no access tail, aliasing Fresh, no memory
/// relations and the operator's default dispatch. For operators of one, two or three inputs.
template <std::size_t N>
    requires(N >= 1 && N <= 3)
OperatorCandidate pointwise_operator_candidate(const MidOperator& operator_, const std::array<TensorFormat, N>& inputs,
                                               const TensorFormat& output);

/// The same from a braced list of input formats: pointwise_operator_candidate(Add{}, {a, b}, out).
template <std::size_t N>
    requires(N >= 1 && N <= 3)
OperatorCandidate pointwise_operator_candidate(const MidOperator& operator_, const TensorFormat (&inputs)[N],
                                               const TensorFormat& output) {
    return pointwise_operator_candidate<N>(operator_, std::to_array(inputs), output);
}

/// A GEMM candidate in the AMP layouts of `tile_count` tiles: operands in `precision`, summed in
/// F32, all alignments 32, the left operand readable `left_tail` bytes past its end, and the
/// result kept apart from the left operand.
OperatorCandidate amp_gemm_operator_candidate(const Precision& precision, std::uint16_t inner, std::uint32_t left_tail,
                                              std::uint16_t tile_count);

/// The eight default candidates for `tile_count` tiles, in catalogue order: GEMM in F16 and F32,
/// then GELU, addition and attention, each in F16 then F32. The tile count reaches only layouts.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

/// The candidates of the operator families with functions (graph/functions.hpp), each of which
/// implements every function of its family: for F16 and then F32, unary on sharded rows and on
/// every tile; binary on rows, on rows with the second and then the first operand on every tile,
/// and all on every tile; row-wise on rows and on every tile; layer normalization on rows (scale
/// and bias on every tile) and on every tile; movements from rows to rows, rows to heads, heads
/// to rows, heads to heads, every tile to rows and every tile to every tile; joinings of rows and
/// rows, rows and every tile, every tile and rows, heads and heads, and on every tile. None of them implements an operator of the default
/// catalogue, so appending them to any catalogue leaves its plans of those operators as they were.
std::vector<OperatorCandidate> function_operator_candidates(std::uint16_t tile_count);

// The default catalogue followed by pointwise candidates whose broadcast operand is replicated, so
// that bias adds of any rank (x [3, 4, 5] + b [5], a scalar) and attention over a shared key and
// value plan: addition with its second, then its first operand replicated, in F16 then F32; then
// attention with key and value replicated, in F16 then F32; then the function families'
// candidates. The first eight entries are the default catalogue's, unchanged, so ties still go to the default plans.
std::vector<OperatorCandidate> extended_operator_candidates(std::uint16_t tile_count);

extern template OperatorCandidate pointwise_operator_candidate<1>(const MidOperator&, const std::array<TensorFormat, 1>&,
                                                                  const TensorFormat&);
extern template OperatorCandidate pointwise_operator_candidate<2>(const MidOperator&, const std::array<TensorFormat, 2>&,
                                                                  const TensorFormat&);
extern template OperatorCandidate pointwise_operator_candidate<3>(const MidOperator&, const std::array<TensorFormat, 3>&,
                                                                  const TensorFormat&);

}  // namespace codegen::mid
