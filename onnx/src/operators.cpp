// The handlers of the operators translated on their own (matrix products, additions, constants
// and the folds of constant shapes), and of the products and quotients that begin a pattern.
#include <cmath>
#include <string>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// value / factor when `divides`, else value * factor: the first step of the erf form of GELU, or
// the scaling of attention scores.
Result<Outputs> scale(Scope& scope, const NodeRef& ref, const Entry& value, const Entry& constant, double factor,
                      bool divides) {
    // The divisor is the factor itself for Div and 1/factor for Mul. Both x / 2 and x * 0.5
    // therefore reach the two pattern checks with a divisor of 2.
    const double divisor = divides ? factor : 1.0 / factor;
    // The GELU start is tried before the attention scaling. The first pattern that matches becomes
    // the node's result, wrapped by Scope::part.
    if (auto start = gelu_start(ref, value, divisor, std::get<ConstantRef>(constant).index, divides)) return Scope::part(std::move(*start));
    if (auto scaled = scaled_scores(scope, ref, value, divisor)) return Scope::part(std::move(*scaled));
    // An Outputs that tests false means neither pattern matched. pattern_mul then tries the other
    // operand as the factor, and after that gelu_product.
    return Outputs();
}

// Which fold of a constant's shape a node asks for.
enum class ShapeFold : std::uint8_t { Reshape, Squeeze, Unsqueeze };

// Reshape, Squeeze and Unsqueeze: folded when their data is constant, a reshape of a graph value
// otherwise.
Result<Outputs> fold_shape(Scope& scope, const Call& call, ShapeFold kind) {
    const ::onnx::NodeProto& node = call.node;
    const Inputs& inputs = call.inputs;
    const std::string name = call.output_name();
    const Constant* data = scope.constant_of(call.input(0));
    // The axes or shape come from the second input from opset 13 on (Reshape always), else from
    // the `axes` attribute.
    std::vector<std::int64_t> list;
    // Reshape always reads its shape from input 1. Squeeze and Unsqueeze read their axes from
    // input 1 only from opset 13 on, and from the attribute before that.
    const bool from_input = kind == ShapeFold::Reshape || scope.importer().opset >= 13;
    if (from_input && inputs.size() > 1 && inputs[1]) {
        // needed_constant yields null when the second input is not a constant. The node is then
        // refused, because the list of axes or extents must be known during translation.
        const Constant* values = scope.needed_constant(*inputs[1]);
        if (values == nullptr) {
            return refuse(std::string(kind == ShapeFold::Reshape ? "its shape is" : "its axes are") +
                          " given at run time; only constants are supported");
        }
        for (const double value : values->data.values) {
            // Also keeps a NaN or a huge float out of the conversion.
            if (!(std::abs(value) < 9.2e18)) return refuse("the value " + std::to_string(value) + " is not an extent or axis");
            // The cast truncates toward zero, so 2.7 becomes 2.
            list.push_back(static_cast<std::int64_t>(value));
        }
    } else if (!from_input) {
        // This branch is reached only for Squeeze and Unsqueeze before opset 13, because
        // `from_input` is always true for Reshape.
        list = ints_attribute(node, "axes");
    } else if (kind != ShapeFold::Squeeze) {
        // From opset 13 on, only Squeeze may lack its second input, in which case it continues
        // with an empty list. Reshape and Unsqueeze are refused here.
        return refuse("its second input is missing");
    }
    // The fold is deferred in a lambda so that it runs only when the data is constant. It
    // dereferences `data`, which is null for a graph value.
    const auto fold = [&]() -> Result<Constant> {
        std::expected<Constant, std::string> result;
        if (kind == ShapeFold::Reshape) {
            result = reshape(*data, list, int_attribute(node, "allowzero", 0) != 0);
        } else if (kind == ShapeFold::Squeeze) {
            result = squeeze(*data, list);
        } else {
            result = unsqueeze(*data, list);
        }
        if (!result) return refuse(result.error());
        return std::move(*result);
    };
    if (data != nullptr) {
        CODEGEN_TRY(folded, fold());
        // A constant input yields a new constant registered under the node's output name, and no
        // graph operation is emitted.
        return scope.constant_output(name, std::move(folded));
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    // When the operand yields no value, the node produces empty Outputs rather than a refusal.
    if (!value) return Outputs();
    // For a graph value, all three kinds are reduced to a new list of dimensions and passed to
    // reshape_value. Squeeze and Unsqueeze therefore become the same reshape that Reshape does.
    const std::vector<std::uint32_t> dimensions = dimensions_of(scope, *value);
    std::expected<std::vector<std::uint32_t>, std::string> result_shape;
    if (kind == ShapeFold::Reshape) {
        result_shape = reshaped_shape(dimensions, list, int_attribute(node, "allowzero", 0) != 0);
    } else if (kind == ShapeFold::Squeeze) {
        result_shape = squeezed_shape(dimensions, list);
    } else {
        result_shape = unsqueezed_shape(dimensions, list);
    }
    if (!result_shape) return refuse(result_shape.error());
    return reshape_value(scope, *value, std::move(*result_shape));
}

}  // namespace

