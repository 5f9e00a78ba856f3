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
    const std::size_t input_batch = input.rank() - 2;
    const std::size_t output_batch = out.size() - 2;
    for (std::size_t axis = 0; axis < input_batch; ++axis) {
        in[axis] = input.dimensions[axis] == 1 ? 0 : out[axis + output_batch - input_batch];
    }
}

void record(Patch* rounding, std::size_t offset, double rounded, double exact) {
    if (rounding != nullptr) rounding->data[offset] += std::abs(rounded - exact);
}

// Walks `out`'s box: 0 at the positions beyond `output` (padding), round(exact) at the others,
// where exact = compute(position, offset), each rounding step recorded.
template <class Compute>
void fill(const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding, Compute compute) {
    std::size_t offset = 0;
    for_each_position(out.box, [&](const Position& position) {
        double result = 0;
        if (inside(position, output)) {
            const double exact = compute(position, offset);
            result = round(exact);
            record(rounding, offset, result, exact);
        }
        out.data[offset++] = result;
    });
}

}  // namespace

std::uint64_t Box::count() const {
    std::uint64_t total = 1;
    for (std::size_t axis = 0; axis < lo.size(); ++axis) {
        if (hi[axis] <= lo[axis]) return 0;
        total *= hi[axis] - lo[axis];
    }
    return total;
}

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

Box Box::clipped(const TensorShape& shape) const {
    Box box = *this;
    for (std::size_t axis = 0; axis < box.rank() && axis < shape.rank(); ++axis) {
        box.hi[axis] = std::max(box.lo[axis], std::min(box.hi[axis], shape.dimensions[axis]));
    }
    return box;
}

Box Box::intersection(const Box& other) const {
    if (other.rank() != rank()) return nothing(rank());
    Box box = *this;
    for (std::size_t axis = 0; axis < rank(); ++axis) {
        box.lo[axis] = std::max(lo[axis], other.lo[axis]);
        box.hi[axis] = std::max(box.lo[axis], std::min(hi[axis], other.hi[axis]));
    }
    return box;
}

Patch Patch::zeros(Box box) {
    Patch patch;
    patch.data.assign(box.count(), 0.0);
    patch.box = std::move(box);
    return patch;
}

Position Box::position(std::size_t offset) const {
    Position position(rank());
    for (std::size_t axis = rank(); axis-- > 0;) {
        const std::uint32_t extent = hi[axis] > lo[axis] ? hi[axis] - lo[axis] : 0;
        position[axis] = lo[axis] + (extent == 0 ? 0 : static_cast<std::uint32_t>(offset % extent));
        offset = extent == 0 ? 0 : offset / extent;
    }
    return position;
}

double Rounder::operator()(double value) const {
    if (precision) return round_to(*precision, value);
    if (accumulation) return round_to(*accumulation, value);
    return value;
}

void broadcast_position(const Position& out, const TensorShape& input, std::uint32_t* in) {
    const std::size_t offset = out.size() - input.rank();
    for (std::size_t axis = 0; axis < input.rank(); ++axis) {
        in[axis] = input.dimensions[axis] == 1 ? 0 : out[axis + offset];
    }
}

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
    fill(output, round, out, rounding,
         [&](const Position& position, std::size_t) { return f(input.at(position.data())); });
}

}  // namespace

void gelu(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding) {
    elementwise(input, output, round, out, rounding,
                [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); });
}

void convert(const Patch& input, const TensorShape& output, const Rounder& round, Patch& out, Patch* rounding) {
    elementwise(input, output, round, out, rounding, [](double x) { return x; });
}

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
        if (row_of_weights.empty() || !std::equal(position.begin(), position.end() - 1, row_of_weights.begin())) {
            row_of_weights.assign(position.begin(), position.end() - 1);
            batch_position(position, query_shape, q);
            batch_position(position, key_shape, k);
            q[q.size() - 2] = position[rank - 2];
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
        return keys == 0 ? 0.0 : sum / total;
    });
}

void gemm_step(const Patch& left, const TensorShape& left_shape, const Patch& right, const TensorShape& right_shape,
               const TensorShape& output, std::uint32_t inner_lo, std::uint32_t inner_hi, const Patch* previous,
               const Rounder& accumulate, const Rounder& round, Patch& out, Patch* rounding) {
    Position a(left_shape.rank());
    Position b(right_shape.rank());
    const std::size_t right_row = right.box.hi[right_shape.rank() - 1] - right.box.lo[right_shape.rank() - 1];
    fill(output, round, out, rounding, [&](const Position& position, std::size_t offset) {
        const std::size_t rank = position.size();
        batch_position(position, left_shape, a);
        batch_position(position, right_shape, b);
        a[a.size() - 2] = position[rank - 2];
        a[a.size() - 1] = inner_lo;
        b[b.size() - 2] = inner_lo;
        b[b.size() - 1] = position[rank - 1];
        double sum = previous != nullptr ? previous->at(position.data()) : 0.0;
        if (inner_lo < inner_hi) {
            // Along the inner axis the left operand steps by one element, the right by a row.
            const double* left_values = &left.data[left.offset(a.data())];
            const double* right_values = &right.data[right.offset(b.data())];
            for (std::uint32_t k = 0; k < inner_hi - inner_lo; ++k) {
                const double exact = sum + left_values[k] * right_values[k * right_row];
                sum = accumulate(exact);
                record(rounding, offset, sum, exact);
            }
        }
        return sum;
    });
}

}  // namespace codegen::sim::detail
