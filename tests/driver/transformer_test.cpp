// Whole transformer layers as exporters write them, checked against outputs computed here in
// double precision: an encoder layer with a mask input, a decoder block with a causal mask,
// spelled-out layer normalization, tanh GELU and a fused QKV projection split three ways, and a
// stack of two such blocks in a Loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transformer_model.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

namespace tools = codegen::onnx::tools;
using Tensor = std::vector<double>;

Outcome run(std::vector<std::string_view> arguments) {
    std::istringstream input;
    return run_vekc(arguments, input);
}

std::string slurp(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

Tensor widened(const std::vector<float>& values) { return Tensor(values.begin(), values.end()); }

// [rows, inner] @ [inner, columns] + bias.
Tensor affine(const Tensor& x, std::size_t rows, std::size_t inner, const std::vector<float>& weight,
              const std::vector<float>& bias, std::size_t columns) {
    Tensor y(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            double sum = bias[c];
            for (std::size_t i = 0; i < inner; ++i) sum += x[r * inner + i] * weight[i * columns + c];
            y[r * columns + c] = sum;
        }
    }
    return y;
}

// Each row of `x` normalized, scaled and shifted.
Tensor normalized(const Tensor& x, std::size_t rows, std::size_t width, const std::vector<float>& scale,
                  const std::vector<float>& bias) {
    Tensor y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        double mean = 0;
        for (std::size_t c = 0; c < width; ++c) mean += x[r * width + c];
        mean /= static_cast<double>(width);
        double variance = 0;
        for (std::size_t c = 0; c < width; ++c) variance += (x[r * width + c] - mean) * (x[r * width + c] - mean);
        variance /= static_cast<double>(width);
        const double deviation = std::sqrt(variance + double{tools::normalization_epsilon});
        for (std::size_t c = 0; c < width; ++c) {
            y[r * width + c] = (x[r * width + c] - mean) / deviation * scale[c] + bias[c];
        }
    }
    return y;
}

double gelu(double x, bool tanh_form) {
    if (tanh_form) {
        const double inner = (x + double{0.044715f} * x * x * x) * double{0.7978845834732056f};
        return 0.5 * x * (1 + std::tanh(inner));
    }
    return 0.5 * x * (1 + std::erf(x / double{1.4142135381698608f}));
}

// One layer of x [batch, tokens, width], as the model builder writes it, in double precision.
Tensor layer(const tools::TransformerOptions& o, const tools::TransformerWeights& w, const Tensor& x,
             const Tensor& mask) {
    const auto batch = static_cast<std::size_t>(o.batch);
    const auto tokens = static_cast<std::size_t>(o.tokens);
    const auto width = static_cast<std::size_t>(o.width);
    const auto heads = static_cast<std::size_t>(o.heads);
    const auto hidden = static_cast<std::size_t>(o.hidden);
    const std::size_t head = width / heads;
    const std::size_t rows = batch * tokens;
    const Tensor qkv = affine(x, rows, width, w.qkv, w.qkv_bias, 3 * width);
    const std::vector<float> causal = tools::causal_condition(o.tokens);
    // Query, key and value of head h are columns h * head .. of their third of the projection.
    const auto at = [&](std::size_t b, std::size_t t, std::size_t part, std::size_t column) {
        return qkv[(b * tokens + t) * 3 * width + part * width + column];
    };
    Tensor context(rows * width, 0.0);
    for (std::size_t b = 0; b < batch; ++b) {
        for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t i = 0; i < tokens; ++i) {
                std::vector<double> scores(tokens);
                double largest = -INFINITY;
                for (std::size_t j = 0; j < tokens; ++j) {
                    double dot = 0;
                    for (std::size_t e = 0; e < head; ++e) dot += at(b, i, 0, h * head + e) * at(b, j, 1, h * head + e);
                    double score = dot / std::sqrt(static_cast<double>(head));
                    if (o.causal) {
                        if (causal[i * tokens + j] == 0) score = tools::masked_score;
                    } else if (o.masked) {
                        score += mask[(b * tokens + i) * tokens + j];
                    }
                    scores[j] = score;
                    largest = std::max(largest, score);
                }
                double total = 0;
                for (double& score : scores) total += (score = std::exp(score - largest));
                for (std::size_t e = 0; e < head; ++e) {
                    double sum = 0;
                    for (std::size_t j = 0; j < tokens; ++j) sum += scores[j] / total * at(b, j, 2, h * head + e);
                    context[(b * tokens + i) * width + h * head + e] = sum;
                }
            }
        }
    }
    Tensor residual = affine(context, rows, width, w.out, w.out_bias, width);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += x[i];
    const Tensor first = normalized(residual, rows, width, w.scale1, w.bias1);
    Tensor up = affine(first, rows, width, w.up, w.up_bias, hidden);
    for (double& value : up) value = gelu(value, o.tanh_gelu);
    Tensor second = affine(up, rows, hidden, w.down, w.down_bias, width);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] += first[i];
    return normalized(second, rows, width, w.scale2, w.bias2);
}

