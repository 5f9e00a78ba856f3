// The kernels of the operator families with functions: elementwise unary and binary functions,
// row-wise functions, layer normalization, movements of data and joinings of two inputs, each
// result computed in double precision from what it reads and rounded once.
#include <algorithm>
#include <cmath>
#include <map>

#include "codegen/graph/reads.hpp"
#include "kernels.hpp"

namespace codegen::sim::detail {

namespace {

// How the positions of one input follow a result position: the axes it follows (narrowed to 0
// where the input broadcasts) and the axes read whole.
struct InputReads {
    std::vector<std::optional<std::size_t>> axes;
    const TensorShape* shape = nullptr;
    const TensorShape* output = nullptr;

    // The input position for result position `out`; axes read whole are left at 0.
    void base(const Position& out, Position& in) const {
        for (std::size_t axis = 0; axis < axes.size(); ++axis) {
            const auto at = axes[axis];
            in[axis] = !at || shape->dimensions[axis] == 1 ? 0 : out[*at];
        }
    }

    // The box of the input that one result position reads: its own position along the axes it
    // follows, every position along the axes read whole.
    Box row(const Position& in) const {
        Box box{in, in};
        for (std::size_t axis = 0; axis < axes.size(); ++axis) {
            if (axes[axis]) {
                box.hi[axis] = in[axis] + 1;
            } else {
                box.lo[axis] = 0;
                box.hi[axis] = shape->dimensions[axis];
            }
        }
        return box;
    }
};

InputReads reads_of(const graph::OperationKind& kind, std::size_t position, const TensorShape& input,
                    const TensorShape& output) {
    return InputReads{graph::read_axes(kind, position, input.rank(), output.rank()), &input, &output};
}

// The values (and error bounds) of `box`, row-major.
void collect(const Box& box, const Patch& values, const Patch* errors, std::vector<double>& out,
             std::vector<double>& out_errors) {
    out.clear();
    out_errors.clear();
    for_each_position(box, [&](const Position& position) {
        out.push_back(values.at(position.data()));
        out_errors.push_back(errors != nullptr ? errors->at(position.data()) : 0.0);
    });
}

// The rows of one run: each row's results (and error bounds), computed once per row.
struct RowCache {
    std::map<Position, std::pair<std::vector<double>, std::vector<double>>> rows;
};

// Softmax's spread: to first order p_i moves by p_i (d_i - sum_j p_j d_j); with independent d_j of
// spreads s_j that is at most p_i (s_i + sqrt(sum_j p_j^2 s_j^2)). Other row functions keep
// their bound, taken with the spreads.
void row_spread(const graph::RowWiseFunction& function, const std::vector<double>& values,
                const std::vector<double>& spreads, std::vector<double>& out) {
    if (function.function != graph::RowFunctionKind::Softmax && function.function != graph::RowFunctionKind::LogSoftmax) {
        graph::row_error(function, values, spreads, out);
        return;
    }
    graph::RowWiseFunction probabilities = function;
    probabilities.function = graph::RowFunctionKind::Softmax;
    std::vector<double> p;
    graph::apply_row(probabilities, values, p);
    double squares = 0;
    for (std::size_t j = 0; j < p.size(); ++j) {
        if (p[j] > 0) squares += p[j] * p[j] * (std::isnan(spreads[j]) ? HUGE_VAL : spreads[j] * spreads[j]);
    }
    const double shared = std::sqrt(squares);
    out.clear();
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double own = std::isnan(spreads[i]) ? HUGE_VAL : spreads[i];
        // log p_i moves by d_i - sum_j p_j d_j.
        if (function.function == graph::RowFunctionKind::LogSoftmax) {
            out.push_back(own + shared);
        } else {
            out.push_back(p[i] > 0 ? p[i] * (own + shared) : 0.0);
        }
    }
}

}  // namespace

