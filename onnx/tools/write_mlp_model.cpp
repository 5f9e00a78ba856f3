// Writes the example MLP block model (examples/mlp.onnx) the way a training framework's exporter
// writes one: MatMul with a pre-transposed weight, Add of the bias, GELU in its erf form with
// Constant nodes, and MatMul with a weight transposed by a Transpose node.
#include <cstdint>
#include <vector>

#include "model_builder.hpp"

namespace {

using codegen::onnx::tools::ModelBuilder;

// Small deterministic weights in [-0.125, 0.125).
std::vector<float> weights(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    std::uint32_t state = seed;
    for (float& value : values) {
        // Each step advances a 32-bit linear congruential state, where unsigned arithmetic wraps
        // modulo 2^32, and keeps its top 24 bits; divided by 2^24 these lie in [0, 1), and scaling
        // by 0.25 then subtracting 0.125 maps them into [-0.125, 0.125). For example, top bits of
        // 2^23 give 0.5 · 0.25 − 0.125 = 0. A given seed always yields the same values.
        state = state * 1664525u + 1013904223u;
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 0.25f - 0.125f;
    }
    return values;
}

// The value is a rank-0 float tensor with empty dims, set on a Constant node that has no inputs
// and is named after its output; as a scalar it broadcasts against the [tokens, hidden]
// activations.
void scalar_constant(ModelBuilder& model, const char* output, float value) {
    codegen::onnx::tools::set_tensor(model.node("Constant", {}, {output}, std::string("Constant_") + output),
                                     "value", codegen::onnx::tools::float_tensor("", {}, {value}));
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::int64_t tokens = 64;
    constexpr std::int64_t width = 128;
    constexpr std::int64_t hidden = 256;
    ModelBuilder model(17);
    // fc2.weight is stored as [width, hidden], and the Transpose node below turns it into [hidden,
    // width] so the second MatMul maps [tokens, hidden] back to [tokens, width]. The first weight
    // is already laid out for MatMul, and the [1, hidden] bias broadcasts over the token rows.
    model.input("input", {tokens, width})
        .initializer("onnx::MatMul_20", {width, hidden}, weights(width * hidden, 1))
        .initializer("fc1.bias", {1, hidden}, weights(hidden, 2))
        .initializer("fc2.weight", {width, hidden}, weights(width * hidden, 3));
    model.node("MatMul", {"input", "onnx::MatMul_20"}, {"/fc1/MatMul_output_0"}, "/fc1/MatMul");
    model.node("Add", {"fc1.bias", "/fc1/MatMul_output_0"}, {"/fc1/Add_output_0"}, "/fc1/Add");
    // With h the biased first product and c this constant, the next five nodes compute 0.5 · h ·
    // (1 + erf(h / c)).
    scalar_constant(model, "/act/Constant_output_0", 1.4142135381698608f);
    model.node("Div", {"/fc1/Add_output_0", "/act/Constant_output_0"}, {"/act/Div_output_0"}, "/act/Div");
    model.node("Erf", {"/act/Div_output_0"}, {"/act/Erf_output_0"}, "/act/Erf");
    scalar_constant(model, "/act/Constant_1_output_0", 1.0f);
    model.node("Add", {"/act/Erf_output_0", "/act/Constant_1_output_0"}, {"/act/Add_output_0"}, "/act/Add");
    model.node("Mul", {"/fc1/Add_output_0", "/act/Add_output_0"}, {"/act/Mul_output_0"}, "/act/Mul");
    scalar_constant(model, "/act/Constant_2_output_0", 0.5f);
    model.node("Mul", {"/act/Mul_output_0", "/act/Constant_2_output_0"}, {"/act/Mul_1_output_0"}, "/act/Mul_1");
    codegen::onnx::tools::set_ints(model.node("Transpose", {"fc2.weight"}, {"/fc2/Transpose_output_0"}, "/fc2/Transpose"),
                                   "perm", {1, 0});
    model.node("MatMul", {"/act/Mul_1_output_0", "/fc2/Transpose_output_0"}, {"output"}, "/fc2/MatMul");
    model.output("output");
    *model.graph().mutable_output(0) = codegen::onnx::tools::value_info("output", {tokens, width});

    return codegen::onnx::tools::write_model_main(argc, argv, "write_mlp_model", "MLP block model", model);
}
