// The arithmetic of every operation on rectangular patches of whole tensors.
#include "kernels.hpp"

#include <algorithm>
#include <cmath>

#include "codegen/sim/rounding.hpp"

namespace codegen::sim::detail {

namespace {

// An empty box of `rank` axes.
Box nothing(std::size_t rank) { return Box{Position(rank, 0), Position(rank, 0)}; }

// The batch part of an input's position for an output position, broadcast.
void batch_position(const Position& out, const TensorShape& input, Position& in) {
    // Input batch axes line up with the output's trailing batch axes, and an extent of 1
    // broadcasts to index 0. For example, an output position [4,3,i,j] and an input of shape
    // [3,K,N] give input_batch 1 and output_batch 2, so in[0] = out[1]. Only the batch axes are
    // written; callers set the last two themselves.
    const std::size_t input_batch = input.rank() - 2;
    const std::size_t output_batch = out.size() - 2;
    for (std::size_t axis = 0; axis < input_batch; ++axis) {
        in[axis] = input.dimensions[axis] == 1 ? 0 : out[axis + output_batch - input_batch];
    }
}

// A null rounding patch turns tracking off; otherwise each element's rounding size accumulates at
// the same offset as its value.
void record(Patch* rounding, std::size_t offset, double rounded, double exact) {
    if (rounding != nullptr) rounding->data[offset] += rounding_size(rounded, exact);
}

// Walks `out`'s box: 0 at the positions beyond `output` (padding), round(exact) at the others,
// where exact = compute(position, offset), each rounding step recorded.
template <class Compute>
void fill(const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding, Compute compute) {
    // `offset` advances once per visited position, so it indexes out.data in the walk order of
    // for_each_position.
    std::size_t offset = 0;
    for_each_position(out.box, [&](const Position& position) {
        double result = 0;
        // Padding positions are set to 0 without calling `compute`, so a kernel never reads an
        // operand for an element the tensor lacks.
        if (inside(position, output)) {
            const double exact = compute(position, offset);
            result = round(exact);
            record(rounding, offset, result, exact);
        }
        out.data[offset++] = result;
    });
}

}  // namespace

// Product of the extents; an empty or inverted axis gives 0, and rank 0 gives 1. For example, lo
// [0,2] and hi [3,5] give 3 * 3 = 9.
std::uint64_t Box::count() const {
    std::uint64_t total = 1;
    for (std::size_t axis = 0; axis < lo.size(); ++axis) {
        if (hi[axis] <= lo[axis]) return 0;
        total *= hi[axis] - lo[axis];
    }
    return total;
}

// Bounds are half-open, and a position of another rank is never contained.
bool Box::contains(const Position& position) const {
    if (position.size() != lo.size()) return false;
    for (std::size_t axis = 0; axis < lo.size(); ++axis) {
        if (position[axis] < lo[axis] || position[axis] >= hi[axis]) return false;
    }
    return true;
}

Box Box::whole(const TensorShape& shape) {
    return Box{Position(shape.rank(), 0), Position(shape.dimensions.begin(), shape.dimensions.end())};
}

// Each hi is cut to the shape's extent but never below lo, so an axis lying wholly beyond the
// shape becomes empty rather than inverted: lo 6, hi 10, extent 4 gives hi = max(6, 4) = 6. Lo is
// kept, and axes past the shape's rank are left as they are.
Box Box::clipped(const TensorShape& shape) const {
    Box box = *this;
    for (std::size_t axis = 0; axis < box.rank() && axis < shape.rank(); ++axis) {
        box.hi[axis] = std::max(box.lo[axis], std::min(box.hi[axis], shape.dimensions[axis]));
    }
    return box;
}

// A rank mismatch gives an empty box. Disjoint axes get hi clamped up to lo: [0,2) and [4,6) give
// lo 4, hi max(4, 2) = 4, which is empty. [0,5) and [3,8) give [3,5).
Box Box::intersection(const Box& other) const {
    if (other.rank() != rank()) return nothing(rank());
    Box box = *this;
    for (std::size_t axis = 0; axis < rank(); ++axis) {
        box.lo[axis] = std::max(lo[axis], other.lo[axis]);
        box.hi[axis] = std::max(box.lo[axis], std::min(hi[axis], other.hi[axis]));
    }
    return box;
}

// One zero per element of the box; an empty box gets no data.
Patch Patch::zeros(Box box) {
    Patch patch;
    patch.data.assign(box.count(), 0.0);
    patch.box = std::move(box);
    return patch;
}

// Inverts an offset with the last axis varying fastest. For lo [1,2], hi [3,5] (extents 2 and 3),
// offset 4 gives axis 1 = 2 + 4 % 3 = 3, then offset 1 gives axis 0 = 1 + 1 % 2 = 2, so the
// position is [2,3]. An empty axis maps to its lo.
Position Box::position(std::size_t offset) const {
    Position position(rank());
    for (std::size_t axis = rank(); axis-- > 0;) {
        const std::uint32_t extent = hi[axis] > lo[axis] ? hi[axis] - lo[axis] : 0;
        position[axis] = lo[axis] + (extent == 0 ? 0 : static_cast<std::uint32_t>(offset % extent));
        offset = extent == 0 ? 0 : offset / extent;
    }
    return position;
}

// The output precision takes priority over the accumulation precision; with neither set, the value
// passes through exactly.
double Rounder::operator()(double value) const {
    if (precision) return round_to(*precision, value);
    if (accumulation) return round_to(*accumulation, value);
    return value;
}

// Aligns the input's axes with the trailing axes of `out`, and an extent of 1 reads index 0. For
// example, out [2,5,7] and input shape [5,1] give offset 1 and in = [5,0]. This needs out.size()
// >= input.rank().
void broadcast_position(const Position& out, const TensorShape& input, std::uint32_t* in) {
    const std::size_t offset = out.size() - input.rank();
    for (std::size_t axis = 0; axis < input.rank(); ++axis) {
        in[axis] = input.dimensions[axis] == 1 ? 0 : out[axis + offset];
    }
}

// Each output element reads each operand at its own broadcast position; `a` and `b` are scratch
// positions reused from one element to the next.
void add(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
         const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding) {
    Position a(left_shape.rank());
    Position b(right_shape.rank());
    fill(output, round, out, rounding, [&](const Position& position, std::size_t) {
    broadcast_position(position, left_shape, a.data());
    broadcast_position(position, right_shape, b.data());
    return left.at(a.data()) + right.at(b.data());
    });
}

namespace {

// out = round(f(input)) at every real position of out's box, 0 in its padding.
template <class F>
void elementwise(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding, F f) {
    // The input is read at the output position itself, so its patch must have the output's rank
    // and cover every real position of out's box.
    fill(output, round, out, rounding,
         [&](const Position& position, std::size_t) { return f(input.at(position.data())); });
}

}  // namespace

// The erf form of GELU, with no tanh approximation.
void gelu(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding) {
    elementwise(input, output, round, out, rounding,
                [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); });
}