void function_kernel(const graph::OperationKind& kind, const std::vector<const Patch*>& in,
                     const std::vector<TensorShape>& shapes, const TensorShape& output, const Rounder& round,
                     Patch& out, Patch* rounding, const std::vector<const Patch*>* errors, Patch* error,
                     ErrorKind error_kind) {
    const bool spreads = error_kind == ErrorKind::Spread;
    std::vector<InputReads> reads;
    std::vector<Position> positions;
    for (std::size_t i = 0; i < in.size(); ++i) {
        reads.push_back(reads_of(kind, i, shapes[i], output));
        positions.emplace_back(shapes[i].rank(), 0);
    }
    const auto value = [&](std::size_t i) { return in[i]->at(positions[i].data()); };
    const auto error_of = [&](std::size_t i) { return errors != nullptr ? (*errors)[i]->at(positions[i].data()) : 0.0; };
    const auto* unary = kind.get_if<graph::OperationKind::Unary>();
    const auto* binary = kind.get_if<graph::OperationKind::Binary>();
    const auto* row_wise = kind.get_if<graph::OperationKind::RowWise>();
    const auto* normalization = kind.get_if<graph::OperationKind::LayerNormalization>();
    const auto* movement = kind.get_if<graph::OperationKind::Movement>();
    const auto* join = kind.get_if<graph::OperationKind::Join>();
    Position scratch(output.rank(), 0);
    RowCache cache;
    std::vector<double> values;
    std::vector<double> value_errors;
    std::size_t offset = 0;
    for_each_position(out.box, [&](const Position& position) {
        double result = 0;
        double propagated = 0;
        if (inside(position, output)) {
            for (std::size_t i = 0; i < in.size(); ++i) reads[i].base(position, positions[i]);
            double exact = 0;
            if (movement != nullptr) {
                // A copy: the element and its error as they are.
                graph::movement_source(movement->function, shapes[0], output, position.data(), positions[0].data());
                exact = value(0);
                propagated = error_of(0);
            } else if (join != nullptr) {
                const std::size_t from =
                    graph::join_source(join->function, shapes[0], shapes[1], output, position.data(), scratch.data());
                std::copy_n(scratch.begin(), shapes[from].rank(), positions[from].begin());
                exact = value(from);
                propagated = error_of(from);
            } else if (unary != nullptr) {
                exact = graph::apply(unary->function, value(0));
                propagated = graph::propagated_error(unary->function, value(0), error_of(0));
            } else if (binary != nullptr) {
                exact = graph::apply(binary->function, value(0), value(1));
                propagated = graph::propagated_error(binary->function, value(0), error_of(0), value(1), error_of(1));
            } else if (row_wise != nullptr) {
                auto found = cache.rows.find(positions[0]);
                if (found == cache.rows.end()) {
                    collect(reads[0].row(positions[0]), *in[0], errors != nullptr ? (*errors)[0] : nullptr, values,
                            value_errors);
                    std::pair<std::vector<double>, std::vector<double>> row;
                    graph::apply_row(row_wise->function, values, row.first);
                    if (errors != nullptr && spreads) {
                        row_spread(row_wise->function, values, value_errors, row.second);
                    } else if (errors != nullptr) {
                        graph::row_error(row_wise->function, values, value_errors, row.second);
                    }
                    found = cache.rows.emplace(positions[0], std::move(row)).first;
                }
                // Softmax and its kin give one result per element of the row: its row-major
                // place among the row's axes.
                std::size_t index = 0;
                if (!graph::reduces(row_wise->function.function)) {
                    for (const std::uint32_t axis : row_wise->function.axes) {
                        index = index * shapes[0].dimensions[axis] + position[axis];
                    }
                }
                exact = found->second.first[index];
                if (errors != nullptr) propagated = found->second.second[index];
            } else if (normalization != nullptr) {
                // The statistics of the row this element belongs to, over the normalized axes (which
                // the input's position holds at 0: the row's key).
                auto found = cache.rows.find(positions[0]);
                if (found == cache.rows.end()) {
                    collect(reads[0].row(positions[0]), *in[0], errors != nullptr ? (*errors)[0] : nullptr, values,
                            value_errors);
                    double mean = 0;
                    for (const double v : values) mean += v;
                    mean /= static_cast<double>(values.size());
                    double variance = 0;
                    for (const double v : values) variance += (v - mean) * (v - mean);
                    variance /= static_cast<double>(values.size());
                    // The errors' mean and root mean square: each centred element moves by at
                    // most its own error and their mean, the deviation by at most their root
                    // mean square (the centring and the deviation's norm move no further).
                    double error_mean = 0;
                    double error_square = 0;
                    const double deviation = std::sqrt(variance + static_cast<double>(normalization->function.epsilon));
                    // For the spread, sums over the row of s_j^2, n_j s_j^2 and n_j^2 s_j^2, n_j
                    // the normalized element.
                    double weighted = 0;
                    double weighted_square = 0;
                    for (std::size_t j = 0; j < values.size(); ++j) {
                        const double bounded = std::isnan(value_errors[j]) ? HUGE_VAL : value_errors[j];
                        const double n = (values[j] - mean) / deviation;
                        error_mean += bounded;
                        error_square += bounded * bounded;
                        weighted += n * bounded * bounded;
                        weighted_square += n * n * bounded * bounded;
                    }
                    error_mean /= static_cast<double>(values.size());
                    const double error_root = std::sqrt(error_square / static_cast<double>(values.size()));
                    found = cache.rows
                                .emplace(positions[0], std::make_pair(std::vector<double>{mean, deviation, error_mean,
                                                                                          error_root, error_square,
                                                                                          weighted, weighted_square},
                                                                      std::vector<double>{}))
                                .first;
                }
                // The element itself: the input has the result's shape.
                for (std::size_t axis = normalization->function.axis; axis < positions[0].size(); ++axis) {
                    positions[0][axis] = position[axis];
                }
                const double mean = found->second.first[0];
                const double deviation = found->second.first[1];
                const double centered = value(0) - mean;
                const double normalized = centered / deviation;
                exact = normalized * value(1) + value(2);
                if (errors != nullptr) {
                    // With the centred element moving by at most c_e and the deviation by at most
                    // s_e, the normalized element moves by at most
                    // (c_e deviation + |centred| s_e) / (deviation (deviation - s_e)).
                    const double own = std::isnan(error_of(0)) ? HUGE_VAL : error_of(0);
                    const std::vector<double>& row = found->second.first;
                    const double deviation_shift = row[3];
                    double moved = 0;
                    if (deviation <= deviation_shift) {
                        moved = own > 0 || deviation_shift > 0 ? HUGE_VAL : 0.0;
                    } else if (spreads) {
                        // To first order n_i moves by (d_i - sum_j (1 + n_i n_j) d_j / N) / deviation;
                        // with independent d_j of spreads s_j the sum's spread is the root of
                        // sum_j (1 + n_i n_j)^2 s_j^2 = A + 2 n_i B + n_i^2 C.
                        const double n = normalized;
                        const double shared = std::sqrt(std::max(0.0, row[4] + 2 * n * row[5] + n * n * row[6]));
                        moved = (own + shared / static_cast<double>(values.size())) / (deviation - deviation_shift);
                    } else {
                        const double centred_shift = own + row[2];
                        moved = (centred_shift * deviation + std::abs(centered) * deviation_shift) /
                                (deviation * (deviation - deviation_shift));
                    }
                    const double scale_error = error_of(1);
                    propagated = moved * (std::abs(value(1)) + scale_error) + std::abs(normalized) * scale_error +
                                 error_of(2);
                }
            }
            result = round(exact);
            if (rounding != nullptr) rounding->data[offset] += rounding_size(result, exact);
        }
        out.data[offset] = result;
        if (error != nullptr) error->data[offset] += propagated;
        ++offset;
    });
}

}  // namespace codegen::sim::detail
