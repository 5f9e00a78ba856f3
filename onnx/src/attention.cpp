// Attention as exporters write it, softmax(Q K^T / sqrt(d)) V, recognised step by step as its
// nodes are met: the transposed key, the scores, their scaling, the probabilities, and the
// product with the values that makes it one attention.
#include <algorithm>
#include <cmath>
#include <utility>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// Axis i of a tensor of `rank` axes with its last two swapped.
std::size_t swapped_last_two(std::size_t i, std::size_t rank) {
    // For rank 4, indices 0,1,2,3 map to 0,1,3,2: leading axes stay put, and the final two trade
    // places.
    return i + 2 < rank ? i : (i + 2 == rank ? rank - 1 : rank - 2);
}

}  // namespace

// Only a graph value can start the pattern. An empty perm means ONNX's default full reversal,
// which equals swapping the last two axes only at rank 2. At rank 3 the reversal is [2,1,0] and is
// rejected, because the pattern needs [0,2,1].
std::optional<Entry> transposed_key(Scope& scope, const NodeRef& ref, const Entry& value,
                                    const std::vector<std::int64_t>& perm) {
    const auto* key = std::get_if<GraphRef>(&value);
    if (key == nullptr) return std::nullopt;
    const std::size_t key_rank = scope.rank(key->value);
    bool last_two = key_rank >= 2 && (perm.size() == key_rank || perm.empty());
    for (std::size_t i = 0; last_two && i < key_rank; ++i) {
        const std::size_t expected = swapped_last_two(i, key_rank);
        // A negative perm entry becomes a huge index after the cast and matches no expected axis.
        const std::size_t actual = perm.empty() ? key_rank - 1 - i : static_cast<std::size_t>(perm[i]);
        last_two = actual == expected;
    }
    if (!last_two) return std::nullopt;
    return TransposedKey{key->value, Chain{ref}};
}

// A MatMul starts scores when its right side is a transposed key (unscaled, divisor 1). It ends
// the attention when its left side is probabilities. Any other case returns nullopt so the node is
// translated normally.
Recognised attention_product(Scope& scope, const NodeRef& ref, const Entry& left, const Entry& right) {
    if (const auto* key = std::get_if<TransposedKey>(&right)) {
        auto query = scope.operand(left);
        if (!query) return std::unexpected(std::move(query.error()));
        // If the query operand has no value, the node yields no outputs.
        if (!*query) return Result<Outputs>(Outputs());
        Chain chain = key->chain;
        chain.push_back(ref);
        return Result<Outputs>(Scope::part(Scores{**query, key->key, false, 1.0, std::move(chain)}));
    }
    if (const auto* probabilities = std::get_if<Probabilities>(&left)) {
        auto value = scope.operand(right);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return Result<Outputs>(Outputs());
        // Only query, key and value are passed to FlashAttention. The division by sqrt(d) is
        // implied, because scaled_scores accepted the divisor only when it matched that.
        return scope.single(scope.sink().apply(graph::OperationKind::FlashAttention{},
                                               {probabilities->query, probabilities->key, **value}));
    }
    return std::nullopt;
}

std::optional<Entry> scaled_scores(Scope& scope, const NodeRef& ref, const Entry& value, double divisor) {
    const auto* scores = std::get_if<Scores>(&value);
    // Scores can be scaled only once; a second division ends the pattern.
    if (scores == nullptr || scores->scaled) return std::nullopt;
    const auto shape = scope.sink().shape(scores->query);
    // The divisor must be close to the square root of the query's last extent. For a last extent
    // of 64, only a divisor near 8 is accepted.
    if (!shape || shape->rank() == 0 || !near(divisor, std::sqrt(static_cast<double>(shape->dimensions.back())))) {
        return std::nullopt;
    }
    Scores next = *scores;
    next.scaled = true;
    next.divisor = divisor;
    next.chain.push_back(ref);
    return next;
}

// Softmax is known only as the step from scaled scores to probabilities, along their last axis.
Result<Outputs> attention_softmax(Scope& scope, const Call& call) {
    const auto* scores = std::get_if<Scores>(&call.input(0));
    if (scores == nullptr || !scores->scaled) return Outputs();
    const auto scores_rank =
        static_cast<std::int64_t>(std::max(scope.rank(scores->query), scope.rank(scores->key)));
    // The default axis is 1 before opset 13 and -1 from opset 13 on. An explicit axis 1 therefore
    // fits only when the scores have rank 2.
    const std::int64_t axis = int_attribute(call.node, "axis", scope.importer().opset < 13 ? 1 : -1);
    if (axis != -1 && axis != scores_rank - 1) return Outputs();
    Chain chain = scores->chain;
    chain.push_back(call.ref);
    return Scope::part(Probabilities{scores->query, scores->key, std::move(chain), scores->divisor});
}

// Rebuilds a partly recognised entry as plain graph operations: a transposed key, scores with
// optional scaling, or probabilities as scaled scores followed by softmax over the last axis. Any
// other entry gives an empty optional.
Result<std::optional<ValueId>> attention_steps(Scope& scope, const Entry& entry) {
    Sink& sink = scope.sink();
    // The key with its last two axes swapped.
    const auto transposed = [&](ValueId key) -> Result<ValueId> {
        const std::size_t rank = scope.rank(key);
        graph::MovementFunction function{graph::MovementKind::Transpose, {}, {}, {}, {}, {}};
        for (std::size_t i = 0; i < rank; ++i) {
            function.axes.push_back(static_cast<std::uint32_t>(swapped_last_two(i, rank)));
        }
        return sink.apply(graph::OperationKind::Movement{std::move(function)}, {key});
    };
    const auto scores = [&](const Scores& part) -> Result<ValueId> {
        CODEGEN_TRY(key, transposed(part.key));
        CODEGEN_TRY(product, sink.apply(graph::OperationKind::Gemm{}, {part.query, key}));
        if (!part.scaled) return product;
        graph::UnaryFunction scale = graph::unary_function(graph::UnaryFunctionKind::Scale);
        // Division becomes a Scale by the reciprocal: a divisor of 8 gives alpha 0.125.
        scale.alpha = static_cast<float>(1.0 / part.divisor);
        return sink.apply(graph::OperationKind::Unary{scale}, {product});
    };
    if (const auto* key = std::get_if<TransposedKey>(&entry)) {
        CODEGEN_TRY(value, transposed(key->key));
        return std::optional<ValueId>(value);
    }
    if (const auto* part = std::get_if<Scores>(&entry)) {
        CODEGEN_TRY(value, scores(*part));
        return std::optional<ValueId>(value);
    }
    if (const auto* probabilities = std::get_if<Probabilities>(&entry)) {
        // Probabilities always carry scaled scores. The chain is left empty because only the
        // values are rebuilt here.
        CODEGEN_TRY(scaled, scores(Scores{probabilities->query, probabilities->key, true, probabilities->divisor, {}}));
        const std::uint32_t last = static_cast<std::uint32_t>(scope.rank(scaled) - 1);
        CODEGEN_TRY(value, sink.apply(graph::OperationKind::RowWise{graph::RowWiseFunction{graph::RowFunctionKind::Softmax,
                                                                                         {last}, true}},
                                      {scaled}));
        return std::optional<ValueId>(value);
    }
    return std::optional<ValueId>();
}

}  // namespace codegen::onnx::detail
