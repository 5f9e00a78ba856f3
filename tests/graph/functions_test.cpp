// The functions of the operator families: their arithmetic against values worked out by hand, the
// bound on how far an operand's error moves a result against sampled perturbations, and the
// shapes and reads of row-wise functions and layer normalization.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "codegen/graph/reads.hpp"
#include "codegen/graph/shape_inference.hpp"

namespace codegen::graph {
namespace {

using U = UnaryFunctionKind;
using B = BinaryFunctionKind;
using R = RowFunctionKind;

// Each entry of an X-macro list becomes "+1", so "0 +1 +1 ..." counts the kinds at compile time.
// The loops below cast every index below a count to its enum, so they rely on the kinds being
// numbered from 0 in list order.
#define COUNT_ONE_(...) +1
constexpr std::size_t unary_count = 0 CODEGEN_UNARY_FUNCTIONS(COUNT_ONE_);
constexpr std::size_t binary_count = 0 CODEGEN_BINARY_FUNCTIONS(COUNT_ONE_);
constexpr std::size_t row_count = 0 CODEGEN_ROW_FUNCTIONS(COUNT_ONE_);
#undef COUNT_ONE_

TEST(Functions, UnaryFunctionsGiveTheirDefinedValues) {
    // One hand-worked point of a function. Where the braces give three fields, the second and
    // third set the function's parameters, such as the slope 0.1 of LeakyRelu or the bounds -1 and
    // 2 of Clip.
    struct Case {
        UnaryFunction function;
        double x;
        double expected;
    };
    // With e the Elu, Selu, Celu, Tanh, Exp and Log expectations can be written in closed form;
    // for example Elu at -1 is e^-1 - 1.
    const double e = std::exp(1.0);
    // Several expectations need a trace. Tanh at 0.5 is (e - 1)/(e + 1), since tanh x = (e^2x -
    // 1)/(e^2x + 1). Round takes 2.5 to 2 and -3.5 to -4, ties to even. ToF16 of 1 + 3·2^-11 lies
    // halfway between 1 + 2^-10 and 1 + 2^-9, so it goes to the even 1 + 2^-9. 65519 is below
    // 65520, the point halfway from float16's largest finite value 65504 to 65536, so it rounds
    // down to 65504.
    const Case cases[] = {
        {unary_function(U::Relu), -2, 0},
        {unary_function(U::Relu), 3, 3},
        {{U::LeakyRelu, 0.1f, 0}, -2, -2 * static_cast<double>(0.1f)},
        {unary_function(U::Elu), -1, 1 / e - 1},
        {unary_function(U::Selu), 1, 1.05070102214813232421875},
        {unary_function(U::Selu), -1, 1.05070102214813232421875 * 1.67326319217681884765625 * (1 / e - 1)},
        {{U::Celu, 2, 0}, -2, 2 * (1 / e - 1)},
        {unary_function(U::Sigmoid), 0, 0.5},
        {unary_function(U::HardSigmoid), 1, static_cast<double>(0.2f) + 0.5},
        {unary_function(U::HardSigmoid), 5, 1},
        {unary_function(U::HardSwish), 1, 1 * (1.0 / 6 + 0.5)},
        {unary_function(U::HardSwish), -4, 0},
        {unary_function(U::Tanh), 0.5, (e - 1) / (e + 1)},
        {unary_function(U::Exp), 1, e},
        {unary_function(U::Log), e * e, 2},
        {unary_function(U::Sqrt), 9, 3},
        {unary_function(U::Reciprocal), 4, 0.25},
        {unary_function(U::Neg), 2, -2},
        {unary_function(U::Abs), -2, 2},
        {unary_function(U::Softplus), 0, std::log(2.0)},
        {unary_function(U::Softplus), 40, 40},
        {unary_function(U::Softsign), 3, 0.75},
        {unary_function(U::Floor), -1.5, -2},
        {unary_function(U::Ceil), -1.5, -1},
        {unary_function(U::Round), 2.5, 2},
        {unary_function(U::Round), -3.5, -4},
        {unary_function(U::Sign), -0.25, -1},
        {{U::Clip, -1, 2}, 3, 2},
        {{U::Clip, -1, 2}, -3, -1},
        {unary_function(U::Clip), -1e30, -1e30},
        {unary_function(U::GeluTanh), 0, 0},
        {{U::Scale, -0.5f, 0}, 3, -1.5},
        // 1 + 2^-11 is halfway between 1 and the next float16 number: ties to even.
        {unary_function(U::ToF16), 1 + std::ldexp(1.0, -11), 1},
        {unary_function(U::ToF16), 1 + 3 * std::ldexp(1.0, -11), 1 + std::ldexp(1.0, -9)},
        {unary_function(U::ToF16), 65519, 65504},
    };
    // The tolerance grows with the expected value as 1e-12·(1 + |expected|); for Exp at 1, where
    // the expected value is e, that is about 3.7e-12.
    for (const Case& c : cases) {
        EXPECT_NEAR(apply(c.function, c.x), c.expected, 1e-12 * (1 + std::abs(c.expected)))
            << info(c.function.function).file_name << "(" << c.x << ")";
    }
    // tanh(u) = (e^2u - 1) / (e^2u + 1) for the tanh form of GELU at x = 1.
    const double u = std::sqrt(2 / M_PI) * (1 + 0.044715);
    // With x = 1, u is √(2/π)·(x + 0.044715·x³), and the tanh form of GELU is 0.5·x·(1 + tanh u).
    // Erf at 0.5 is then compared with a 16-digit reference value.
    EXPECT_NEAR(apply(unary_function(U::GeluTanh), 1), 0.5 * (1 + (std::exp(2 * u) - 1) / (std::exp(2 * u) + 1)), 1e-12);
    EXPECT_NEAR(apply(unary_function(U::Erf), 0.5), 0.5204998778130465, 1e-12);
}

TEST(Functions, BinaryAndRowFunctionsGiveTheirDefinedValues) {
    // Each of these results is exact in double arithmetic, for example 2^10 = 1024 and 7/2 = 3.5,
    // so the checks compare for equality and use no tolerance.
    EXPECT_EQ(apply(BinaryFunction{B::Sub}, 5, 7), -2);
    EXPECT_EQ(apply(BinaryFunction{B::Mul}, 5, 7), 35);
    EXPECT_EQ(apply(BinaryFunction{B::Div}, 7, 2), 3.5);
    EXPECT_EQ(apply(BinaryFunction{B::Pow}, 2, 10), 1024);
    EXPECT_EQ(apply(BinaryFunction{B::Min}, -1, 2), -1);
    EXPECT_EQ(apply(BinaryFunction{B::Max}, -1, 2), 2);

    const std::vector<double> row{1, -2, 3};
    // one applies a row function along axis 0 of the rank-1 row with the keep flag set. A
    // reduction therefore gives a single element, and the other kinds give three.
    const auto one = [&](R function) {
        std::vector<double> out;
        apply_row(RowWiseFunction{function, {0}, true}, row, out);
        return out;
    };
    // total is the softmax denominator e^1 + e^-2 + e^3. The log-softmax of -2 is then -2 -
    // log(total), and Hardmax marks only the largest entry, 3.
    const double total = std::exp(1) + std::exp(-2) + std::exp(3);
    const std::vector<double> softmax = one(R::Softmax);
    ASSERT_EQ(softmax.size(), 3U);
    EXPECT_NEAR(softmax[2], std::exp(3) / total, 1e-15);
    EXPECT_NEAR(one(R::LogSoftmax)[1], -2 - std::log(total), 1e-14);
    EXPECT_EQ(one(R::Hardmax), (std::vector<double>{0, 0, 1}));
    // For the row {1, -2, 3} the reductions are: sum 2, mean 2/3, product -6, sum of squares 1 + 4
    // + 9 = 14, sum of magnitudes 6, and log of the sum, log 2.
    const struct {
        R function;
        double expected;
    } reductions[] = {
        {R::ReduceMean, 2.0 / 3},        {R::ReduceSum, 2},  {R::ReduceMax, 3},       {R::ReduceMin, -2},
        {R::ReduceProd, -6},             {R::ReduceSumSquare, 14}, {R::ReduceL1, 6}, {R::ReduceL2, std::sqrt(14.0)},
        {R::ReduceLogSum, std::log(2.0)}, {R::ReduceLogSumExp, std::log(total)},
    };
    for (const auto& c : reductions) {
        const std::vector<double> out = one(c.function);
        ASSERT_EQ(out.size(), 1U) << info(c.function).file_name;
        EXPECT_NEAR(out[0], c.expected, 1e-14) << info(c.function).file_name;
    }
}

// The bound holds for every perturbation within the operands' errors: sampled at both ends and
// inside, over operands of both signs and of several sizes.
TEST(Functions, PropagatedErrorBoundsEverySampledPerturbation) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    // sample maps a draw u in [-1, 1] to the operand x = 4u in [-4, 4]. A second draw v gives the
    // scale e^(3v), between about 0.05 and 20, so the error 1e-3·scale runs from about 5e-5 to
    // 0.02.
    const auto sample = [&](double x) { return std::array<double, 2>{x * 4, std::exp(unit(random) * 3)}; };
    for (std::size_t f = 0; f < unary_count; ++f) {
        UnaryFunction function = unary_function(static_cast<U>(f));
        // The default Clip passes -1e30 through unchanged, so its bounds would never clamp a
        // sampled x; the bounds [-0.5, 0.5] put both corners inside the sampled range. A LeakyRelu
        // alpha of -1.5 tests the bound on a slope of the opposite sign below 0.
        if (function.function == U::Clip) function = {U::Clip, -0.5f, 0.5f};
        if (function.function == U::LeakyRelu) function.alpha = -1.5f;
        for (int trial = 0; trial < 400; ++trial) {
            const auto [x, scale] = sample(unit(random));
            const double error = scale * 1e-3;
            const double bound = propagated_error(function, x, error);
            // Each trial moves x to both ends of [x - error, x + error] and to one random point
            // inside that interval.
            for (const double d : {-error, error, unit(random) * error}) {
                const double moved = std::abs(apply(function, x + d) - apply(function, x));
                if (std::isnan(moved)) continue;  // outside the function's domain
                // Slack for the rounding of x + d and of the difference itself.
                EXPECT_LE(moved, bound * (1 + 1e-9) + 1e-14 * (1 + std::abs(apply(function, x))))
                    << info(function.function).file_name << " at " << x << " moved by " << d;
            }
        }
    }
    for (std::size_t f = 0; f < binary_count; ++f) {
        const BinaryFunction function{static_cast<B>(f)};
        for (int trial = 0; trial < 400; ++trial) {
            // Pow's base stays in [0.01, 4.01], so x ± 1e-3 remains positive, while the exponent y
            // ranges over [-4, 4].
            const double x = function.function == B::Pow ? std::abs(unit(random)) * 4 + 0.01 : unit(random) * 4;
            const double y = unit(random) * 4;
            const double ex = std::abs(unit(random)) * 1e-3;
            const double ey = std::abs(unit(random)) * 1e-3;
            const double bound = propagated_error(function, x, ex, y, ey);
            // dx takes only the two ends, and dy takes both ends plus a random interior point,
            // which gives six pairs per trial.
            for (const double dx : {-ex, ex}) {
                for (const double dy : {-ey, ey, unit(random) * ey}) {
                    const double moved = std::abs(apply(function, x + dx, y + dy) - apply(function, x, y));
                    if (std::isnan(moved)) continue;
                    EXPECT_LE(moved, bound * (1 + 1e-9) + 1e-14 * (1 + std::abs(apply(function, x, y)))) << info(function.function).file_name << " at " << x << ", " << y;
                }
            }
        }
    }
}

TEST(Functions, RowErrorBoundsEverySampledPerturbation) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (std::size_t f = 0; f < row_count; ++f) {
        // Each row kind is applied along axis 0 of a 5-element row with keep set, so a reduction
        // yields one output and one bound.
        const RowWiseFunction function{static_cast<R>(f), {0}, true};
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<double> row(5);
            std::vector<double> errors(5);
            for (std::size_t i = 0; i < row.size(); ++i) {
                // ReduceLogSum's entries lie in [1, 2], so the sum stays positive, and its log
                // defined, after each entry moves by at most 1e-3. The other kinds get entries in
                // [-3, 3].
                row[i] = function.function == R::ReduceLogSum ? 1 + std::abs(unit(random)) : unit(random) * 3;
                errors[i] = std::abs(unit(random)) * 1e-3;
            }
            std::vector<double> exact;
            std::vector<double> bounds;
            apply_row(function, row, exact);
            row_error(function, row, errors, bounds);
            ASSERT_EQ(exact.size(), bounds.size());
            for (int draw = 0; draw < 4; ++draw) {
                std::vector<double> moved = row;
                // Draw 0 moves every entry up by its full error and draw 1 moves every entry down.
                // Draws 2 and 3 move each entry by its own random fraction of its error.
                for (std::size_t i = 0; i < row.size(); ++i) moved[i] += (draw == 0 ? 1 : draw == 1 ? -1 : unit(random)) * errors[i];
                std::vector<double> out;
                apply_row(function, moved, out);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    EXPECT_LE(std::abs(out[i] - exact[i]), bounds[i] * (1 + 1e-9) + 1e-15) << info(function.function).file_name;
                }
            }
        }
    }
}