// Identity passes input 0 through unchanged, so it adds no operation of its own.
Result<Outputs> handle_identity(Scope&, const Call& call) { return Scope::part(call.input(0)); }

Result<Outputs> handle_matmul(Scope& scope, const Call& call) {
    const Entry& left = call.input(0);
    const Entry& right = call.input(1);
    // MatMul is first offered as a step of an attention pattern. Only when that fails does it
    // become a plain Gemm operation.
    if (auto attention = attention_product(scope, call.ref, left, right)) return std::move(*attention);
    CODEGEN_TRY(a, scope.operand(left));
    CODEGEN_TRY(b, scope.operand(right));
    if (!a || !b) return Outputs();
    // Both operands must have rank 2 or more; a vector operand is refused.
    if (scope.rank(*a) < 2 || scope.rank(*b) < 2) return refuse("an operand of rank 1 is not supported");
    return scope.single(scope.sink().apply(graph::OperationKind::Gemm{}, {*a, *b}));
}

Result<Outputs> handle_gemm(Scope& scope, const Call& call) {
    const ::onnx::NodeProto& node = call.node;
    const Inputs& inputs = call.inputs;
    const std::string& output = call.output_name();
    const bool trans_a = int_attribute(node, "transA", 0) != 0;
    const bool trans_b = int_attribute(node, "transB", 0) != 0;
    const double alpha = float_attribute(node, "alpha", 1.0f);
    const double beta = float_attribute(node, "beta", 1.0f);
    // A beta of 0 drops C entirely, so C is never checked, folded or added.
    const bool has_c = inputs.size() > 2 && inputs[2].has_value() && beta != 0.0;
    Entry a = *inputs[0];
    Entry b = *inputs[1];
    // Parts of GELU are operations of their own here; parts of attention cannot be.
    const auto attention_part = [](const Entry& entry) {
        return chain_of(entry) != nullptr && !std::holds_alternative<GeluInner>(entry) &&
               !std::holds_alternative<GeluProduct>(entry);
    };
    for (const auto& entry : {a, b}) {
        // A node that feeds on part of an attention chain yields empty Outputs instead of being
        // translated. GELU parts are allowed through because they can stand as operations of their
        // own.
        if (attention_part(entry)) return Outputs();
    }
    if (has_c && attention_part(*inputs[2])) return Outputs();
    // Replaces a constant operand with its folded copy, named after the node and the operand;
    // `reason` says what needs the fold when the operand is not constant.
    const auto fold_operand = [&](Entry& entry, std::string_view which, bool transposed, double factor,
                                  std::string_view reason) -> Result<void> {
        const Constant* constant = scope.constant_of(entry);
        if (constant == nullptr) return refuse(std::string(reason));
        Constant folded = *constant;
        if (transposed) {
            if (folded.data.shape.size() != 2) return refuse("operand " + std::string(which) + " is not a matrix");
            auto result = transpose(folded, {});
            if (!result) return refuse(result.error());
            folded = std::move(*result);
        }
        for (double& value : folded.data.values) value *= factor;
        entry = ConstantRef{scope.importer().add_constant(output + "." + std::string(which), std::move(folded))};
        return {};
    };
    // alpha goes into B where B is constant, else into A.
    const bool alpha_in_b = alpha != 1.0 && scope.constant_of(b) != nullptr;
    const bool alpha_in_a = alpha != 1.0 && !alpha_in_b;
    if (trans_a || alpha_in_a) {
        // When A is both transposed and carrying alpha, one fold does both, and the refusal names
        // transA.
        CODEGEN_CHECK(fold_operand(a, "A", trans_a, alpha_in_a ? alpha : 1.0,
                                   trans_a ? "transA applies to the operand A, which is not constant"
                                           : "alpha applies to the operands A and B, neither of which is constant"));
    }
    if (trans_b || alpha_in_b) {
        // alpha_in_b already guarantees that B is constant. This refusal can therefore only come
        // from transB, which is why its reason mentions transB alone.
        CODEGEN_CHECK(fold_operand(b, "B", trans_b, alpha_in_b ? alpha : 1.0,
                                   "transB applies to the operand B, which is not constant"));
    }
    CODEGEN_TRY(left, scope.operand(a));
    CODEGEN_TRY(right, scope.operand(b));
    if (scope.rank(*left) != 2 || scope.rank(*right) != 2) return refuse("the operands A and B must be matrices");
    auto product = scope.sink().apply(graph::OperationKind::Gemm{}, {*left, *right});
    // Without C, or when the product is empty, the product alone is the node's result.
    if (!product || !has_c) return scope.single(std::move(product));
    Entry c = *inputs[2];
    if (beta != 1.0) {
        // A beta other than 1 is folded into C, which must then be constant. With a beta of
        // exactly 1, C may be a graph value.
        CODEGEN_CHECK(fold_operand(c, "C", false, beta, "beta applies to the operand C, which is not constant"));
    }
    CODEGEN_TRY(bias, scope.operand(c));
    // Before opset 7 a bias is broadcast only when the node says so.
    if (scope.importer().opset < 7 && int_attribute(node, "broadcast", 0) == 0 &&
        scope.sink().shape(*bias) != scope.sink().shape(*product)) {
        return refuse("C does not have the result's shape and broadcast is 0");
    }
    return scope.single(scope.sink().apply(graph::OperationKind::Add{}, {*product, *bias}));
}

