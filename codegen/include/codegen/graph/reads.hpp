/// @file
/// Which elements of its inputs one result element of an elementwise, row-wise or normalizing
/// operation reads: the one rule that tile lowering, the exchange lower bound and the simulator
/// follow for the operator families with functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codegen/graph/operation.hpp"
#include "codegen/support/list_view.hpp"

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

/// Inner positions [lo, hi) of a matrix product that one block step sums over.
struct InnerRange {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
};

/// Which input box a result box reads: the one rule of every operation kind, which tile lowering
/// (the windows a run needs, a GEMM step's right block), the exchange lower bound, the simulator
/// and the machine emulator all follow, so that a new operator states its reads once.
///
/// Writes to [in_lo, in_hi) (input.rank() positions each) the box of input `position`, of shape
/// `input`, that a run of `kind` computing the result box [lo, hi) (output.rank() positions each)
/// of a result of shape `output` reads, and returns whether that box holds any element. `kind`
/// null stands for a conversion (a cast or a rearrangement), which reads the result's own
/// positions. The result box is first cut to the result's real elements; padding reads nothing,
/// and a result box without real elements reads nothing (an empty box, all zeros, is written).
///
/// - element-wise operators and the function families (Gelu, Add, Unary, Binary, RowWise,
///   LayerNormalization): each input axis follows the result axis read_axes gives it, trailing-
///   aligned; an axis of extent 1 is read at 0, and an axis read whole is read whole;
/// - GEMM: the batch axes broadcast; the left operand the result's rows and the inner positions,
///   the right one the inner positions and the result's columns. `inner` is the step's inner
///   range, every inner position when absent; it is not cut to the inner extent (a block step
///   may read an operand's padding);
/// - attention: the batch axes broadcast; the query's rows of the result and all its columns, the
///   key and the value whole in their batch;
/// - movements and joinings: copied_box.
///
/// Shapes that do not fit `kind` (an element-wise, GEMM or attention input of rank above the
/// result's, a GEMM or attention input of rank below 2, a position past the kind's inputs) read
/// nothing.
bool input_box(const OperationKind* kind, std::size_t position, const TensorShape& input, const TensorShape& output,
               const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo, std::uint32_t* in_hi,
               std::optional<InnerRange> inner = std::nullopt);

/// Whether a result of `kind` and shape `output` that has elements reads an element that no input
/// has: an input axis of extent 0 followed by a result axis of another extent. The graph's
/// broadcasting keeps an extent of 1 against 0 (an addition of [4, 0] and [4, 1] gives [4, 1]), so
/// such a result has elements computed from none; no kernel computes it, and planning, the
/// references and the simulator refuse it. A reduction over an empty axis, a matrix product over
/// an empty inner axis and a copy of nothing read no missing element: their results are defined.
bool reads_missing_elements(const OperationKind& kind, support::ListView<TensorShape> inputs,
                            const TensorShape& output);

}  // namespace codegen::graph
