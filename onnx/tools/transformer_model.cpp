// Transformer layers as exporters write them.
#include "transformer_model.hpp"

#include <cmath>
#include <functional>
#include <string_view>

namespace codegen::onnx::tools {

namespace {

// Small deterministic values in [-0.125, 0.125), each list from its own seed.
std::vector<float> weights(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    // The seed is mixed into the starting state, so lists with different seeds begin from
    // different states.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give a fraction in [0, 1), which is scaled by 0.25 and shifted
        // by -0.125. A fraction of 0 gives -0.125, and the largest gives just below 0.125.
        value = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 0.25f - 0.125f;
    }
    return values;
}

std::vector<float> around(std::size_t count, std::uint32_t seed, float centre) {
    std::vector<float> values = weights(count, seed);
    // Used for the normalization scales: a centre of 1 gives values in [0.875, 1.125).
    for (float& value : values) value += centre;
    return values;
}

// Adds nodes to one graph (the model's, or a loop body), naming each after the layer's parts as
// an exporter does, with its initializers in the model's graph.
class LayerWriter {
public:
    // The two graphs are one graph for a single layer. For a loop body, nodes go into the body
    // while the causal mask initializer goes into the model's graph, where the body can still name
    // it. The options are held by reference and must outlive the writer.
    LayerWriter(::onnx::GraphProto& nodes, ::onnx::GraphProto& initializers, const TransformerOptions& options)
        : nodes_(nodes), initializers_(initializers), options_(options) {}

    ::onnx::NodeProto& node(std::string_view op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                            std::string_view name) {
        ::onnx::NodeProto& added = *nodes_.add_node();
        added.set_op_type(std::string(op));
        added.set_name(std::string(name));
        for (auto& input : inputs) added.add_input(std::move(input));
        for (auto& output : outputs) added.add_output(std::move(output));
        return added;
    }

    // A node with one output named after it.
    std::string apply(std::string_view op, std::vector<std::string> inputs, const std::string& name,
                      const std::function<void(::onnx::NodeProto&)>& attributes = {}) {
        // The output is the node name plus _output_0, so /attn/Add gives /attn/Add_output_0; node
        // names must therefore differ for their outputs not to collide.
        const std::string output = name + "_output_0";
        ::onnx::NodeProto& added = node(op, std::move(inputs), {output}, name);
        if (attributes) attributes(added);
        return output;
    }

    std::string constant(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
        const std::string output = name + "_output_0";
        // An empty shape makes a scalar holding one float; the tensor itself is unnamed, and only
        // the node carries the name.
        set_tensor(node("Constant", {}, {output}, name), "value", float_tensor("", std::move(shape), values));
        return output;
    }

    std::string int64_constant(const std::string& name, std::vector<std::int64_t> values, bool scalar = false) {
        ::onnx::TensorProto tensor;
        tensor.set_data_type(::onnx::TensorProto::INT64);
        // A scalar omits the dims to give a rank-0 tensor, so a Gather indexed by it drops the
        // axis and yields a scalar; otherwise the tensor is 1-D with the values' length.
        if (!scalar) tensor.add_dims(static_cast<std::int64_t>(values.size()));
        for (const std::int64_t value : values) tensor.add_int64_data(value);
        const std::string output = name + "_output_0";
        set_tensor(node("Constant", {}, {output}, name), "value", tensor);
        return output;
    }

    void initializer(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
        *initializers_.add_initializer() = float_tensor(name, std::move(shape), values);
    }

    // Layer normalization of the last axis: one node, or its steps.
    std::string normalization(const std::string& x, const std::string& scale, const std::string& bias,
                              const std::string& name) {
        // The fused node uses the same epsilon as the expanded steps, so both paths compute the
        // same function.
        if (options_.fused_normalization) {
            return apply("LayerNormalization", {x, scale, bias}, name + "/LayerNormalization", [](::onnx::NodeProto& node) {
                set_int(node, "axis", -1);
                set_float(node, "epsilon", normalization_epsilon);
            });
        }
        const auto last_axis = [](::onnx::NodeProto& node) { set_ints(node, "axes", {-1}); };
        // The expanded form computes (x - mean) / sqrt(mean((x - mean)^2) + epsilon) * scale +
        // bias, each mean over the last axis.
        const std::string mean = apply("ReduceMean", {x}, name + "/ReduceMean", last_axis);
        const std::string centred = apply("Sub", {x, mean}, name + "/Sub");
        const std::string two = constant(name + "/Constant", {}, {2.0f});
        const std::string square = apply("Pow", {centred, two}, name + "/Pow");
        const std::string variance = apply("ReduceMean", {square}, name + "/ReduceMean_1", last_axis);
        const std::string epsilon = constant(name + "/Constant_1", {}, {normalization_epsilon});
        const std::string shifted = apply("Add", {variance, epsilon}, name + "/Add");
        const std::string deviation = apply("Sqrt", {shifted}, name + "/Sqrt");
        const std::string normalized = apply("Div", {centred, deviation}, name + "/Div");
        const std::string scaled = apply("Mul", {normalized, scale}, name + "/Mul");
        return apply("Add", {scaled, bias}, name + "/Add_1");
    }