// An identity kernel: values change only through `round`, and padding is zeroed by `fill`.
void convert(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding) {
    elementwise(input, output, round, out, rounding, [](double x) { return x; });
}

// Each output element is softmax(q·k * scale) weighted over the value rows. The scale is
// 1/sqrt(depth), so a depth of 64 gives 0.125. The weights depend only on the batch and row, so
// they are cached in `weights` and recomputed only when the position's prefix (every axis but the
// last) changes. Within one row, consecutive elements reuse the cache.
void attention(const Patch& query, const TensorShape& query_shape, const Patch& key, const TensorShape& key_shape,
               const Patch& value, const TensorShape& value_shape, const TensorShape& output, const Rounder& round,
               Patch& out, Patch* rounding) {
    const std::uint32_t depth = query_shape.dimensions[query_shape.rank() - 1];
    const std::uint32_t keys = key_shape.dimensions[key_shape.rank() - 2];
    const double scale = 1.0 / std::sqrt(static_cast<double>(depth));
    Position q(query_shape.rank());
    Position k(key_shape.rank());
    Position v(value_shape.rank());
    std::vector<double> weights(keys);
    Position row_of_weights;  // the batch and row the weights were computed for
    double total = 0;
    fill(output, round, out, rounding, [&](const Position& position, std::size_t) {
        const std::size_t rank = position.size();
        // `row_of_weights` is empty before the first element, which forces the first computation.
        if (row_of_weights.empty() || !std::equal(position.begin(), position.end() - 1, row_of_weights.begin())) {
            row_of_weights.assign(position.begin(), position.end() - 1);
            batch_position(position, query_shape, q);
            batch_position(position, key_shape, k);
            q[q.size() - 2] = position[rank - 2];
            // Subtracting the largest score keeps every exp at or below 1, and dividing by `total`
            // cancels the shift.
            double largest = -HUGE_VAL;
            for (std::uint32_t j = 0; j < keys; ++j) {
                k[k.size() - 2] = j;
                double score = 0;
                for (std::uint32_t c = 0; c < depth; ++c) {
                    q[q.size() - 1] = c;
                    k[k.size() - 1] = c;
                    score += query.at(q.data()) * key.at(k.data());
                }
                weights[j] = score * scale;
                largest = std::max(largest, weights[j]);
            }
            total = 0;
            for (double& weight : weights) {
                weight = std::exp(weight - largest);
                total += weight;
            }
        }
        batch_position(position, value_shape, v);
        v[v.size() - 1] = position[rank - 1];
        double sum = 0;
        for (std::uint32_t j = 0; j < keys; ++j) {
            v[v.size() - 2] = j;
            sum += weights[j] * value.at(v.data());
        }
        // With no keys the sum would be 0/0, so the element is 0 instead.
        return keys == 0 ? 0.0 : sum / total;
    });
}