// Deterministic values in [-1, 1).
std::vector<float> input_values(std::size_t count) {
    std::vector<float> values(count);
    std::uint32_t state = 99;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
    }
    return values;
}

// The model with a test data set beside it (input_0.pb x, input_1.pb the mask of an encoder,
// output_0.pb the layers' output in double precision, rounded to float), in a directory of its own.
struct Written {
    std::string model;
    std::string data;
};

Written write_model(const std::string& name, const tools::TransformerOptions& o) {
    const std::filesystem::path folder = testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::filesystem::create_directories(folder / "data");
    std::ofstream(folder / "model.onnx", std::ios::binary) << tools::transformer_model(o).bytes();
    const auto rows = static_cast<std::size_t>(o.batch * o.tokens);
    const std::vector<float> x = input_values(rows * static_cast<std::size_t>(o.width));
    // Batch b may not read its last 3 b keys.
    std::vector<float> mask(rows * static_cast<std::size_t>(o.tokens), 0.0f);
    for (std::int64_t b = 0; b < o.batch; ++b) {
        for (std::int64_t i = 0; i < o.tokens; ++i) {
            for (std::int64_t j = o.tokens - 3 * b; j < o.tokens; ++j) {
                mask[static_cast<std::size_t>((b * o.tokens + i) * o.tokens + j)] = tools::masked_score;
            }
        }
    }
    const auto write = [&](const std::string& file, const ::onnx::TensorProto& tensor) {
        std::ofstream(folder / "data" / file, std::ios::binary) << tensor.SerializeAsString();
    };
    write("input_0.pb", tools::float_tensor("x", {o.batch, o.tokens, o.width}, x));
    if (!o.causal && o.masked) {
        write("input_1.pb", tools::float_tensor("mask", {o.batch, 1, o.tokens, o.tokens}, mask));
    }
    const tools::TransformerWeights weights = tools::transformer_weights(o);
    Tensor y = widened(x);
    for (std::int64_t pass = 0; pass < o.layers; ++pass) y = layer(o, weights, y, widened(mask));
    write("output_0.pb", tools::float_tensor("y", {o.batch, o.tokens, o.width}, std::vector<float>(y.begin(), y.end())));
    return {(folder / "model.onnx").string(), (folder / "data").string()};
}

// What the imported graph holds: its operation kinds and no value that shape arithmetic made.
void expect_no_shape_arithmetic(const std::string& model) {
    const Outcome graph = run({"graph", model});
    ASSERT_EQ(graph.status, 0) << graph.standard_error;
    for (const char* made : {"/attn/Shape", "/attn/Gather", "/attn/Unsqueeze", "/attn/Concat", "/attn/Constant_split",
                             "/attn/Constant_output", "/attn/Constant_1_output", "/attn/Constant_2_output",
                             "/attn/Constant_3_output", "/attn/Constant_4_output", "/attn/Constant_7_output"}) {
        EXPECT_EQ(graph.standard_output.find(made), std::string::npos) << made << " is in the graph";
    }
    EXPECT_NE(graph.standard_output.find("movement: Reshape"), std::string::npos);
    EXPECT_NE(graph.standard_output.find("movement: Transpose"), std::string::npos);
}

