// Reference evaluation: what a compute graph means, and what its plan computes, on whole tensors.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/tensor.hpp"

namespace codegen::sim {

/// The graph's outputs, in output order, computed in double precision from `inputs` (by input
/// name; every input needs a tensor of its shape; extra names are ignored):
/// - `gemm`: batched matrix product, batch axes broadcast as shape inference broadcasts them;
/// - `add`: element-wise sum, broadcast the same way;
/// - `gelu`: 0.5 x (1 + erf(x / sqrt 2));
/// - `flash_attention`: softmax(Q K^T / sqrt d) V over the last two axes, d the query's last
///   extent, batch axes broadcast;
/// - `repeat`: carried values threaded through the iterations, invariants fixed, one element
///   of each iterated sequence per iteration; a count of 0 returns the carried inputs.
std::expected<std::vector<HostTensor>, SimError> evaluate(const graph::ComputeGraph& graph, const TensorMap& inputs);

/// The values of a planned graph, computed with the precisions its plan chose, and how far each
/// can be from the exact value of the graph it was planned from.
struct PlannedValues {
    /// One entry per mid-level value, at the position of its id: its elements, or none for a
    /// value never computed (the body of a loop that runs 0 times). Loop body values hold their
    /// last iteration.
    std::vector<std::optional<HostTensor>> values;
    /// For each value, element by element, a bound on the distance between the value computed
    /// here and the exact result of the graph on the same inputs: every rounding step the plan
    /// makes, added up as it happens, and the inputs' bounds carried through each operation.
    std::vector<std::optional<HostTensor>> error_bounds;
    /// For each value, element by element, the scale of that distance when the roundings act as
    /// random errors of mean 0, in two parts added here: one independent from element to element
    /// (a GEMM adds its many roundings, and the terms by which its operands' errors move it, as
    /// the root of the sum of their squares) and one the elements along a sum may share (a GEMM
    /// adds it as it is, and its own roundings as their signed sum). It is no bound; `check`
    /// holds outputs to the smaller of the bound and `spread_reach` times this (see
    /// `OutputCheck::tolerance`).
    std::vector<std::optional<HostTensor>> error_spreads;
    /// The graph's outputs, in output order.
    std::vector<HostTensor> outputs;
};

/// How many spreads an error may reach before `check` counts it as beyond the plan. Under the
/// model of independent roundings of mean 0 a sum's error passes 16 times its spread with a
/// probability below 10^-55 (Hoeffding's inequality); errors shared along a sum (a sum whose
/// roundings all go one way) are counted as they add up, in the spread's common part.
inline constexpr double spread_reach = 16;

/// The planned graph evaluated on whole tensors as its plan prescribes: every input rounded to
/// its precision on arrival, every value rounded to its precision when produced, a cast rounds,
/// a rearrangement keeps the values, a GEMM sums in its plan's accumulate precision (rounding
/// after every product is added) and, when the plan blocks the inner axis, stores the output in
/// its precision after every inner block, as blocked GEMM runs do. Attention is computed in
/// double and rounded once. Inputs are found by the planned graph's input names.
std::expected<PlannedValues, SimError> evaluate_planned(const mid::MidGraph& graph, const TensorMap& inputs);

}  // namespace codegen::sim
