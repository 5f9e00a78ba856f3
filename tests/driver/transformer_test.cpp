// Whole transformer layers as exporters write them, checked against outputs computed here in
// double precision: an encoder layer with a mask input, a decoder block with a causal mask,
// spelled-out layer normalization, tanh GELU and a fused QKV projection split three ways, and a
// stack of two such blocks in a Loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/io/json.hpp"
#include "codegen/io/source.hpp"
#include "transformer_model.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

namespace tools = codegen::onnx::tools;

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

// [rows, inner] @ [inner, columns] + bias, the products summed from 0 in inner order, then the
// bias added, as MatMul and Add compute it.
template <class T>
std::vector<T> affine(const std::vector<T>& x, std::size_t rows, std::size_t inner, const std::vector<float>& weight,
                      const std::vector<float>& bias, std::size_t columns) {
    std::vector<T> y(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            T sum = 0;
            for (std::size_t i = 0; i < inner; ++i) sum += x[r * inner + i] * static_cast<T>(weight[i * columns + c]);
            y[r * columns + c] = static_cast<T>(bias[c]) + sum;
        }
    }
    return y;
}

// Each row of `x` normalized, scaled and shifted.
template <class T>
std::vector<T> normalized(const std::vector<T>& x, std::size_t rows, std::size_t width, const std::vector<float>& scale,
                          const std::vector<float>& bias) {
    std::vector<T> y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        T mean = 0;
        for (std::size_t c = 0; c < width; ++c) mean += x[r * width + c];
        mean /= static_cast<T>(width);
        T variance = 0;
        for (std::size_t c = 0; c < width; ++c) variance += (x[r * width + c] - mean) * (x[r * width + c] - mean);
        variance /= static_cast<T>(width);
        const T deviation = std::sqrt(variance + static_cast<T>(tools::normalization_epsilon));
        for (std::size_t c = 0; c < width; ++c) {
            y[r * width + c] = (x[r * width + c] - mean) / deviation * static_cast<T>(scale[c]) + static_cast<T>(bias[c]);
        }
    }
    return y;
}

// GELU step by step as the model writes it.
template <class T>
T gelu(T x, bool tanh_form) {
    T inner;
    if (tanh_form) {
        const T cube = std::pow(x, T{3});
        inner = std::tanh((x + cube * static_cast<T>(0.044715f)) * static_cast<T>(0.7978845834732056f));
    } else {
        inner = std::erf(x / static_cast<T>(1.4142135381698608f));
    }
    return x * (inner + T{1}) * T{0.5};
}

// One layer of x [batch, tokens, width], as the model builder writes it, every step in T: in
// double, the exact result of the model's float weights; in float, what a float32 evaluation
// with plain sums computes.
template <class T>
std::vector<T> layer(const tools::TransformerOptions& o, const tools::TransformerWeights& w, const std::vector<T>& x,
                     const std::vector<float>& mask) {
    const auto batch = static_cast<std::size_t>(o.batch);
    const auto tokens = static_cast<std::size_t>(o.tokens);
    const auto width = static_cast<std::size_t>(o.width);
    const auto heads = static_cast<std::size_t>(o.heads);
    const auto hidden = static_cast<std::size_t>(o.hidden);
    const std::size_t head = width / heads;
    const std::size_t rows = batch * tokens;
    const std::vector<T> qkv = affine(x, rows, width, w.qkv, w.qkv_bias, 3 * width);
    const std::vector<float> causal = tools::causal_condition(o.tokens);
    const T root = std::sqrt(static_cast<float>(head));
    // Query, key and value of head h are columns h * head .. of their third of the projection.
    const auto at = [&](std::size_t b, std::size_t t, std::size_t part, std::size_t column) {
        return qkv[(b * tokens + t) * 3 * width + part * width + column];
    };
    std::vector<T> context(rows * width, T{0});
    std::vector<T> scores(tokens);
    for (std::size_t b = 0; b < batch; ++b) {
        for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t i = 0; i < tokens; ++i) {
                T largest = -INFINITY;
                for (std::size_t j = 0; j < tokens; ++j) {
                    T dot = 0;
                    for (std::size_t e = 0; e < head; ++e) dot += at(b, i, 0, h * head + e) * at(b, j, 1, h * head + e);
                    T score = dot / root;
                    if (o.causal) {
                        if (causal[i * tokens + j] == 0) score = tools::masked_score;
                    } else if (o.masked) {
                        score += static_cast<T>(mask[(b * tokens + i) * tokens + j]);
                    }
                    scores[j] = score;
                    largest = std::max(largest, score);
                }
                T total = 0;
                for (T& score : scores) total += (score = std::exp(score - largest));
                for (T& score : scores) score /= total;
                for (std::size_t e = 0; e < head; ++e) {
                    T sum = 0;
                    for (std::size_t j = 0; j < tokens; ++j) sum += scores[j] * at(b, j, 2, h * head + e);
                    context[(b * tokens + i) * width + h * head + e] = sum;
                }
            }
        }
    }
    std::vector<T> residual = affine(context, rows, width, w.out, w.out_bias, width);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = x[i] + residual[i];
    const std::vector<T> first = normalized(residual, rows, width, w.scale1, w.bias1);
    std::vector<T> up = affine(first, rows, width, w.up, w.up_bias, hidden);
    for (T& value : up) value = gelu(value, o.tanh_gelu);
    std::vector<T> second = affine(up, rows, hidden, w.down, w.down_bias, width);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = first[i] + second[i];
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