void expect_checks(const Written& written, std::vector<const char*> tiles) {
    for (const char* count : tiles) {
        const Outcome checked = run({"check", written.model, "--tiles", count, "--inputs", written.data});
        EXPECT_EQ(checked.status, 0) << count << " tiles: " << checked.standard_error;
        const Outcome summary = run({"tiles", written.model, "--tiles", count, "--summary"});
        EXPECT_EQ(summary.status, 0) << count << " tiles: " << summary.standard_error;
    }
}

TEST(TransformerLayers, EncoderLayerWithAMaskInputMatchesItsDoublePrecisionOutputs) {
    const tools::TransformerOptions options;
    const Written written = write_model("encoder", options);
    expect_no_shape_arithmetic(written.model);
    expect_checks(written, {"1", "4", "16", "64"});
}

TEST(TransformerLayers, AttentionFusesWhereItsPatternAllowsAndComputesStepByStepOtherwise) {
    // Unmasked, with the keys' last two axes swapped after the head split: one fused attention.
    // With a mask added to the scores, or keys transposed straight into [batch, heads, head,
    // tokens]: products, a scaling and a softmax. Both match the same computation in double
    // precision.
    for (const bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused" : "step by step");
        tools::TransformerOptions options;
        options.masked = !fused;
        options.swap_key_axes = true;
        const Written written = write_model(fused ? "fused_attention" : "masked_attention", options);
        const Outcome graph = run({"graph", written.model});
        ASSERT_EQ(graph.status, 0) << graph.standard_error;
        EXPECT_EQ(graph.standard_output.find("kind: FlashAttention") != std::string::npos, fused);
        expect_checks(written, {"1", "4", "16"});
    }
}

TEST(TransformerLayers, DecoderBlockWithACausalMaskSpelledOutNormalizationAndTanhGelu) {
    tools::TransformerOptions options;
    options.causal = true;
    options.fused_normalization = false;
    options.tanh_gelu = true;
    const Written written = write_model("decoder", options);
    expect_no_shape_arithmetic(written.model);
    const Outcome graph = run({"graph", written.model});
    // Both normalizations fuse; the causal mask selects between the scores and the fill.
    EXPECT_NE(graph.standard_output.find("kind: LayerNormalization"), std::string::npos);
    EXPECT_NE(graph.standard_output.find("join: Select"), std::string::npos);
    expect_checks(written, {"1", "4", "16"});
}

TEST(TransformerLayers, TwoDecoderBlocksInALoopImportAsARepeat) {
    tools::TransformerOptions options;
    options.causal = true;
    options.fused_normalization = false;
    options.tanh_gelu = true;
    options.layers = 2;
    const Written written = write_model("stack", options);
    expect_no_shape_arithmetic(written.model);
    const Outcome graph = run({"graph", written.model});
    EXPECT_NE(graph.standard_output.find("Repeat(Repeat { count: 2, carried_inputs: 1"), std::string::npos);
    expect_checks(written, {"1", "4", "16"});
}

TEST(TransformerLayers, ExampleEncoderIsTheGeneratorsOutput) {
    const std::string example = std::string(VEKC_EXAMPLES) + "/encoder_layer.onnx";
    const std::string written = testing::TempDir() + std::to_string(::getpid()) + "_encoder_layer.onnx";
    ASSERT_EQ(std::system((std::string(WRITE_ENCODER_MODEL) + " " + written).c_str()), 0);
    EXPECT_EQ(slurp(written), slurp(example)) << "examples/encoder_layer.onnx is not what write_encoder_model writes";
}

}  // namespace
}  // namespace vekc
