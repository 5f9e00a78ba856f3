// GELU: the operator itself, and the chain 0.5 * x * (1 + erf(x / sqrt(2))) that exporters write
// for it, recognised step by step as its nodes are met and made one GELU when it is whole.
#include <cmath>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

// Translates a GELU node. An approximate attribute of "tanh" becomes the unary GeluTanh function,
// and an absent attribute or "none" becomes the Gelu operation; any other value is refused. An
// input that gives no graph value yields empty outputs, which the node's visit treats as
// untranslated.
Result<Outputs> handle_gelu(Scope& scope, const Call& call) {
    const auto* approximate = find_attribute(call.node, "approximate");
    const bool tanh = approximate != nullptr && approximate->s() == "tanh";
    if (approximate != nullptr && !tanh && approximate->s() != "none") {
        return refuse("the approximation " + quoted(approximate->s()) + " is not supported");
    }
    CODEGEN_TRY(value, scope.operand(call.input(0)));
    if (!value) return Outputs();
    if (tanh) {
        const auto function = graph::unary_function(graph::UnaryFunctionKind::GeluTanh);
        return scope.single(scope.sink().apply(graph::OperationKind::Unary{function}, {*value}));
    }
    return scope.single(scope.sink().apply(graph::OperationKind::Gelu{}, {*value}));
}

// Starts the pattern at its first node, x divided or multiplied by a constant. Only a graph value
// x with a divisor within near() of sqrt(2) qualifies. The constant's index and whether it divides
// are kept so the step can be rebuilt, and the new part starts at stage 0 with this node as its
// whole chain.
std::optional<Entry> gelu_start(const NodeRef& ref, const Entry& value, double divisor, std::size_t factor, bool divides) {
    const auto* x = std::get_if<GraphRef>(&value);
    if (x == nullptr || !near(divisor, std::sqrt(2.0))) return std::nullopt;
    return GeluInner{x->value, 0, Chain{ref}, factor, divides, 0};
}

namespace {

// Rebuilds, as graph operations, the steps a part has reached. Stage 0 gives x / c or x * c, stage
// 1 adds erf of that, and stage 2 adds 1 + erf. A stage 1 part therefore yields erf(x * c) and
// never loads the constant 1.
Result<ValueId> inner_steps(Scope& scope, const GeluInner& inner) {
    Sink& sink = scope.sink();
    CODEGEN_TRY(factor, sink.constant(inner.factor));
    const auto function = inner.divides ? graph::BinaryFunctionKind::Div : graph::BinaryFunctionKind::Mul;
    CODEGEN_TRY(value, sink.apply(graph::OperationKind::Binary{graph::BinaryFunction{function}}, {inner.x, factor}));
    if (inner.stage < 1) return value;
    const auto erf = graph::unary_function(graph::UnaryFunctionKind::Erf);
    CODEGEN_TRY(erf_value, sink.apply(graph::OperationKind::Unary{erf}, {value}));
    if (inner.stage < 2) return erf_value;
    CODEGEN_TRY(one, sink.constant(inner.one));
    return sink.apply(graph::OperationKind::Add{}, {one, erf_value});
}

}  // namespace

// Gives a GELU part's graph value when the part is used outside its pattern, or nothing when the
// entry is no GELU part. A product multiplies its factors left to right in the order x, 0.5, then
// the erf sum; with only x and the sum present it yields x * (1 + erf(x / sqrt(2))). A product
// from gelu_product always holds the erf sum or both x and 0.5, so front() has a value.
Result<std::optional<ValueId>> gelu_steps(Scope& scope, const Entry& entry) {
    if (const auto* inner = std::get_if<GeluInner>(&entry)) {
        CODEGEN_TRY(value, inner_steps(scope, *inner));
        return std::optional<ValueId>(value);
    }
    const auto* product = std::get_if<GeluProduct>(&entry);
    if (product == nullptr) return std::optional<ValueId>();
    std::vector<ValueId> factors;
    if (product->has_x) factors.push_back(product->x);
    if (product->has_half) {
        CODEGEN_TRY(half, scope.sink().constant(product->half));
        factors.push_back(half);
    }
    if (product->has_erf) {
        CODEGEN_TRY(sum, inner_steps(scope, product->inner));
        factors.push_back(sum);
    }
    ValueId value = factors.front();
    const graph::OperationKind multiply = graph::OperationKind::Binary{graph::BinaryFunction{graph::BinaryFunctionKind::Mul}};
    for (std::size_t i = 1; i < factors.size(); ++i) {
        CODEGEN_TRY(next, scope.sink().apply(multiply, {value, factors[i]}));
        value = next;
    }
    return std::optional<ValueId>(value);
}

