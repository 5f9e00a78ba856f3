// The arithmetic of every operation on rectangular patches of whole tensors, shared by the exact
// reference, the planned reference and the simulator, so that the last two agree to the bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codegen/graph/reads.hpp"
#include "codegen/graph/types.hpp"
#include "codegen/mid/mid_graph.hpp"

namespace codegen::sim::detail {

using graph::TensorShape;
using Position = std::vector<std::uint32_t>;

// Positions [lo[a], hi[a]) of every axis a of a tensor.
struct Box {
    Position lo;
    Position hi;

    std::size_t rank() const { return lo.size(); }
    std::uint64_t count() const;
    bool empty() const { return count() == 0; }
    bool contains(const Position& position) const;
    // The row-major offset of `position`, which the box holds, among the box's elements.
    std::size_t offset(const std::uint32_t* position) const {
        std::size_t at = 0;
        for (std::size_t axis = 0; axis < lo.size(); ++axis) at = at * (hi[axis] - lo[axis]) + (position[axis] - lo[axis]);
        return at;
    }
    std::size_t offset(const Position& position) const { return offset(position.data()); }
    // The position at row-major `offset` among the box's elements.
    Position position(std::size_t offset) const;
    // The whole of a shape.
    static Box whole(const TensorShape& shape);
    // This box cut to the positions below `shape` (its real elements).
    Box clipped(const TensorShape& shape) const;
    // The positions both boxes hold; empty when they do not meet or differ in rank.
    Box intersection(const Box& other) const;

    friend bool operator==(const Box&, const Box&) = default;
};

// Whether a position lies within a shape (a padded patch also holds positions beyond it).
inline bool inside(const Position& position, const TensorShape& shape) {
    for (std::size_t axis = 0; axis < position.size(); ++axis) {
        if (position[axis] >= shape.dimensions[axis]) return false;
    }
    return true;
}

// Values over a box of a tensor, row-major within the box.
struct Patch {
    Box box;
    std::vector<double> data;

    static Patch zeros(Box box);
    std::size_t offset(const std::uint32_t* position) const { return box.offset(position); }
    double at(const std::uint32_t* position) const { return data[offset(position)]; }
};

// Calls f(position) for every position of a non-empty box, last axis fastest.
template <class F>
void for_each_position(const Box& box, F&& f) {
    if (box.empty()) return;
    Position position = box.lo;
    const std::size_t rank = box.rank();
    while (true) {
        f(static_cast<const Position&>(position));
        std::size_t axis = rank;
        while (axis > 0) {
            --axis;
            if (++position[axis] < box.hi[axis]) break;
            position[axis] = box.lo[axis];
            if (axis == 0) return;
        }
        if (rank == 0) return;
    }
}

// How results are rounded: to a precision, or not at all (the exact reference).
struct Rounder {
    std::optional<mid::Precision> precision;
    std::optional<mid::AccumulationPrecision> accumulation;

