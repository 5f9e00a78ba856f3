// The functions of the operator families: their names, their arithmetic in double precision and
// how far an operand's error can move their results.
#include "codegen/graph/functions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace codegen::graph {

namespace {

// Slope picks how propagated_error bounds a unary function. Some cases evaluate the function at
// both ends of the input interval. Others multiply by a fixed largest slope. The pole case first
// checks whether the interval reaches zero.
enum class Slope : std::uint8_t { monotone, leaky, selu, hard_sigmoid, lipschitz_1, lipschitz_1_2, lipschitz_1_5, pole };

// Pairs a function's name data with the slope class its error bound uses.
struct UnaryEntry {
    FunctionInfo info;
    Slope slope;
};

#define CODEGEN_UNARY_ENTRY_(Name, file_name, onnx_name, alpha_name, alpha_default, beta_name, beta_default, slope) \
    UnaryEntry{FunctionInfo{file_name, onnx_name, alpha_name, alpha_default, beta_name, beta_default}, Slope::slope},
// The macro list expands into one entry per unary function, in list order. info and
// propagated_error index this array by the enum's numeric value, so the entry order must follow
// UnaryFunctionKind's order.
const std::array unary_entries = {CODEGEN_UNARY_FUNCTIONS(CODEGEN_UNARY_ENTRY_)};
#undef CODEGEN_UNARY_ENTRY_

// Binary functions take no parameters, so their parameter names are empty and their defaults are
// 0.
#define CODEGEN_BINARY_ENTRY_(Name, file_name, onnx_name) FunctionInfo{file_name, onnx_name, "", 0, "", 0},
const std::array binary_entries = {CODEGEN_BINARY_FUNCTIONS(CODEGEN_BINARY_ENTRY_)};
#undef CODEGEN_BINARY_ENTRY_

#define CODEGEN_ROW_ENTRY_(Name, file_name, onnx_name, reduces) FunctionInfo{file_name, onnx_name, "", 0, "", 0},
const std::array row_entries = {CODEGEN_ROW_FUNCTIONS(CODEGEN_ROW_ENTRY_)};
#undef CODEGEN_ROW_ENTRY_

#define CODEGEN_ROW_REDUCES_(Name, file_name, onnx_name, reduces) reduces,
// Built from the same list as row_entries, so index i in both arrays describes the same function.
constexpr std::array row_reduces = {CODEGEN_ROW_FUNCTIONS(CODEGEN_ROW_REDUCES_)};
#undef CODEGEN_ROW_REDUCES_

// Linear search that returns the index of the first entry with the name, cast to Kind. If a name
// appears twice, the earlier entry wins.
template <class Kind, std::size_t N>
std::optional<Kind> named(const std::array<FunctionInfo, N>& entries, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (entries[i].file_name == name) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

// A NaN input gives 1.0, because std::min and std::max return their first argument when a
// comparison with NaN is false.
double clamp01(double x) { return std::max(0.0, std::min(1.0, x)); }

// The largest distance from f(x) of f over [x - e, x + e] for a monotone f.
template <class F>
double monotone_error(F f, double x, double e) {
    // For a monotone f the extremes over [x - e, x + e] lie at the ends. For f = exp, x = 0 and e
    // = 1, the result is max(|e - 1|, |1/e - 1|) = max(1.718, 0.632) = 1.718.
    const double at = f(x);
    return std::max(std::abs(f(x + e) - at), std::abs(f(x - e) - at));
}

}  // namespace

// These lookups index the tables by the enum's value without a range check.
const FunctionInfo& info(UnaryFunctionKind function) { return unary_entries[static_cast<std::size_t>(function)].info; }
const FunctionInfo& info(BinaryFunctionKind function) { return binary_entries[static_cast<std::size_t>(function)]; }
const FunctionInfo& info(RowFunctionKind function) { return row_entries[static_cast<std::size_t>(function)]; }
bool reduces(RowFunctionKind function) { return row_reduces[static_cast<std::size_t>(function)]; }

UnaryFunction unary_function(UnaryFunctionKind function) {
    const FunctionInfo& entry = info(function);
    // The function starts with the table's default alpha and beta, which callers may then change.
    return UnaryFunction{function, entry.alpha_default, entry.beta_default};
}

std::optional<UnaryFunctionKind> unary_function_named(std::string_view file_name) {
    // This search is written out rather than calling named, because unary entries wrap their
    // FunctionInfo inside UnaryEntry.
    for (std::size_t i = 0; i < unary_entries.size(); ++i) {
        if (unary_entries[i].info.file_name == file_name) return static_cast<UnaryFunctionKind>(i);
    }
    return std::nullopt;
}
std::optional<BinaryFunctionKind> binary_function_named(std::string_view file_name) {
    return named<BinaryFunctionKind>(binary_entries, file_name);
}
std::optional<RowFunctionKind> row_function_named(std::string_view file_name) {
    return named<RowFunctionKind>(row_entries, file_name);
}

double apply(const UnaryFunction& function, double x) {
    const double alpha = function.alpha;
    const double beta = function.beta;
    switch (function.function) {
        // x == x is false only for NaN, so NaN passes through, while every other non-positive
        // value, including -0.0, becomes +0.0.
        case UnaryFunctionKind::Relu: return x > 0 ? x : (x == x ? 0.0 : x);
        case UnaryFunctionKind::LeakyRelu: return x >= 0 ? x : alpha * x;
        case UnaryFunctionKind::Elu: return x >= 0 ? x : alpha * std::expm1(x);
        case UnaryFunctionKind::Selu: return x > 0 ? beta * x : beta * alpha * std::expm1(x);
        // The exponent is x / alpha. With alpha = 1 and x = -1 the result is 0 + min(0, expm1(-1))
        // = -0.632.
        case UnaryFunctionKind::Celu: return std::max(0.0, x) + std::min(0.0, alpha * std::expm1(x / alpha));
        case UnaryFunctionKind::Sigmoid: return 1.0 / (1.0 + std::exp(-x));
        case UnaryFunctionKind::HardSigmoid: return clamp01(alpha * x + beta);
        case UnaryFunctionKind::HardSwish: return x * clamp01(x / 6.0 + 0.5);
        case UnaryFunctionKind::Tanh: return std::tanh(x);
        case UnaryFunctionKind::Erf: return std::erf(x);
        case UnaryFunctionKind::Exp: return std::exp(x);
        case UnaryFunctionKind::Log: return std::log(x);
        case UnaryFunctionKind::Sqrt: return std::sqrt(x);
        case UnaryFunctionKind::Reciprocal: return 1.0 / x;
        case UnaryFunctionKind::Neg: return -x;
        case UnaryFunctionKind::Abs: return std::abs(x);
        // The split keeps exp from overflowing. For x = 1000 the first form gives 1000, whereas
        // log1p(exp(1000)) would be infinite.
        case UnaryFunctionKind::Softplus: return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
        case UnaryFunctionKind::Softsign: return x / (1.0 + std::abs(x));
        case UnaryFunctionKind::Sin: return std::sin(x);
        case UnaryFunctionKind::Cos: return std::cos(x);
        case UnaryFunctionKind::Floor: return std::floor(x);
        case UnaryFunctionKind::Ceil: return std::ceil(x);
        case UnaryFunctionKind::Round: return std::nearbyint(x);  // halves to even
        // Zero and NaN are returned as they are, so -0.0 keeps its sign.
        case UnaryFunctionKind::Sign: return x > 0 ? 1.0 : x < 0 ? -1.0 : x;
        // alpha is the lower bound and beta the upper bound. If alpha exceeds beta, the result is
        // always beta.
        case UnaryFunctionKind::Clip: return std::min(std::max(x, alpha), beta);
        case UnaryFunctionKind::GeluTanh: {
            // This is the tanh approximation of GELU.
            const double inner = std::sqrt(2.0 / std::numbers::pi) * (x + 0.044715 * x * x * x);
            return 0.5 * x * (1.0 + std::tanh(inner));
        }
        case UnaryFunctionKind::Scale: return alpha * x;
        case UnaryFunctionKind::ToF16: return round_f16(x);
    }
    // Reached only for a value outside the listed enumerators, which is then returned unchanged.
    return x;
}

double apply(const BinaryFunction& function, double x, double y) {
    switch (function.function) {
        case BinaryFunctionKind::Sub: return x - y;
        case BinaryFunctionKind::Mul: return x * y;
        case BinaryFunctionKind::Div: return x / y;
        case BinaryFunctionKind::Pow: return std::pow(x, y);
        case BinaryFunctionKind::Min: return std::min(x, y);
        case BinaryFunctionKind::Max: return std::max(x, y);
        case BinaryFunctionKind::Sum: return x + y;
    }
    return x;
}

double propagated_error(const UnaryFunction& function, double x, double error) {
    // An exact input stays exact, and a NaN error stays NaN.
    if (error == 0 || std::isnan(error)) return error;
    const auto f = [&](double v) { return apply(function, v); };
    const double alpha = std::abs(function.alpha);
    switch (unary_entries[static_cast<std::size_t>(function.function)].slope) {
        case Slope::monotone:
        case Slope::hard_sigmoid:
            return monotone_error(f, x, error);
        case Slope::leaky:
            // A non-negative alpha keeps the function monotone, so the endpoint method applies.
            // Otherwise the bound uses the steepest slope, max(1, |alpha|). With alpha = -3 and an
            // error of 0.1, the result is 0.3.
            return function.alpha >= 0 ? monotone_error(f, x, error) : std::max(1.0, alpha) * error;
        case Slope::selu:
            return function.alpha >= 0 && function.beta >= 0 ? monotone_error(f, x, error)
                                                             : std::abs(function.beta) * std::max(1.0, alpha) * error;
        // These functions never change faster than 1, 1.2 or 1.5 times their input's change.
        case Slope::lipschitz_1: return error;
        case Slope::lipschitz_1_2: return 1.2 * error;
        case Slope::lipschitz_1_5: return 1.5 * error;
        case Slope::pole:
            // An interval that reaches zero may cross the pole, so no finite bound exists. For
            // example, x = 0.05 with an error of 0.1 gives HUGE_VAL.
            if (x - error <= 0 && x + error >= 0) return HUGE_VAL;
            return monotone_error(f, x, error);
    }
    return HUGE_VAL;
}

double propagated_error(const BinaryFunction& function, double x, double x_error, double y, double y_error) {
    // A NaN in either error makes the result NaN. Zero errors are treated as exact only for Div
    // and Pow below.
    if (std::isnan(x_error) || std::isnan(y_error)) return std::nan("");
    switch (function.function) {
        case BinaryFunctionKind::Sub:
        case BinaryFunctionKind::Sum: return x_error + y_error;
        // This uses |(x+dx)(y+dy) - xy| <= |x||dy| + |dx|(|y| + |dy|). With x = 2, y = 3 and both
        // errors 0.1, it gives 0.2 + 0.1·3.1 = 0.51, exactly 2.1·3.1 - 6.
        case BinaryFunctionKind::Mul: return std::abs(x) * y_error + x_error * (std::abs(y) + y_error);
        case BinaryFunctionKind::Min:
        // Min and max move by no more than the larger of the two input errors.
        case BinaryFunctionKind::Max: return std::max(x_error, y_error);
        case BinaryFunctionKind::Div:
        case BinaryFunctionKind::Pow: {
            if (x_error == 0 && y_error == 0) return 0;
            const double at = apply(function, x, y);
            // If the divisor's interval contains zero, the quotient is unbounded.
            if (function.function == BinaryFunctionKind::Div && std::abs(y) <= y_error) return HUGE_VAL;
            if (function.function == BinaryFunctionKind::Pow && x - x_error <= 0) {
                // Below zero only whole exponents are defined; the result may pass through 0^y.
                if (y_error != 0 || std::nearbyint(y) != y) return HUGE_VAL;
                // With x = 0.5, x_error = 1 and y = 2, the value at x is 0.25. The ends give |0.25
                // - 0.25| = 0 and |2.25 - 0.25| = 2, and 0^2 gives 0.25, so the bound is 2.
                double worst = std::max(std::abs(std::pow(x - x_error, y) - at), std::abs(std::pow(x + x_error, y) - at));
                if (x + x_error >= 0) worst = std::max(worst, std::abs(std::pow(0.0, y) - at));
                return worst;
            }
            // Monotone in each operand over the region: the extremes lie at its corners.
            double worst = 0;
            // With Div, x = 1, y = 2 and both errors 0.1, the value is 0.5. The corners give
            // 0.4737, 0.4286, 0.5789 and 0.5238, so the bound is 0.0789.
            for (const double dx : {-x_error, x_error}) {
                for (const double dy : {-y_error, y_error}) {
                    worst = std::max(worst, std::abs(apply(function, x + dx, y + dy) - at));
                }
            }
            return worst;
        }
    }
    return HUGE_VAL;
}

void apply_row(const RowWiseFunction& function, const std::vector<double>& values, std::vector<double>& out) {
    const std::size_t n = values.size();
    // These start at the infinities, so an empty row leaves largest at -HUGE_VAL. NaN values never
    // replace them, for the same reason as in clamp01.
    double largest = -HUGE_VAL;
    double smallest = HUGE_VAL;
    for (const double v : values) {
        largest = std::max(largest, v);
        smallest = std::min(smallest, v);
    }
    const auto exp_sum = [&] {
        double total = 0;
        // Subtracting the largest value keeps every term at most 1, so exp cannot overflow. The
        // shift cancels out of softmax and is added back in the log forms.
        for (const double v : values) total += std::exp(v - largest);
        return total;
    };
    const auto sum_of = [&](auto term) {
        double total = 0;
        for (const double v : values) total += term(v);
        return total;
    };
    out.clear();
    switch (function.function) {
        case RowFunctionKind::Softmax: {
            const double total = exp_sum();
            for (const double v : values) out.push_back(std::exp(v - largest) / total);
            return;
        }
        case RowFunctionKind::LogSoftmax: {
            const double log_total = std::log(exp_sum());
            for (const double v : values) out.push_back(v - largest - log_total);
            return;
        }
        case RowFunctionKind::Hardmax: {
            // The first element equal to the largest gets 1, so ties go to the earliest one. If no
            // element equals it, as when every value is NaN, all outputs are 0.
            const auto first = std::find(values.begin(), values.end(), largest);
            for (auto it = values.begin(); it != values.end(); ++it) out.push_back(it == first ? 1.0 : 0.0);
            return;
        }
        // An empty row gives 0 / 0 here.
        case RowFunctionKind::ReduceMean: out.push_back(sum_of([](double v) { return v; }) / static_cast<double>(n)); return;
        case RowFunctionKind::ReduceSum: out.push_back(sum_of([](double v) { return v; })); return;
        case RowFunctionKind::ReduceMax: out.push_back(largest); return;
        case RowFunctionKind::ReduceMin: out.push_back(smallest); return;
        case RowFunctionKind::ReduceProd: {
            double product = 1;
            for (const double v : values) product *= v;
            out.push_back(product);
            return;
        }
        case RowFunctionKind::ReduceSumSquare: out.push_back(sum_of([](double v) { return v * v; })); return;
        case RowFunctionKind::ReduceL1: out.push_back(sum_of([](double v) { return std::abs(v); })); return;
        case RowFunctionKind::ReduceL2: out.push_back(std::sqrt(sum_of([](double v) { return v * v; }))); return;
        // Unlike ReduceLogSumExp, this takes the log of the plain sum of the values.
        case RowFunctionKind::ReduceLogSum: out.push_back(std::log(sum_of([](double v) { return v; }))); return;
        case RowFunctionKind::ReduceLogSumExp:
            // An empty row is given -HUGE_VAL directly, the log of a zero sum.
            out.push_back(n == 0 ? -HUGE_VAL : largest + std::log(exp_sum()));
            return;
    }
}

void row_error(const RowWiseFunction& function, const std::vector<double>& values, const std::vector<double>& errors,
               std::vector<double>& out) {
    double most = 0;
    double total = 0;
    for (const double e : errors) {
        // A NaN error sets most to HUGE_VAL, and later std::max calls keep it there because they
        // return the first argument against NaN.
        if (std::isnan(e)) most = total = HUGE_VAL;
        most = std::max(most, e);
        total += e;
    }
    out.clear();
    // Moving each input x_j by at most E_j scales each probability p_i by
    // e^(d_i) / sum_j p_j e^(d_j), |d_j| <= E_j: by a factor between e^(-E_i) / sum_j p_j e^(E_j)
    // and e^(E_i) / sum_j p_j e^(-E_j). Elements of probability 0 (scores of -infinity, or far
    // below the largest) weigh nothing in either sum, whatever their error.
    const auto softmax_sums = [&](const std::vector<double>& p, double& up, double& down) {
        up = down = 0;
        for (std::size_t j = 0; j < p.size(); ++j) {
            // The negated test also skips NaN probabilities.
            if (!(p[j] > 0)) continue;
            const double e = std::isnan(errors[j]) ? HUGE_VAL : errors[j];
            up += p[j] * std::exp(e);
            down += p[j] * std::exp(-e);
        }
    };
    switch (function.function) {
        case RowFunctionKind::Softmax: {
            apply_row(function, values, out);
            // All errors are zero, so every probability is exact.
            if (most == 0) {
                out.assign(values.size(), 0.0);
                return;
            }
            double up = 0;
            double down = 0;
            softmax_sums(out, up, down);
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (out[i] == 0) continue;
                const double e = std::isnan(errors[i]) ? HUGE_VAL : errors[i];
                // The factor is the larger relative move up or down, applied to p_i. For two equal
                // scores (p = 0.5 each) with errors of 0.1, up = 1.10517 and down = 0.904837. The
                // factors are 0.2214 and 0.1813, so each bound is 0.5·0.2214 = 0.1107.
                out[i] *= std::max({std::exp(e) / down - 1, 1 - std::exp(-e) / up, 0.0});
            }
            return;
        }
        case RowFunctionKind::LogSoftmax: {
            // log p_i moves by d_i less the log of the same sum.
            if (most == 0) {
                out.assign(values.size(), 0.0);
                return;
            }
            std::vector<double> p;
            RowWiseFunction probabilities = function;
            probabilities.function = RowFunctionKind::Softmax;
            apply_row(probabilities, values, p);
            double up = 0;
            double down = 0;
            softmax_sums(p, up, down);
            // log(up) is the largest rise of the log of the sum and -log(down) its largest fall.
            // The larger of the two is added to each element's own error.
            const double shift = std::max({std::log(up), -std::log(down), 0.0});
            for (std::size_t i = 0; i < values.size(); ++i) {
                out.push_back((std::isnan(errors[i]) ? HUGE_VAL : errors[i]) + shift);
            }
            return;
        }
        case RowFunctionKind::Hardmax: {
            // The winner can change only when another element comes within 2E of the largest.
            std::vector<double> winner;
            apply_row(function, values, winner);
            double largest = -HUGE_VAL;
            double second = -HUGE_VAL;
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (winner[i] == 1.0) largest = values[i];
            }
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (winner[i] != 1.0) second = std::max(second, values[i]);
            }
            // For values 3 and 2.9 with a largest error of 0.1, the gap of 0.1 is within 0.2, so
            // any output may flip by 1. A single-element row keeps second at -HUGE_VAL and gets 0.
            const double bound = most > 0 && largest - second <= 2 * most ? 1.0 : 0.0;
            out.assign(values.size(), bound);
            return;
        }
        // The mean moves by at most the mean of the errors.
        case RowFunctionKind::ReduceMean: out.push_back(total / static_cast<double>(values.size())); return;
        case RowFunctionKind::ReduceSum:
        case RowFunctionKind::ReduceL1:
        // By the triangle inequality, the sum, the L1 norm and the L2 norm each move by at most
        // the sum of the errors.
        case RowFunctionKind::ReduceL2: out.push_back(total); return;
        case RowFunctionKind::ReduceMax:
        case RowFunctionKind::ReduceMin:
        // The maximum, the minimum and log-sum-exp each move by no more than the largest single
        // error.
        case RowFunctionKind::ReduceLogSumExp: out.push_back(most); return;
        case RowFunctionKind::ReduceProd: {
            double reach = 1;
            double exact = 1;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // The product moves by at most prod(|v| + e) - prod|v|. For values 2 and 3 with
                // errors of 0.1, that is 2.1·3.1 - 6 = 0.51.
                reach *= std::abs(values[i]) + errors[i];
                exact *= std::abs(values[i]);
            }
            out.push_back(reach - exact);
            return;
        }
        case RowFunctionKind::ReduceSumSquare: {
            double bound = 0;
            // This uses |(v+d)^2 - v^2| = |d|·|2v + d| <= (2|v| + e)·e.
            for (std::size_t i = 0; i < values.size(); ++i) bound += (2 * std::abs(values[i]) + errors[i]) * errors[i];
            out.push_back(bound);
            return;
        }
        case RowFunctionKind::ReduceLogSum: {
            double sum = 0;
            for (const double v : values) sum += v;
            if (total == 0) {
                out.push_back(0);
            } else if (sum - total <= 0) {
                out.push_back(HUGE_VAL);
            } else {
                out.push_back(std::max(std::log(sum + total) - std::log(sum), std::log(sum) - std::log(sum - total)));
            }
            return;
        }
    }
}