namespace {

// Calls f with a function that rounds as `round` does, the common cases spelled out so that the
// inner loops of long sums inline them.
template <class F>
void with_rounding(const Rounder& round, F&& f) {
    // A cast through float rounds to the nearest f32, the same result as the general rounder but
    // cheap enough to inline. The branches follow Rounder's priority: output precision first, then
    // accumulation.
    const auto to_f32 = [](double value) { return static_cast<double>(static_cast<float>(value)); };
    const auto general = [&round](double value) { return round(value); };
    if (round.precision) {
        if (round.precision->is<mid::Precision::F32>()) return f(to_f32);
        return f(general);
    }
    if (round.accumulation) {
        if (*round.accumulation == mid::AccumulationPrecision::F32) return f(to_f32);
        return f(general);
    }
    // With no precision set, an identity is passed.
    return f([](double value) { return value; });
}

// Calls row(position, start, columns) for every row of `out`'s box (its last axis), `start` the
// row's offset in the box and `columns` how many of its elements are real (the rest is padding,
// which it zeroes).
template <class Row>
void for_each_row(const TensorShape& output, Patch& out, Row&& row) {
    // `rows` collapses the last axis to its first column, so each visited position is the start of
    // one row. `real` counts the columns below the output's last extent. For example, a last axis
    // of [6,10) with extent 8 gives width 4 and real 2, and after `row` runs the row's last two
    // elements are set to 0. A rank-0 box is one row of one element.
    const std::size_t rank = out.box.rank();
    if (out.box.empty()) return;
    if (rank == 0) {
        row(out.box.lo, std::size_t{0}, std::uint32_t{1});
        return;
    }
    const std::uint32_t first = out.box.lo[rank - 1];
    const std::uint32_t width = out.box.hi[rank - 1] - first;
    const std::uint32_t end = std::min(out.box.hi[rank - 1], output.dimensions[rank - 1]);
    const std::uint32_t real = end > first ? end - first : 0;
    Box rows = out.box;
    rows.hi[rank - 1] = first + 1;
    for_each_position(rows, [&](const Position& position) {
        const std::size_t start = out.box.offset(position);
        // A row whose leading axes fall outside the output is all padding: 0 columns, fully
        // zeroed.
        const std::uint32_t columns = inside(position, output) ? real : 0;
        row(position, start, columns);
        std::fill(out.data.begin() + static_cast<std::ptrdiff_t>(start + columns),
                  out.data.begin() + static_cast<std::ptrdiff_t>(start + width), 0.0);
    });
}

// Where a GEMM's operands start for the output row at `position`: the left operand's row at
// inner position `inner`, the right operand's row `inner` at the row's first column.
struct GemmRow {
    // The left operand's row starts at the inner position given to gemm_row and is contiguous
    // along the inner axis, its last axis.
    const double* left;
    const double* right;
    // The width of the right patch's last axis, so inner row k of the right operand begins k *
    // right_step values past `right`.
    std::size_t right_step;
};

// The batch axes are broadcast as in batch_position, then the last two are set for this row. Both
// patches must cover these positions.
GemmRow gemm_row(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
                 const Position& position, std::uint32_t inner, Position& a, Position& b) {
    const std::size_t rank = position.size();
    batch_position(position, left_shape, a);
    batch_position(position, right_shape, b);
    a[a.size() - 2] = position[rank - 2];
    a[a.size() - 1] = inner;
    b[b.size() - 2] = inner;
    b[b.size() - 1] = position[rank - 1];
    const std::size_t right_row = right.box.hi[right_shape.rank() - 1] - right.box.lo[right_shape.rank() - 1];
    return GemmRow{&left.data[left.offset(a.data())], &right.data[right.offset(b.data())], right_row};
}

}  // namespace