TEST(Functions, RowWiseShapesAndReads) {
    // Operand 0 has shape [2, 3, 4] in every case. The braces of a row function give its kind, its
    // list of axes and its keep flag.
    std::map<ValueId, TensorShape> shapes{{ValueId(0), TensorShape{2, 3, 4}}};
    const auto shape_of = [&](const RowWiseFunction& function) {
        return infer_shape(OperationKind::RowWise{function}, {ValueId(0)}, shapes);
    };
    // Keeping replaces each reduced extent by 1, and dropping removes it. So reducing axes 0 and 2
    // of [2, 3, 4] leaves [3], and reducing all three axes leaves a scalar. Softmax keeps the
    // shape. An empty axis list, axis 3 of a rank-3 input and a repeated axis are all refused.
    EXPECT_EQ(*shape_of({R::ReduceMean, {1}, true}), (TensorShape{2, 1, 4}));
    EXPECT_EQ(*shape_of({R::ReduceMean, {0, 2}, false}), (TensorShape{3}));
    EXPECT_EQ(*shape_of({R::ReduceSum, {0, 1, 2}, false}), (TensorShape{}));
    EXPECT_EQ(*shape_of({R::Softmax, {1, 2}, false}), (TensorShape{2, 3, 4}));
    EXPECT_FALSE(shape_of({R::Softmax, {}, true}));
    EXPECT_FALSE(shape_of({R::ReduceMax, {3}, true}));
    EXPECT_FALSE(shape_of({R::ReduceMax, {1, 1}, true}));
    // A result position reads its own positions along the kept axes and all of the reduced ones.
    const OperationKind reduce = OperationKind::RowWise{{R::ReduceMean, {0, 2}, false}};
    // Each expected vector has one entry per axis of the operand. For the reduction, operand axis
    // 1 follows result axis 0. For the normalization with axis 1, operand 0 follows result axis 0
    // and reads axes 1 and 2 whole, while the rank-1 operand 1 follows result axis 2.
    EXPECT_EQ(read_axes(reduce, 0, 3, 1), (std::vector<std::optional<std::size_t>>{std::nullopt, 0, std::nullopt}));
    const OperationKind norm = OperationKind::LayerNormalization{{1, 1e-5f}};
    EXPECT_EQ(read_axes(norm, 0, 3, 3), (std::vector<std::optional<std::size_t>>{0, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_axes(norm, 1, 1, 3), (std::vector<std::optional<std::size_t>>{2}));
    // Layer normalization's scale and bias broadcast against the normalized axes only.
    shapes.emplace(ValueId(1), TensorShape{3, 4});
    shapes.emplace(ValueId(2), TensorShape{4});
    shapes.emplace(ValueId(3), TensorShape{2, 3, 4});
    EXPECT_EQ(*infer_shape(norm, {ValueId(0), ValueId(1), ValueId(2)}, shapes), (TensorShape{2, 3, 4}));
    EXPECT_FALSE(infer_shape(norm, {ValueId(0), ValueId(3), ValueId(2)}, shapes));
}

}  // namespace
}  // namespace codegen::graph