    std::string gelu(const std::string& x, const std::string& name) {
        // The constants are created in this order even though their names are numbered
        // differently; the result is x * (1 + inner) * 0.5.
        const std::string half = constant(name + "/Constant_2", {}, {0.5f});
        const std::string one = constant(name + "/Constant_1", {}, {1.0f});
        std::string inner;
        // The tanh form computes inner = tanh(root * (x + factor * x^3)); the other form computes
        // inner = erf(x / root).
        if (options_.tanh_gelu) {
            const std::string three = constant(name + "/Constant_3", {}, {3.0f});
            const std::string cube = apply("Pow", {x, three}, name + "/Pow");
            const std::string factor = constant(name + "/Constant_4", {}, {0.044715f});
            const std::string term = apply("Mul", {cube, factor}, name + "/Mul_2");
            const std::string sum = apply("Add", {x, term}, name + "/Add_1");
            const std::string root = constant(name + "/Constant_5", {}, {0.7978845834732056f});
            const std::string argument = apply("Mul", {sum, root}, name + "/Mul_3");
            inner = apply("Tanh", {argument}, name + "/Tanh");
        } else {
            const std::string root = constant(name + "/Constant", {}, {1.4142135381698608f});
            const std::string divided = apply("Div", {x, root}, name + "/Div");
            inner = apply("Erf", {divided}, name + "/Erf");
        }
        const std::string plus_one = apply("Add", {inner, one}, name + "/Add");
        const std::string product = apply("Mul", {x, plus_one}, name + "/Mul");
        return apply("Mul", {product, half}, name + "/Mul_1");
    }