// For each real output element, the sum starts from `previous` (or 0), adds left[k] * right[k] for
// k across [inner_lo, inner_hi) with `accumulate` applied after every addition, and is then
// rounded once with `round`. When `rounding` is given it collects the size of every rounding step
// per element; `sums_of_roundings`, if given, also collects their squares and signed amounts.
void gemm_step(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
               const TensorShape& output, std::uint32_t inner_lo, std::uint32_t inner_hi, const Patch* previous,
               const Rounder& accumulate, const Rounder& round, Patch& out, Patch* rounding,
               const RoundingSums* sums_of_roundings) {
    Patch* const rounding_squares = sums_of_roundings != nullptr ? sums_of_roundings->squares : nullptr;
    Patch* const rounding_net = sums_of_roundings != nullptr ? sums_of_roundings->net : nullptr;
    Position a(left_shape.rank());
    Position b(right_shape.rank());
    std::vector<double> sums;
    // Row by row, the inner axis outside the columns: every element still sums its products in
    // inner order, each partial sum rounded, as one element at a time would.
    with_rounding(accumulate, [&](auto accumulated) {
        with_rounding(round, [&](auto rounded) {
            for_each_row(output, out, [&](const Position& position, std::size_t start, std::uint32_t columns) {
                // Padding rows need no work here: for_each_row has already zeroed them.
                if (columns == 0) return;
                sums.assign(columns, 0.0);
                if (previous != nullptr) {
                    // The previous values are read at the same row position, in the previous
                    // patch's own layout.
                    const double* before = &previous->data[previous->box.offset(position)];
                    std::copy_n(before, columns, sums.begin());
                }
                double* const steps = rounding != nullptr ? &rounding->data[start] : nullptr;
                double* const squares = rounding_squares != nullptr ? &rounding_squares->data[start] : nullptr;
                double* const net = rounding_net != nullptr ? &rounding_net->data[start] : nullptr;
                // An empty inner range adds nothing, and the final rounding is applied to the
                // starting sums.
                if (inner_lo < inner_hi) {
                    const GemmRow row = gemm_row(left, left_shape, right, right_shape, position, inner_lo, a, b);
                    for (std::uint32_t k = 0; k < inner_hi - inner_lo; ++k) {
                        const double factor = row.left[k];
                        const double* const values = row.right + k * row.right_step;
                        if (steps == nullptr) {
                            for (std::uint32_t j = 0; j < columns; ++j) sums[j] = accumulated(sums[j] + factor * values[j]);
                            continue;
                        }
                        for (std::uint32_t j = 0; j < columns; ++j) {
                            const double exact = sums[j] + factor * values[j];
                            sums[j] = accumulated(exact);
                            const double size = rounding_size(sums[j], exact);
                            steps[j] += size;
                            if (squares != nullptr) {
                                squares[j] += size * size;
                                // The signed amount is recorded only for a step that actually
                                // rounded.
                                net[j] += size == 0 ? 0.0 : sums[j] - exact;
                            }
                        }
                    }
                }
                for (std::uint32_t j = 0; j < columns; ++j) {
                    // The output rounding is recorded like an accumulation step, so `steps` holds
                    // every rounding the element went through.
                    const double result = rounded(sums[j]);
                    const double size = rounding_size(result, sums[j]);
                    if (steps != nullptr) steps[j] += size;
                    if (squares != nullptr) {
                        squares[j] += size * size;
                        net[j] += size == 0 ? 0.0 : result - sums[j];
                    }
                    out.data[start + j] = result;
                }
            });
        });
    });
}