std::optional<TensorShape> row_result_shape(const RowWiseFunction& function, const TensorShape& input) {
    const auto& axes = function.axes;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        // Axes must be in range and strictly increasing, so [1, 1] and [2, 1] are both refused.
        if (axes[i] >= input.rank() || (i > 0 && axes[i] <= axes[i - 1])) return std::nullopt;
    }
    if (!reduces(function.function)) {
        // A function that does not reduce keeps the input shape but needs at least one axis.
        if (axes.empty()) return std::nullopt;
        return input;
    }
    TensorShape result;
    for (std::size_t axis = 0; axis < input.rank(); ++axis) {
        const bool reduced = std::find(axes.begin(), axes.end(), axis) != axes.end();
        if (!reduced) {
            result.dimensions.push_back(input.dimensions[axis]);
        } else if (function.keep_dimensions) {
            result.dimensions.push_back(1);
        }
    }
    return result;
}

std::vector<std::optional<std::size_t>> row_axis_map(const RowWiseFunction& function, std::size_t input_rank) {
    std::vector<std::optional<std::size_t>> map;
    std::size_t dropped = 0;
    const bool keeps = !reduces(function.function) || function.keep_dimensions;
    for (std::size_t axis = 0; axis < input_rank; ++axis) {
        if (std::find(function.axes.begin(), function.axes.end(), axis) != function.axes.end()) {
            map.emplace_back(std::nullopt);
            ++dropped;
        } else {
            // For rank 3, axes [1] and a reduction without keep_dimensions, the map is 0, none, 1.
            // When axes are kept, each axis maps to itself.
            map.emplace_back(keeps ? axis : axis - dropped);
        }
    }
    return map;
}

double round_binary(double magnitude, int fraction_bits, int min_exponent) {
    if (magnitude == 0 || !std::isfinite(magnitude)) return magnitude;
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude = f x 2^exponent, f in [0.5, 1)
    // frexp gives 2^(exponent-1) <= magnitude < 2^exponent. Clamping at min_exponent gives every
    // value below the normal range the same, smallest quantum.
    const int leading = std::max(exponent - 1, min_exponent);
    const double quantum = std::ldexp(1.0, leading - fraction_bits);
    // Scaling by a power of two is exact; nearbyint rounds ties to even in the default mode.
    return std::nearbyint(magnitude / quantum) * quantum;
}

double round_f16(double value) {
    if (std::isnan(value)) return value;
    const double magnitude = std::abs(value);
    // 65504 is the largest binary16 number; from halfway to the next power (65520) IEEE rounds
    // to infinity.
    const double rounded = magnitude >= 65520.0 ? HUGE_VAL : round_binary(magnitude, 10, -14);
    // copysign puts the sign back, so -0.0 and negative values keep their sign.
    return std::copysign(rounded, value);
}

}  // namespace codegen::graph