// erf(x / sqrt(2)): erf is known only as this step.
Result<Outputs> gelu_erf(Scope&, const Call& call) {
    // Only a part just started (stage 0) advances; anything else gives empty outputs. The part is
    // copied, so the entry it came from is left as it was.
    const auto* inner = std::get_if<GeluInner>(&call.input(0));
    if (inner == nullptr || inner->stage != 0) return Outputs();
    GeluInner next = *inner;
    next.stage = 1;
    next.chain.push_back(call.ref);
    return Scope::part(std::move(next));
}

std::optional<Entry> gelu_add_one(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right) {
    // Tries both operand orders, so 1 + erf and erf + 1 both match. The constant must be the
    // scalar 1.0 and the erf part must be at stage 1; the constant's index is kept so inner_steps
    // can rebuild the add.
    for (const auto& [inner_entry, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        const auto* inner = std::get_if<GeluInner>(inner_entry);
        const Constant* one = scope.constant_of(*other);
        if (inner != nullptr && inner->stage == 1 && one != nullptr && scalar_value(*one) == 1.0) {
            GeluInner next = *inner;
            next.stage = 2;
            next.one = std::get<ConstantRef>(*other).index;
            next.chain.push_back(ref);
            return next;
        }
    }
    return std::nullopt;
}

Result<Outputs> gelu_product(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right) {
    // Each side as a product of GELU's factors.
    const auto factors = [&](const Entry& entry) -> std::optional<GeluProduct> {
        if (const auto* x = std::get_if<GraphRef>(&entry)) return GeluProduct{x->value, true, false, false, {}, 0, {}};
        if (const Constant* constant = scope.constant_of(entry); constant != nullptr && scalar_value(*constant) == 0.5) {
            return GeluProduct{ValueId(0), false, true, false, {}, std::get<ConstantRef>(entry).index, {}};
        }
        if (const auto* inner = std::get_if<GeluInner>(&entry); inner != nullptr && inner->stage == 2) {
            return GeluProduct{inner->x, false, false, true, inner->chain, 0, *inner};
        }
        if (const auto* product = std::get_if<GeluProduct>(&entry)) return *product;
        return std::nullopt;
    };
    auto a = factors(left);
    auto b = factors(right);
    if (!a || !b) return Outputs();
    const bool a_names_x = a->has_x || a->has_erf;
    const bool b_names_x = b->has_x || b->has_erf;
    // A factor met on both sides, such as x * x or 0.5 * 0.5, is no GELU; neither are two sides
    // that name different x values.
    if ((a->has_x && b->has_x) || (a->has_half && b->has_half) || (a->has_erf && b->has_erf)) return Outputs();
    if (a_names_x && b_names_x && a->x != b->x) return Outputs();
    GeluProduct product{a_names_x ? a->x : b->x, a->has_x || b->has_x, a->has_half || b->has_half,
                        a->has_erf || b->has_erf, a->chain, a->has_half ? a->half : b->half,
                        a->has_erf ? a->inner : b->inner};
    if (!product.has_erf && !(product.has_x && product.has_half)) return Outputs();
    product.chain.insert(product.chain.end(), b->chain.begin(), b->chain.end());
    product.chain.push_back(ref);
    // With all three factors, 0.5 * x * (1 + erf(x / sqrt(2))) is whole and becomes one Gelu
    // operation on x. Otherwise the merged factors and their joined chain travel on as a part.
    if (product.has_x && product.has_half && product.has_erf) {
        return scope.single(scope.sink().apply(graph::OperationKind::Gelu{}, {product.x}));
    }
    return Scope::part(std::move(product));
}

}  // namespace codegen::onnx::detail