Result<Outputs> handle_add(Scope& scope, const Call& call) {
    const ::onnx::NodeProto& node = call.node;
    const Entry& left = call.input(0);
    const Entry& right = call.input(1);
    // Integer arithmetic is folded first, so that a constant result never reaches the GELU check.
    // Add is passed in as the Sum kind.
    if (auto folded = fold_integer_arithmetic(scope, call, graph::BinaryFunctionKind::Sum)) return std::move(*folded);
    if (auto one_plus = gelu_add_one(scope, call.ref, left, right)) return Scope::part(std::move(*one_plus));
    // Before opset 7, an explicit axis combined with broadcast 1 is refused rather than broadcast
    // implicitly.
    if (scope.importer().opset < 7 && find_attribute(node, "axis") != nullptr &&
        int_attribute(node, "broadcast", 0) != 0) {
        return refuse("broadcasting along an axis attribute is not supported");
    }
    CODEGEN_TRY(a, scope.operand(left));
    CODEGEN_TRY(b, scope.operand(right));
    if (!a || !b) return Outputs();
    return scope.single(scope.sink().apply(graph::OperationKind::Add{}, {*a, *b}));
}

Result<Outputs> pattern_mul(Scope& scope, const Call& call) {
    const Entry& left = call.input(0);
    const Entry& right = call.input(1);
    // Each operand is tried in turn as the constant factor, right first and then left. A factor
    // counts only when scalar_value gives one.
    for (const auto& [value, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        const Constant* constant = scope.constant_of(*other);
        const auto factor = constant ? scalar_value(*constant) : std::nullopt;
        if (!factor) continue;
        // The loop returns on an error or on non-empty Outputs. Empty Outputs lets the loop try
        // the other operand as the factor.
        if (auto scaled = scale(scope, call.ref, *value, *other, *factor, false); !scaled || *scaled) return scaled;
    }
    // When neither operand scales, the product may still be the GELU product.
    return gelu_product(scope, call.ref, left, right);
}

Result<Outputs> pattern_div(Scope& scope, const Call& call) {
    const Constant* divisor = scope.constant_of(call.input(1));
    const auto factor = divisor ? scalar_value(*divisor) : std::nullopt;
    // Only a constant scalar divisor in input 1 is considered. Any other Div yields empty Outputs
    // here.
    if (!factor) return Outputs();
    return scale(scope, call.ref, call.input(0), call.input(1), *factor, true);
}

// A transpose folds a constant; a transpose of the last two axes of a graph value may be the key
// of an attention (and becomes a movement where the attention does not go on); any other
// transpose of a graph value is a movement.
Result<Outputs> handle_transpose(Scope& scope, const Call& call) {
    const std::vector<std::int64_t> perm = ints_attribute(call.node, "perm");
    // A constant input is transposed during translation and becomes a new constant, so no
    // operation is emitted.
    if (const Constant* data = scope.constant_of(call.input(0))) {
        auto folded = transpose(*data, perm);
        if (!folded) return refuse(folded.error());
        return scope.constant_output(call.output_name(), std::move(*folded));
    }
    // A transpose that may be an attention key is tried before it falls back to being a movement.
    if (auto key = transposed_key(scope, call.ref, call.input(0), perm)) return Scope::part(std::move(*key));
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    return transpose_value(scope, *value, perm);
}

Result<Outputs> handle_reshape(Scope& scope, const Call& call) { return fold_shape(scope, call, ShapeFold::Reshape); }
Result<Outputs> handle_squeeze(Scope& scope, const Call& call) { return fold_shape(scope, call, ShapeFold::Squeeze); }
Result<Outputs> handle_unsqueeze(Scope& scope, const Call& call) { return fold_shape(scope, call, ShapeFold::Unsqueeze); }

Result<Outputs> handle_constant(Scope& scope, const Call& call) {
    const ::onnx::NodeProto& node = call.node;
    const std::string name = call.output_name();
    // Exactly one attribute is accepted, and its name selects which form of the value is read.
    if (node.attribute_size() != 1) return refuse("it must have exactly one value attribute");
    const ::onnx::AttributeProto& attribute = node.attribute(0);
    Constant constant;
    if (attribute.name() == "value") {
        auto decoded = decode_tensor(attribute.t());
        if (!decoded) return refuse(decoded.error());
        constant = std::move(*decoded);
    } else if (attribute.name() == "value_float") {
        // value_float leaves the shape and the element type at their defaults.
        constant.data.values = {attribute.f()};
    } else if (attribute.name() == "value_int") {
        // value_int becomes an INT64 scalar with an empty shape.
        constant = Constant{::onnx::TensorProto::INT64, TensorData{{}, {static_cast<double>(attribute.i())}}};
    } else if (attribute.name() == "value_floats") {
        // value_floats becomes a one-dimensional tensor; for example, 3 floats give the shape {3}.
        constant.data = TensorData{{static_cast<std::uint32_t>(attribute.floats_size())},
                                   {attribute.floats().begin(), attribute.floats().end()}};
    } else if (attribute.name() == "value_ints") {
        constant.element_type = ::onnx::TensorProto::INT64;
        constant.data.shape = {static_cast<std::uint32_t>(attribute.ints_size())};
        // Integers are stored as doubles, the same as every other constant value.
        for (const std::int64_t value : attribute.ints()) constant.data.values.push_back(static_cast<double>(value));
    } else {
        return refuse("the value " + quoted(attribute.name()) + " is not supported");
    }
    return scope.constant_output(name, std::move(constant));
}

}  // namespace codegen::onnx::detail