    // One layer of `x` [batch, tokens, width]; the weights are the model's initializers.
    std::string layer(const std::string& x, const std::string& mask) {
        const TransformerOptions& o = options_;
        // Integer division: a width of 64 with 4 heads gives a head size of 16.
        const std::int64_t head = o.width / o.heads;
        // The fused projection, split three ways along the last axis.
        const std::string projected = apply("MatMul", {x, "qkv.weight"}, "/attn/qkv/MatMul");
        const std::string biased = apply("Add", {"qkv.bias", projected}, "/attn/qkv/Add");
        // The projection's last axis is 3 * width, so three equal parts of width each give query,
        // key and value in that order.
        const std::string sizes = int64_constant("/attn/Constant_split", {o.width, o.width, o.width});
        auto& split = node("Split", {biased, sizes}, {"/attn/q", "/attn/k", "/attn/v"}, "/attn/Split");
        set_int(split, "axis", -1);
        // [batch, tokens, heads, head] from the input's own shape.
        const std::string shape = apply("Shape", {x}, "/attn/Shape");
        const std::string zero = int64_constant("/attn/Constant", {0}, true);
        const std::string one = int64_constant("/attn/Constant_1", {1}, true);
        const std::string batch = apply("Gather", {shape, zero}, "/attn/Gather", [](auto& n) { set_int(n, "axis", 0); });
        const std::string tokens = apply("Gather", {shape, one}, "/attn/Gather_1", [](auto& n) { set_int(n, "axis", 0); });
        const std::string axes = int64_constant("/attn/Constant_2", {0});
        // Gather with a scalar index gives a scalar, so Unsqueeze on axis 0 turns each one into a
        // one-element list for Concat.
        const std::string batch_list = apply("Unsqueeze", {batch, axes}, "/attn/Unsqueeze");
        const std::string tokens_list = apply("Unsqueeze", {tokens, axes}, "/attn/Unsqueeze_1");
        const std::string heads = int64_constant("/attn/Constant_3", {o.heads});
        const std::string head_size = int64_constant("/attn/Constant_4", {head});
        const std::string target = apply("Concat", {batch_list, tokens_list, heads, head_size}, "/attn/Concat",
                                         [](auto& n) { set_int(n, "axis", 0); });
        const auto split_heads = [&](const std::string& value, const std::string& part,
                                     std::vector<std::int64_t> perm) {
            const std::string reshaped = apply("Reshape", {value, target}, "/attn/" + part + "/Reshape");
            return apply("Transpose", {reshaped}, "/attn/" + part + "/Transpose",
                         [&](auto& n) { set_ints(n, "perm", perm); });
        };
        // Query and value become [batch, heads, tokens, head], and key becomes [batch, heads,
        // head, tokens], so the scores MatMul gives [batch, heads, tokens, tokens].
        const std::string query = split_heads("/attn/q", "q", {0, 2, 1, 3});
        std::string key = split_heads("/attn/k", "k", o.swap_key_axes ? std::vector<std::int64_t>{0, 2, 1, 3}
                                                                       : std::vector<std::int64_t>{0, 2, 3, 1});
        // With swap_key_axes, the key first takes the query's permutation, and a second transpose
        // then exchanges its last two axes. Both routes end in the same [batch, heads, head,
        // tokens] layout.
        if (o.swap_key_axes) {
            key = apply("Transpose", {key}, "/attn/k/Transpose_1", [](auto& n) { set_ints(n, "perm", {0, 1, 3, 2}); });
        }
        const std::string value = split_heads("/attn/v", "v", {0, 2, 1, 3});
        const std::string scores = apply("MatMul", {query, key}, "/attn/MatMul");
        // The scores are divided by the square root of the head size, which is 4 for a head of 16.
        const std::string root = constant("/attn/Constant_5", {}, {std::sqrt(static_cast<float>(head))});
        const std::string scaled = apply("Div", {scores, root}, "/attn/Div");
        std::string masked;
        if (o.causal) {
            ::onnx::TensorProto condition;
            condition.set_name("causal_mask");
            condition.set_data_type(::onnx::TensorProto::BOOL);
            condition.add_dims(o.tokens);
            condition.add_dims(o.tokens);
            for (const float keep : causal_condition(o.tokens)) condition.add_int32_data(keep != 0 ? 1 : 0);
            *initializers_.add_initializer() = condition;
            const std::string fill = constant("/attn/Constant_6", {}, {masked_score});
            masked = apply("Where", {"causal_mask", scaled, fill}, "/attn/Where");
        } else if (o.masked) {
            // The mask input [batch, 1, tokens, tokens] is added to the scores, broadcasting over
            // the heads axis.
            masked = apply("Add", {scaled, mask}, "/attn/Add");
        } else {
            masked = scaled;
        }
        // Softmax over the last axis normalizes each query's weights across the keys.
        const std::string weights = apply("Softmax", {masked}, "/attn/Softmax", [](auto& n) { set_int(n, "axis", -1); });
        const std::string context = apply("MatMul", {weights, value}, "/attn/MatMul_1");
        // The context [batch, heads, tokens, head] is transposed back to [batch, tokens, heads,
        // head] and then reshaped to [batch, tokens, width].
        const std::string merged_heads =
            apply("Transpose", {context}, "/attn/Transpose", [](auto& n) { set_ints(n, "perm", {0, 2, 1, 3}); });
        const std::string width = int64_constant("/attn/Constant_7", {o.width});
        const std::string merged_target =
            apply("Concat", {batch_list, tokens_list, width}, "/attn/Concat_1", [](auto& n) { set_int(n, "axis", 0); });
        const std::string merged = apply("Reshape", {merged_heads, merged_target}, "/attn/Reshape");
        const std::string out = apply("MatMul", {merged, "out.weight"}, "/attn/out/MatMul");
        const std::string attention = apply("Add", {"out.bias", out}, "/attn/out/Add");
        // Each sublayer adds its input back before normalizing, and the MLP's residual starts from
        // the normalized value, not from x.
        const std::string residual = apply("Add", {x, attention}, "/Add");
        const std::string normalized = normalization(residual, "norm1.weight", "norm1.bias", "/norm1");
        const std::string up = apply("MatMul", {normalized, "mlp.up.weight"}, "/mlp/up/MatMul");
        const std::string up_biased = apply("Add", {"mlp.up.bias", up}, "/mlp/up/Add");
        const std::string activated = gelu(up_biased, "/mlp/act");
        const std::string down = apply("MatMul", {activated, "mlp.down.weight"}, "/mlp/down/MatMul");
        const std::string down_biased = apply("Add", {"mlp.down.bias", down}, "/mlp/down/Add");
        const std::string residual2 = apply("Add", {normalized, down_biased}, "/Add_1");
        return normalization(residual2, "norm2.weight", "norm2.bias", "/norm2");
    }

private:
    ::onnx::GraphProto& nodes_;
    ::onnx::GraphProto& initializers_;
    const TransformerOptions& options_;
};

}  // namespace