// Propagates error estimates through a whole GEMM, across every inner position 0..inner. `bound`
// gets sum |a| e_b + e_a (|b| + e_b), `spread` the root of the sum of each product term's error
// squared, and `common` the shift caused by error parts shared along the inner axis. Missing
// bound, spread or common patches count as zero error.
void gemm_error(const GemmOperand& left, const TensorShape& left_shape, const GemmOperand& right,
                const TensorShape& right_shape, const TensorShape& output, Patch& bound, Patch& spread, Patch& common) {
    const std::uint32_t inner = left_shape.dimensions[left_shape.rank() - 1];
    Position a(left_shape.rank());
    Position b(right_shape.rank());
    std::vector<double> first;
    std::vector<double> second;
    std::vector<double> squares;
    std::vector<double> column_sums;
    std::vector<double> column_commons;
    const double* summed_columns = nullptr;
    for_each_row(output, bound, [&](const Position& position, std::size_t start, std::uint32_t columns) {
        if (columns == 0) return;
        // The bound sums |a| e_b and e_a (|b| + e_b) apart, each in inner order, and adds them.
        first.assign(columns, 0.0);
        second.assign(columns, 0.0);
        squares.assign(columns, 0.0);
        double row_sum = 0;
        double row_common = 0;
        if (inner > 0) {
            const GemmRow values = gemm_row(*left.values, left_shape, *right.values, right_shape, position, 0, a, b);
            // Error patches share the layout of their values patch, so a pointer at some offset
            // into the values maps to the same offset in the error patch; an absent patch gives
            // null.
            const auto at = [&](const Patch* patch, const double* base, const Patch& of) {
                return patch == nullptr ? nullptr : patch->data.data() + (base - of.data.data());
            };
            const double* const left_bound = at(left.bound, values.left, *left.values);
            const double* const left_spread = at(left.spread, values.left, *left.values);
            const double* const left_common = at(left.common, values.left, *left.values);
            const double* const right_bound = at(right.bound, values.right, *right.values);
            const double* const right_spread = at(right.spread, values.right, *right.values);
            const double* const right_common = at(right.common, values.right, *right.values);
            // The right operand's column sums are the same for every row of one batch.
            if (values.right != summed_columns || columns != column_sums.size()) {
                summed_columns = values.right;
                column_sums.assign(columns, 0.0);
                column_commons.assign(columns, 0.0);
                for (std::uint32_t k = 0; k < inner; ++k) {
                    const std::size_t row = k * values.right_step;
                    for (std::uint32_t j = 0; j < columns; ++j) column_sums[j] += values.right[row + j];
                    if (right_common != nullptr) {
                        for (std::uint32_t j = 0; j < columns; ++j) column_commons[j] += right_common[row + j];
                    }
                }
            }
            for (std::uint32_t k = 0; k < inner; ++k) {
                const double x = std::abs(values.left[k]);
                const double* const y = values.right + k * values.right_step;
                const std::size_t row = k * values.right_step;
                if (right_bound != nullptr) {
                    for (std::uint32_t j = 0; j < columns; ++j) first[j] += x * right_bound[row + j];
                }
                if (left_bound != nullptr) {
                    const double e = left_bound[k];
                    if (right_bound != nullptr) {
                        for (std::uint32_t j = 0; j < columns; ++j) second[j] += e * (std::abs(y[j]) + right_bound[row + j]);
                    } else {
                        for (std::uint32_t j = 0; j < columns; ++j) second[j] += e * std::abs(y[j]);
                    }
                }
                // The spread takes each product's term as an independent error (the root of the
                // sum of their squares); an error part common along the inner axis moves the sum
                // by |sum_k b_k| times its mean size in a, and the same for b.
                const double v = left_spread != nullptr ? left_spread[k] : 0.0;
                // `row_sum` is signed and takes its absolute value only at the end, following the
                // |sum_k b_k| rule in the comment above.
                row_sum += values.left[k];
                row_common += left_common != nullptr ? left_common[k] : 0.0;
                if (right_spread != nullptr) {
                    for (std::uint32_t j = 0; j < columns; ++j) {
                        const double w = right_spread[row + j];
                        const double term = x * w + v * (std::abs(y[j]) + w);
                        squares[j] += term * term;
                    }
                } else if (v != 0) {
                    for (std::uint32_t j = 0; j < columns; ++j) {
                        const double term = v * std::abs(y[j]);
                        squares[j] += term * term;
                    }
                }
            }
        }
        // `count` is the divisor for the mean common part, kept at 1 when there are no inner
        // positions. The cache is also cleared so that `common` comes out 0 for such rows.
        const double count = inner > 0 ? static_cast<double>(inner) : 1.0;
        if (inner == 0) {
            column_sums.assign(columns, 0.0);
            column_commons.assign(columns, 0.0);
            summed_columns = nullptr;
        }
        for (std::uint32_t j = 0; j < columns; ++j) {
            // `first` and `second` are summed separately in inner order and added only here.
            bound.data[start + j] = first[j] + second[j];
            spread.data[start + j] = std::sqrt(squares[j]);
            common.data[start + j] =
                std::abs(column_sums[j]) * (row_common / count) + std::abs(row_sum) * (column_commons[j] / count);
        }
    });
}

}  // namespace codegen::sim::detail