    double operator()(double value) const;
};

// How far rounding moved a value: |rounded - exact|, 0 where both are the same infinity (a mask
// of -infinity stays exact), infinite where the rounding overflowed, NaN where `exact` is.
inline double rounding_size(double rounded, double exact) {
    return rounded == exact ? 0.0 : std::abs(rounded - exact);
}

// The input position that output position `out` reads under trailing-aligned broadcasting: the
// output's extra leading axes dropped, axes of extent 1 read at 0.
void broadcast_position(const Position& out, const TensorShape& input, std::uint32_t* in);

// The box of input `position`, of shape `input`, that a run of `kind` (null: a conversion)
// writing `out` of a result of shape `output` reads: graph::input_box, the rule tile lowering and
// the exchange lower bound follow too. `inner` is a GEMM step's inner range.
Box read_box(const graph::OperationKind* kind, std::size_t position, const Box& out, const TensorShape& output,
             const TensorShape& input, std::optional<graph::InnerRange> inner = std::nullopt);
// Whether inputs of these shapes give `output` under the shape rule of `kind`, reading no element
// they do not have (graph::reads_missing_elements); a conversion takes one input of the output's
// shape.
bool kernel_fits(const graph::OperationKind* kind, const std::vector<TensorShape>& inputs, const TensorShape& output);
// One run of `kind` (null: a conversion): `in` hold the boxes read_box gives, `inner` is a GEMM
// step's inner range and `previous` the output's values before an accumulating step. The one
// dispatch from an operation to its kernel that the simulator and the kernel entry share; the
// shapes must fit (kernel_fits).
void run_kernel(const graph::OperationKind* kind, const std::vector<const Patch*>& in,
                const std::vector<TensorShape>& shapes, const TensorShape& output, graph::InnerRange inner,
                const Patch* previous, const Rounder& accumulate, const Rounder& round, Patch& out);

// Each kernel fills `out` (its box set, its data sized) for every position of its box: positions
// beyond `output` (padding) become 0; the others are computed from the operands, which must hold
// what the kernel reads there. `rounding`, when given, gains at each position the size of every
// rounding step the kernel made there.
void add(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
         const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding);
void gelu(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding);
void convert(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding);

// Which error figure a kernel carries: the worst-case bound, or the spread (the scale of the
// error when the roundings are independent, see planned_reference.cpp), for which softmax and
// layer normalization move independent errors as they do to first order.
enum class ErrorKind : std::uint8_t { Bound, Spread };

// The operator families with functions (unary, binary, row-wise, layer normalization, movements
// and joinings). With `errors` (the inputs' error figures over the same boxes) and `error`, each
// real position of `error` gains how far the inputs' errors move the result there.
void function_kernel(const graph::OperationKind& kind, const std::vector<const Patch*>& in,
                     const std::vector<TensorShape>& shapes, const TensorShape& output, const Rounder& round,
                     Patch& out, Patch* rounding, const std::vector<const Patch*>* errors = nullptr,
                     Patch* error = nullptr, ErrorKind error_kind = ErrorKind::Bound);

// Attention reads, for an output row, the query's row (every column), and every row and column of
// the key and the value in the broadcast batch.
void attention(const Patch& query, const TensorShape& query_shape, const Patch& key, const TensorShape& key_shape,
               const Patch& value, const TensorShape& value_shape, const TensorShape& output, const Rounder& round,
               Patch& out, Patch* rounding);

// Beside the sizes of a long sum's roundings: the sum of their squares and their sum with signs
// (how far they moved the result, exactly), over the output's box.
struct RoundingSums {
    Patch* squares = nullptr;
    Patch* net = nullptr;
};
// A GEMM step over inner positions [inner_lo, inner_hi): out = previous (or 0) + sum over the
// inner positions of left x right, each partial sum rounded by `accumulate`, the result by
// `round`. `previous` holds out's box and may be `out` itself. With `rounding`,
// `sums_of_roundings` (both its patches) gains the same steps.
void gemm_step(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
               const TensorShape& output, std::uint32_t inner_lo, std::uint32_t inner_hi, const Patch* previous,
               const Rounder& accumulate, const Rounder& round, Patch& out, Patch* rounding,
               const RoundingSums* sums_of_roundings = nullptr);

// A GEMM operand with its errors over the same box: the worst-case bound and the spread (see
// planned_reference.cpp); none for an operand known exactly.
struct GemmOperand {
    const Patch* values = nullptr;
    const Patch* bound = nullptr;
    const Patch* spread = nullptr;
    const Patch* common = nullptr;
};
// How far the operands' errors move a whole GEMM's result (over the whole inner axis), at every
// real position of `bound`'s box: `bound` = sum over k of |a| e_b + e_a (|b| + e_b) with the
// operands' bounds; `spread` = the root of the sum over k of the squares of the same terms with
// the operands' spreads (independent errors); `common` = |sum_k b| mean_k(c_a) + |sum_k a|
// mean_k(c_b) with the operands' common parts c (an error shared along the axis). All boxes are
// the output's.
void gemm_error(const GemmOperand& left, const TensorShape& left_shape, const GemmOperand& right,
                const TensorShape& right_shape, const TensorShape& output, Patch& bound, Patch& spread, Patch& common);

}  // namespace codegen::sim::detail