std::vector<float> causal_condition(std::int64_t tokens) {
    // The layout is row-major [query, key], with 1 where the key is not after the query. For three
    // tokens the rows are 1 0 0, 1 1 0, 1 1 1; zero tokens give an empty list.
    std::vector<float> keep(static_cast<std::size_t>(tokens * tokens), 0.0f);
    for (std::int64_t q = 0; q < tokens; ++q) {
        for (std::int64_t k = 0; k <= q; ++k) keep[static_cast<std::size_t>(q * tokens + k)] = 1.0f;
    }
    return keep;
}

TransformerWeights transformer_weights(const TransformerOptions& options) {
    const auto d = static_cast<std::size_t>(options.width);
    const auto f = static_cast<std::size_t>(options.hidden);
    // Each list gets its own seed from 1 to 12, so no two repeat. The order must follow the fields
    // of TransformerWeights, since they are filled by position.
    return TransformerWeights{weights(d * 3 * d, 1), weights(3 * d, 2),      weights(d * d, 3), weights(d, 4),
                              around(d, 5, 1.0f),    weights(d, 6),          weights(d * f, 7), weights(f, 8),
                              weights(f * d, 9),     weights(d, 10),         around(d, 11, 1.0f), weights(d, 12)};
}

ModelBuilder transformer_model(const TransformerOptions& options) {
    const TransformerOptions& o = options;
    ModelBuilder model(17);
    model.input("x", {o.batch, o.tokens, o.width});
    // The mask input exists only for the additive mask. A causal model builds its mask inside, and
    // the name mask passed to the layer then goes unused.
    if (!o.causal && o.masked) model.input("mask", {o.batch, 1, o.tokens, o.tokens});
    const TransformerWeights w = transformer_weights(options);
    const std::int64_t d = o.width;
    const std::int64_t f = o.hidden;
    model.initializer("qkv.weight", {d, 3 * d}, w.qkv)
        .initializer("qkv.bias", {3 * d}, w.qkv_bias)
        .initializer("out.weight", {d, d}, w.out)
        .initializer("out.bias", {d}, w.out_bias)
        .initializer("norm1.weight", {d}, w.scale1)
        .initializer("norm1.bias", {d}, w.bias1)
        .initializer("mlp.up.weight", {d, f}, w.up)
        .initializer("mlp.up.bias", {f}, w.up_bias)
        .initializer("mlp.down.weight", {f, d}, w.down)
        .initializer("mlp.down.bias", {d}, w.down_bias)
        .initializer("norm2.weight", {d}, w.scale2)
        .initializer("norm2.bias", {d}, w.bias2);
    if (o.layers <= 1) {
        // A single layer writes straight into the model's graph, and Identity copies its result to
        // y.
        LayerWriter writer(model.graph(), model.graph(), options);
        const std::string y = writer.layer("x", "mask");
        writer.node("Identity", {y}, {"y"}, "/Identity");
    } else {
        // The layer is a Loop's body, run `layers` times on the carried hidden state.
        ::onnx::GraphProto body;
        body.set_name("layer");
        *body.add_input() = value_info("iteration", {}, ::onnx::TensorProto::INT64);
        *body.add_input() = value_info("condition", {}, ::onnx::TensorProto::BOOL);
        *body.add_input() = value_info("hidden", {o.batch, o.tokens, o.width});
        // Only the nodes go into the body. The weights stay in the model's graph, and the body
        // refers to them, and to the mask input, by name.
        LayerWriter writer(body, model.graph(), options);
        // Passing the condition through unchanged keeps the loop running until the trip count is
        // reached.
        writer.node("Identity", {"condition"}, {"condition_out"}, "/Identity_condition");
        const std::string y = writer.layer("hidden", "mask");
        writer.node("Identity", {y}, {"hidden_out"}, "/Identity");
        body.add_output()->set_name("condition_out");
        body.add_output()->set_name("hidden_out");
        model.int64_initializer("layers", {o.layers});
        ::onnx::TensorProto keep_going;
        keep_going.set_name("keep_going");
        keep_going.set_data_type(::onnx::TensorProto::BOOL);
        // A BOOL tensor with no dims is a scalar, with its value held in int32_data.
        keep_going.add_int32_data(1);
        *model.graph().add_initializer() = keep_going;
        // The trip count is a scalar.
        model.graph().mutable_initializer(model.graph().initializer_size() - 2)->clear_dims();
        // The Loop inputs are the trip count, the condition and the starting hidden state x; the
        // final carried state becomes y.
        set_graph(model.node("Loop", {"layers", "keep_going", "x"}, {"y"}, "/layers/Loop"), "body", body);
    }
    model.output("y");
    *model.graph().mutable_output(0) = value_info("y", {o.batch, o.tokens, o.width});
    return model;
}

}  // namespace codegen::onnx::tools
