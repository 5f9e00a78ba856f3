// Transformer layers written the way a training framework's exporter writes them: a fused QKV
// projection split three ways, head reshapes whose targets come from the input's shape
// (Shape, Gather, Unsqueeze, Concat, Reshape), transposes into heads and back, masked scaled
// dot-product attention, residual additions, layer normalization fused or spelled out, and a GELU
// MLP in its erf or tanh form. The tests and the example generator share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_builder.hpp"

namespace codegen::onnx::tools {

struct TransformerOptions {
    std::int64_t batch = 2;
    std::int64_t tokens = 16;
    std::int64_t width = 64;
    std::int64_t heads = 4;
    std::int64_t hidden = 128;
    // A causal mask: a constant condition of Where that keeps each token's own and earlier keys
    // (a decoder). Otherwise an additive mask is a model input "mask" of shape
    // [batch, 1, tokens, tokens] (an encoder).
    bool causal = false;
    // Without a causal mask: whether the encoder has its additive mask input.
    bool masked = true;
    // The keys into heads as [batch, heads, tokens, head] and then their last two axes swapped
    // (which the attention pattern recognizes), or straight into [batch, heads, head, tokens].
    bool swap_key_axes = false;
    // Layer normalization as one LayerNormalization node, or spelled out (ReduceMean, Sub, Pow,
    // ReduceMean, Add, Sqrt, Div, Mul, Add).
    bool fused_normalization = true;
    // GELU as 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))) with Pow, Mul, Add and Tanh, or
    // as 0.5 x (1 + erf(x / sqrt(2))).
    bool tanh_gelu = false;
    // Layers: 1 is a layer in the graph itself; more repeat one layer's body in a Loop whose trip
    // count is that number, the weights shared by every pass.
    std::int64_t layers = 1;
};

// The weights of the layer, row-major: the QKV projection [width, 3 width] and its bias, the
// output projection [width, width] and its bias, the first normalization's scale and bias, the
// MLP's [width, hidden] and [hidden, width] products with their biases, the second
// normalization's scale and bias.
struct TransformerWeights {
    std::vector<float> qkv, qkv_bias, out, out_bias, scale1, bias1, up, up_bias, down, down_bias, scale2, bias2;
};

TransformerWeights transformer_weights(const TransformerOptions& options);

// The model: input "x" [batch, tokens, width] (and "mask" for a masked encoder), output "y" of x's
// shape.
ModelBuilder transformer_model(const TransformerOptions& options);

// The causal mask's condition: 1 where query token q may read key token k (k <= q), row-major
// [tokens, tokens].
std::vector<float> causal_condition(std::int64_t tokens);

// What the causal mask puts where a key may not be read.
inline constexpr float masked_score = -10000.0f;

// The layer's epsilon of layer normalization.
inline constexpr float normalization_epsilon = 1e-5f;

}  // namespace codegen::onnx::tools