// Where an encoder's mask hides a key: the causal mask's fill, or minus infinity.
enum class Hidden { ByMaskedScore, ByMinusInfinity };

// How the expected outputs are computed: in double precision (then rounded to float), or in
// float32 with plain sums.
enum class Expected { Double, Float32 };

// The model with a test data set beside it (input_0.pb x, input_1.pb the mask of an encoder,
// output_0.pb the layers' output), in a directory of its own.
struct Written {
    std::string model;
    std::string data;
};

Written write_model(const std::string& name, const tools::TransformerOptions& o, Expected expected = Expected::Double,
                    Hidden hidden = Hidden::ByMaskedScore) {
    const std::filesystem::path folder = testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::filesystem::create_directories(folder / "data");
    std::ofstream(folder / "model.onnx", std::ios::binary) << tools::transformer_model(o).bytes();
    const auto rows = static_cast<std::size_t>(o.batch * o.tokens);
    const std::vector<float> x = input_values(rows * static_cast<std::size_t>(o.width));
    // Batch b may not read its last 3 b keys.
    const float fill = hidden == Hidden::ByMaskedScore ? tools::masked_score : -INFINITY;
    std::vector<float> mask(rows * static_cast<std::size_t>(o.tokens), 0.0f);
    for (std::int64_t b = 0; b < o.batch; ++b) {
        for (std::int64_t i = 0; i < o.tokens; ++i) {
            for (std::int64_t j = o.tokens - 3 * b; j < o.tokens; ++j) {
                mask[static_cast<std::size_t>((b * o.tokens + i) * o.tokens + j)] = fill;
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
    std::vector<float> y;
    if (expected == Expected::Double) {
        std::vector<double> passes(x.begin(), x.end());
        for (std::int64_t pass = 0; pass < o.layers; ++pass) passes = layer(o, weights, passes, mask);
        y.assign(passes.begin(), passes.end());
    } else {
        y = x;
        for (std::int64_t pass = 0; pass < o.layers; ++pass) y = layer(o, weights, y, mask);
    }
    write("output_0.pb", tools::float_tensor("y", {o.batch, o.tokens, o.width}, y));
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

double number(const codegen::io::Json& json, std::string_view field) {
    const codegen::io::Json* member = json.find(field);
    return member != nullptr && member->is(codegen::io::Json::Kind::Number) ? std::stod(member->number_literal())
                                                                             : std::nan("");
}

// The figures of a check's one output, from its JSON form (a passing report, or a failure's
// error object, which carries the report's fields).
struct Figures {
    double error = 0;           // the simulated output's largest distance from the exact result
    double tolerance = 0;       // the plan's bound on it
    double expected_error = 0;  // the expected outputs' largest distance from the exact result
    bool passed = false;
};

Figures figures(const std::string& json) {
    const auto document = codegen::io::parse_source(json);
    if (!document) return {};
    const codegen::io::Json* report = document->find("error") != nullptr ? document->find("error") : &*document;
    const codegen::io::Json& output = report->find("outputs")->array().at(0);
    const codegen::io::Json* expected = output.find("expected");
    return Figures{number(output, "max_abs_error"), number(output, "tolerance"),
                   expected->is(codegen::io::Json::Kind::Null) ? std::nan("") : number(*expected, "max_abs_error"),
                   report->find("passed")->boolean()};
}

// Each tile count checks against the data set, with an error bound that means something: at
// most 1000 times the error it bounds.
void expect_checks(const Written& written, std::vector<const char*> tiles) {
    for (const char* count : tiles) {
        const Outcome checked =
            run({"check", written.model, "--tiles", count, "--inputs", written.data, "--format", "json"});
        EXPECT_EQ(checked.status, 0) << count << " tiles: " << checked.standard_output;
        const Figures numbers = figures(checked.standard_output);
        EXPECT_LE(numbers.tolerance, 1000 * numbers.error) << count << " tiles: " << checked.standard_output;
        const Outcome summary = run({"tiles", written.model, "--tiles", count, "--summary"});
        EXPECT_EQ(summary.status, 0) << count << " tiles: " << summary.standard_error;
    }
}

// A layer whose expected outputs a float32 evaluation with plain sums computed: the simulated
// outputs are about as close to the exact result as those (at most 1.5 times as far), within
// --atol 1e-5 of them, and the check names an expected value changed by 1e-3.
void expect_as_accurate_as_float32(const Written& written, const char* tiles) {
    const Outcome checked = run({"check", written.model, "--tiles", tiles, "--inputs", written.data, "--atol", "1e-5",
                                 "--format", "json"});
    ASSERT_EQ(checked.status, 0) << checked.standard_output;
    const Figures numbers = figures(checked.standard_output);
    EXPECT_GT(numbers.expected_error, 0);
    EXPECT_LE(numbers.error, 1.5 * numbers.expected_error) << checked.standard_output;
    EXPECT_LE(numbers.tolerance, 1000 * numbers.error) << checked.standard_output;

    // The first element below 0.5 in size, moved by 1e-3: beyond 1e-5 + 1e-3 |expected|.
    const std::string output = written.data + "/output_0.pb";
    ::onnx::TensorProto tensor;
    ASSERT_TRUE(tensor.ParseFromString(slurp(output)));
    std::string& raw = *tensor.mutable_raw_data();
    std::vector<float> values(raw.size() / sizeof(float));
    std::memcpy(values.data(), raw.data(), raw.size());
    const auto changed = static_cast<std::size_t>(
        std::find_if(values.begin(), values.end(), [](float v) { return std::abs(v) < 0.5f; }) - values.begin());
    ASSERT_LT(changed, values.size());
    const std::vector<float> kept = values;
    values[changed] += 1e-3f;
    const auto write = [&](const std::vector<float>& data) {
        std::memcpy(raw.data(), data.data(), raw.size());
        std::ofstream(output, std::ios::binary) << tensor.SerializeAsString();
    };
    write(values);
    const Outcome failed = run({"check", written.model, "--tiles", tiles, "--inputs", written.data, "--atol", "1e-5",
                                "--format", "json"});
    write(kept);
    EXPECT_EQ(failed.status, 1);
    const auto document = codegen::io::parse_source(failed.standard_output);
    ASSERT_TRUE(document) << failed.standard_output;
    const codegen::io::Json& error = *document->find("error");
    EXPECT_EQ(error.find("stage")->string(), "check");
    EXPECT_TRUE(error.find("text")->string().starts_with("CheckReport { outputs: [OutputCheck {"));
    const codegen::io::Json& expected = *error.find("outputs")->array().at(0).find("expected");
    EXPECT_FALSE(expected.find("passed")->boolean());
    // The element named is the one changed, by its row-major position.
    std::size_t element = 0;
    int axis = 0;
    for (const codegen::io::Json& at : expected.find("element")->array()) {
        element = element * static_cast<std::size_t>(tensor.dims(axis++)) + std::stoul(at.number_literal());
    }
    EXPECT_EQ(axis, tensor.dims_size());
    EXPECT_EQ(element, changed);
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

// Expected outputs from a float32 evaluation of the encoder layer: one encoder hides keys with a
// mask of minus infinity, the other adds the causal fill and normalizes with
// LayerNormalization; a decoder spells its normalization out.
TEST(TransformerLayers, LayersAreAsAccurateAsAFloat32EvaluationAndTheirBoundsMeanSomething) {
    struct Case {
        const char* name;
        bool causal;
        bool fused_normalization;
        Hidden hidden;
    };
    for (const Case& c : {Case{"encoder_minus_infinity", false, true, Hidden::ByMinusInfinity},
                          Case{"encoder_masked_score", false, true, Hidden::ByMaskedScore},
                          Case{"decoder_float32", true, false, Hidden::ByMaskedScore}}) {
        SCOPED_TRACE(c.name);
        tools::TransformerOptions options;
        options.causal = c.causal;
        options.tanh_gelu = c.causal;
        options.fused_normalization = c.fused_normalization;
        const Written written = write_model(c.name, options, Expected::Float32, c.hidden);
        for (const char* tiles : {"1", "16"}) expect_as_accurate_as_float32(written, tiles);
    }
}

// A block of the size of GPT-2 small's (width 768, MLP 3072, 12 heads, 128 tokens), checked at 16
// tiles in both exchange modes. It takes half a minute, so the suite leaves it out; run it with
// `build/release/tests/driver/driver_tests --gtest_also_run_disabled_tests --gtest_filter='TransformerLayers.DISABLED_*'`.
TEST(TransformerLayers, DISABLED_BlockOfGpt2SmallSizeIsAsAccurateAsAFloat32Evaluation) {
    tools::TransformerOptions options;
    options.batch = 1;
    options.tokens = 128;
    options.width = 768;
    options.heads = 12;
    options.hidden = 3072;
    options.causal = true;
    options.tanh_gelu = true;
    options.fused_normalization = false;
    const Written written = write_model("gpt2_small_block", options, Expected::Float32);
    expect_as_accurate_as_float32(written, "16");
    const Outcome design = run({"check", written.model, "--tiles", "16", "--exchange", "design", "--inputs",
                                written.data, "--atol", "1e-5"});
    EXPECT_EQ(design.status, 0) << design.standard_error;
}

}  // namespace
}  // namespace vekc
