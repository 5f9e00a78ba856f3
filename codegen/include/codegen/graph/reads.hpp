/// @file
/// Which elements of its inputs one result element of an elementwise, row-wise or normalizing
/// operation reads: the one rule that tile lowering, the exchange lower bound and the simulator
/// follow for the operator families with functions.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "codegen/graph/operation.hpp"

namespace codegen::graph {

/// Whether `kind` is an operator family with functions (Unary, Binary, RowWise, LayerNormalization,
/// Movement, Join).
bool has_function(const OperationKind& kind);

/// For each axis of input `position` (of rank `input_rank`) of an operation of `kind` whose
/// result has rank `output_rank`: the result axis whose positions it reads (trailing-aligned, as
/// broadcasting aligns), or nullopt when a run reads the axis whole (a row-wise function's axes,
/// the normalized axes of layer normalization's input, every axis of a movement or a joining,
/// whose reads are given by movement_source_box and join_source_box instead). An input axis of extent 1 under a result
/// axis of another extent is read at position 0: the callers narrow it.
std::vector<std::optional<std::size_t>> read_axes(const OperationKind& kind, std::size_t position,
                                                  std::size_t input_rank, std::size_t output_rank);

/// Whether `kind` copies elements rather than computing them: a movement or a joining, whose reads
/// are the boxes of copied_box.
bool copies(const OperationKind& kind);

/// For a movement or a joining (`kind` of either): writes to [in_lo, in_hi) the box of input
/// `position` (of shape `input`) that the result box [lo, hi) (not empty, inside `output`) reads,
/// and returns whether it reads any of it (an empty box when not); nullopt for another kind.
std::optional<bool> copied_box(const OperationKind& kind, std::size_t position, const TensorShape& input,
                               const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi,
                               std::uint32_t* in_lo, std::uint32_t* in_hi);

}  // namespace codegen::graph
