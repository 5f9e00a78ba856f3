// Small models as exporters write them, built here with their expected outputs computed here in
// double precision, checked through vekc against those outputs on 1, 4 and 16 tiles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_builder.hpp"
#include "vekc/commands.hpp"

namespace codegen::onnx {
namespace {

namespace fs = std::filesystem;
using tools::ModelBuilder;

// A row-major matrix in double precision.
struct Matrix {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;

    // Element (r, c) lives at r * columns + c; for example, (1, 2) of a 4x8 matrix is at index 10.
    double& at(std::size_t r, std::size_t c) { return values[r * columns + c]; }
    double at(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
    // Narrows each double to float for initializers and tensors. The values random_matrix makes
    // survive this exactly, while computed values such as expected outputs are rounded once here.
    std::vector<float> floats() const { return {values.begin(), values.end()}; }
};

// Values in [-1, 1) from a fixed sequence, each exactly a float.
Matrix random_matrix(std::size_t rows, std::size_t columns, std::uint32_t& state) {
    // Each draw advances a 32-bit linear congruential state that wraps modulo 2^32, so a seed
    // always gives the same matrices. Callers pass one state through several calls, so each matrix
    // continues the sequence the previous one left.
    Matrix m{rows, columns, {}};
    for (std::size_t i = 0; i < rows * columns; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits, k in [0, 2^24), become k / 2^23 - 1 in [-1, 1); for example, k = 2^23
        // gives 0.0. With a 24-bit numerator the result is exactly a float, so the float tensors
        // given to the model and the doubles of the reference hold the same numbers.
        m.values.push_back(static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return m;
}

Matrix product(const Matrix& a, const Matrix& b) {
    // The result starts at zero so that each += below adds one term of the dot product; a.columns
    // must equal b.rows.
    Matrix c{a.rows, b.columns, std::vector<double>(a.rows * b.columns, 0.0)};
    for (std::size_t r = 0; r < a.rows; ++r) {
        for (std::size_t k = 0; k < a.columns; ++k) {
            // Accumulates in double with the k loop outside the column loop; for example, c(0, 0)
            // sums a(0, k) * b(k, 0) over all k.
            for (std::size_t col = 0; col < b.columns; ++col) c.at(r, col) += a.at(r, k) * b.at(k, col);
        }
    }
    return c;
}

// Writes the model and a data set of its one input and one output; returns the model's path and
// the data set's directory.
std::pair<std::string, std::string> write_model(const std::string& name, const ModelBuilder& model, const Matrix& input,
                                                const Matrix& output) {
    // The process id and the name give each test process and model its own directory, so parallel
    // runs do not overwrite each other's files.
    const fs::path directory = fs::path(testing::TempDir()) / (std::to_string(::getpid()) + "_" + name);
    // Creating the data set directory creates the model's directory with it.
    fs::create_directories(directory / "test_data_set_0");
    std::ofstream(directory / "model.onnx", std::ios::binary) << model.bytes();
    // Each tensor is written unnamed, with the matrix's two-dimensional shape, in the
    // input_0/output_0 layout of ONNX test data sets.
    const auto tensor = [](const Matrix& m) {
        return tools::float_tensor("", {static_cast<std::int64_t>(m.rows), static_cast<std::int64_t>(m.columns)},
                                   m.floats())
            .SerializeAsString();
    };
    std::ofstream(directory / "test_data_set_0" / "input_0.pb", std::ios::binary) << tensor(input);
    std::ofstream(directory / "test_data_set_0" / "output_0.pb", std::ios::binary) << tensor(output);
    return {(directory / "model.onnx").string(), (directory / "test_data_set_0").string()};
}

void expect_check_passes(const std::string& model, const std::string& data) {
    // Each tile count runs its own check; a nonzero status fails the test, and the command's
    // standard error says why.
    for (const std::string_view tiles : {"1", "4", "16"}) {
        // Gives the command an empty standard input.
        std::istringstream no_input;
        const std::vector<std::string_view> arguments = {"check", model, "--tiles", tiles, "--inputs", data};
        const vekc::Outcome outcome = vekc::run_vekc(arguments, no_input);
        EXPECT_EQ(outcome.status, 0) << model << " at " << tiles << " tiles: " << outcome.standard_error;
    }
}

TEST(OnnxModels, MlpClassifierPassesCheckAgainstItsOutputsInDoublePrecision) {
    // Seed 7 fixes every draw, and the draws happen in this order, so x, the weights and the
    // biases are each distinct stretches of one sequence.
    std::uint32_t state = 7;
    const Matrix x = random_matrix(4, 8, state);
    const Matrix w1 = random_matrix(8, 16, state);
    const Matrix b1 = random_matrix(1, 16, state);
    const Matrix w2 = random_matrix(16, 5, state);
    const Matrix b2 = random_matrix(1, 5, state);

    ModelBuilder model(13);
    model.input("x", {4, 8})
        .initializer("w1", {8, 16}, w1.floats())
        .initializer("b1", {16}, b1.floats())
        .initializer("w2", {16, 5}, w2.floats())
        .initializer("b2", {5}, b2.floats());
    model.node("Gemm", {"x", "w1", "b1"}, {"h"});
    model.node("Relu", {"h"}, {"r"});
    model.node("Gemm", {"r", "w2", "b2"}, {"logits"});
    // Axis -1 is the last axis, so each row of logits is normalized separately, as the reference
    // below does row by row.
    tools::set_int(model.node("Softmax", {"logits"}, {"y"}), "axis", -1);
    model.output("y");

    Matrix h = product(x, w1);
    for (std::size_t r = 0; r < h.rows; ++r) {
        // Gemm broadcasts b1 of shape [16] over all 4 rows, so the reference adds b1.values[c] to
        // every row before clamping at zero for Relu.
        for (std::size_t c = 0; c < h.columns; ++c) h.at(r, c) = std::max(0.0, h.at(r, c) + b1.values[c]);
    }
    Matrix y = product(h, w2);
    for (std::size_t r = 0; r < y.rows; ++r) {
        double total = 0;
        // One pass replaces each biased logit with its exponent and sums the row. The second pass
        // divides by that total so each row sums to 1.
        for (std::size_t c = 0; c < y.columns; ++c) total += (y.at(r, c) = std::exp(y.at(r, c) + b2.values[c]));
        for (std::size_t c = 0; c < y.columns; ++c) y.at(r, c) /= total;
    }
    const auto [path, data] = write_model("mlp", model, x, y);
    expect_check_passes(path, data);
}

TEST(OnnxModels, GatedMlpWithRmsNormalizationPassesCheckAgainstItsOutputsInDoublePrecision) {
    // A different seed from the first test, so this model sees different data.
    std::uint32_t state = 11;
    const Matrix x = random_matrix(4, 8, state);
    const Matrix gain = random_matrix(1, 8, state);
    const Matrix gate_weights = random_matrix(8, 16, state);
    const Matrix up_weights = random_matrix(8, 16, state);
    const Matrix down_weights = random_matrix(16, 8, state);
    const float epsilon = 1e-6f;

    // RMS normalization, then down(silu(gate(h)) * up(h)) with silu(g) = g * sigmoid(g).
    ModelBuilder model(13);
    model.input("x", {4, 8})
        .initializer("two", {}, {2.0f})
        .initializer("epsilon", {}, {epsilon})
        .initializer("gain", {8}, gain.floats())
        .initializer("gate_weights", {8, 16}, gate_weights.floats())
        .initializer("up_weights", {8, 16}, up_weights.floats())
        .initializer("down_weights", {16, 8}, down_weights.floats());
    model.node("Pow", {"x", "two"}, {"square"});
    // Takes the mean over the last axis. With ONNX's default keepdims the result is [4, 1], which
    // broadcasts across each row in the Add and the Div.
    tools::set_ints(model.node("ReduceMean", {"square"}, {"mean_square"}), "axes", {-1});
    model.node("Add", {"mean_square", "epsilon"}, {"shifted"});
    model.node("Sqrt", {"shifted"}, {"rms"});
    model.node("Div", {"x", "rms"}, {"normalized"});
    model.node("Mul", {"normalized", "gain"}, {"h"});
    model.node("MatMul", {"h", "gate_weights"}, {"gate"});
    model.node("Sigmoid", {"gate"}, {"sigmoid"});
    model.node("Mul", {"gate", "sigmoid"}, {"silu"});
    model.node("MatMul", {"h", "up_weights"}, {"up"});
    model.node("Mul", {"silu", "up"}, {"gated"});
    model.node("MatMul", {"gated", "down_weights"}, {"y"});
    model.output("y");

    // The copy gives h the shape of x; every entry is overwritten below.
    Matrix h = x;
    for (std::size_t r = 0; r < h.rows; ++r) {
        double mean_square = 0;
        for (std::size_t c = 0; c < h.columns; ++c) mean_square += x.at(r, c) * x.at(r, c);
        // epsilon is the same float the model's initializer holds, widened to double, so both
        // sides add the same value under the root.
        const double rms = std::sqrt(mean_square / static_cast<double>(h.columns) + epsilon);
        for (std::size_t c = 0; c < h.columns; ++c) h.at(r, c) = x.at(r, c) / rms * gain.values[c];
    }
    Matrix gate = product(h, gate_weights);
    const Matrix up = product(h, up_weights);
    // gate and up are both 4x16 with the same layout, so silu(g) * up walks their flat values
    // together; g / (1 + exp(-g)) equals g * sigmoid(g).
    for (std::size_t i = 0; i < gate.values.size(); ++i) {
        const double g = gate.values[i];
        gate.values[i] = g / (1 + std::exp(-g)) * up.values[i];
    }
    const Matrix y = product(gate, down_weights);
    const auto [path, data] = write_model("gated_mlp", model, x, y);
    expect_check_passes(path, data);
}

}  // namespace
}  // namespace codegen::onnx
