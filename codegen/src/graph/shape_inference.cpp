// Result shapes of graph operations, with trailing-aligned broadcasting of batch axes.
#include "codegen/graph/shape_inference.hpp"

#include <algorithm>
#include <string>
#include "codegen/support/try.hpp"

namespace codegen::graph {
namespace {

// Wraps a message as an InvalidShape error.
std::unexpected<GraphError> invalid(std::string message) {
    return std::unexpected<GraphError>(GraphError::InvalidShape{std::move(message)});
}

// Input `position` of the operation, looked up in `shapes`.
const TensorShape* input_shape(support::ListView<ValueId> inputs, const std::map<ValueId, TensorShape>& shapes,
                               std::size_t position) {
    // Yields null both for a position past the inputs and for an input with no known shape;
    // infer_shape reports either case as a wrong arity.
    if (position >= inputs.size()) return nullptr;
    const auto found = shapes.find(inputs[position]);
    return found == shapes.end() ? nullptr : &found->second;
}

// All axes but the last two. Callers check that the rank is at least two before calling.
support::ListView<std::uint32_t> batch_part(const TensorShape& shape) {
    return {shape.dimensions.data(), shape.rank() - 2};
}

// from_end(shape, 1) is the last dimension, and from_end(shape, 2) is the one before it.
std::uint32_t from_end(const TensorShape& shape, std::size_t n) { return shape.dimensions[shape.rank() - n]; }

}  // namespace

// Aligns the two lists at their ends, and the shorter list counts as 1 on its missing leading
// axes. For example, [2,1,5] with [3,1] gives rank 3: 2 and 1 give 2, 1 and 3 give 3, 5 and 1 give
// 5, so the result is [2,3,5].
std::expected<TensorShape, GraphError> broadcast(support::ListView<std::uint32_t> left,
                                                 support::ListView<std::uint32_t> right) {
    const std::size_t rank = std::max(left.size(), right.size());
    TensorShape result;
    result.dimensions.reserve(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // With i below rank - left.size() the axis lies before left's first one and reads as 1;
        // otherwise it maps to left[i - (rank - left.size())].
        const std::uint32_t l = i + left.size() < rank ? 1 : left[i + left.size() - rank];
        const std::uint32_t r = i + right.size() < rank ? 1 : right[i + right.size() - rank];
        // A pair is compatible when equal or when one side is 1, which the other side then
        // replaces; 4 with 3 fails.
        if (l != r && l != 1 && r != 1) {
            return invalid("dimensions " + std::to_string(l) + " and " + std::to_string(r) + " cannot be broadcast");
        }
        result.dimensions.push_back(std::max(l, r));
    }
    return result;
}

namespace {

// The rules of shape inference, one per entry of the `shape` column of the operator set; each is
// given the shapes of its operator's inputs, all present.
using Inputs = const TensorShape* const*;

// Left [..., m, k] times right [..., k, n] gives broadcast batch + [m, n]. For example, [4,8,16]
// with [16,32] gives batch [4] and result [4,8,32].
std::expected<TensorShape, GraphError> infer_gemm(const OperationKind&, Inputs in) {
    const TensorShape& left = *in[0];
    const TensorShape& right = *in[1];
    if (left.rank() < 2 || right.rank() < 2) return invalid("GEMM inputs must have rank at least two");
    if (from_end(left, 1) != from_end(right, 2)) return invalid("GEMM inner dimensions do not match");
    CODEGEN_TRY(batch, broadcast(batch_part(left), batch_part(right)));
    batch.dimensions.push_back(from_end(left, 2));
    batch.dimensions.push_back(from_end(right, 1));
    return batch;
}

std::expected<TensorShape, GraphError> infer_same(const OperationKind&, Inputs in) { return *in[0]; }

// Elementwise: the two input shapes broadcast in full.
std::expected<TensorShape, GraphError> infer_broadcast(const OperationKind&, Inputs in) {
    return broadcast(in[0]->dimensions, in[1]->dimensions);
}

// Query [..., q, d], key [..., s, d] and value [..., s, v] give batch + [q, v]. The key and value
// batches are joined first, and that result is joined with the query's.
std::expected<TensorShape, GraphError> infer_attention(const OperationKind&, Inputs in) {
    const TensorShape& query = *in[0];
    const TensorShape& key = *in[1];
    const TensorShape& value = *in[2];
    if (query.rank() < 2 || key.rank() < 2 || value.rank() < 2) {
        return invalid("FlashAttention inputs must have rank at least two");
    }
    if (from_end(query, 1) != from_end(key, 1) || from_end(key, 2) != from_end(value, 2)) {
        return invalid("FlashAttention head or sequence dimensions do not match");
    }
    CODEGEN_TRY(kv, broadcast(batch_part(key), batch_part(value)));
    CODEGEN_TRY(batch, broadcast(batch_part(query), kv.dimensions));
    batch.dimensions.push_back(from_end(query, 2));
    batch.dimensions.push_back(from_end(value, 1));
    return batch;
}

std::expected<TensorShape, GraphError> infer_row_wise(const OperationKind& kind, Inputs in) {
    // The dispatch in infer_shape guarantees the kind is RowWise here.
    const RowWiseFunction& function = kind.get_if<OperationKind::RowWise>()->function;
    // An empty result means the axes were not distinct axes of the input. The message depends on
    // whether the function reduces.
    auto shape = row_result_shape(function, *in[0]);
    if (!shape) {
        return invalid(reduces(function.function) ? "the reduced axes must be distinct axes of the input"
                                                  : "the row axes must be distinct axes of the input");
    }
    return std::move(*shape);
}

// The scale and the bias broadcast against the normalized axes, which are the input's from `axis`.
std::expected<TensorShape, GraphError> infer_layer_normalization(const OperationKind& kind, Inputs in) {
    const LayerNormalizationFunction& function = kind.get_if<OperationKind::LayerNormalization>()->function;
    const TensorShape& input = *in[0];
    // The normalized axes run from axis to the end. For example, input [2,3,4] with axis 1 gives
    // [3,4].
    if (function.axis >= input.rank()) return invalid("the normalized axis must be an axis of the input");
    const support::ListView<std::uint32_t> normalized{input.dimensions.data() + function.axis,
                                                      input.rank() - function.axis};
    // i = 1 is the scale and i = 2 the bias. Each must broadcast to exactly the normalized axes:
    // [4] against [3,4] passes, while [5,3,4] gives rank 3 and fails.
    for (std::size_t i = 1; i < 3; ++i) {
        CODEGEN_TRY(joined, broadcast(normalized, in[i]->dimensions));
        if (joined.dimensions.size() != normalized.size() ||
            !std::equal(joined.dimensions.begin(), joined.dimensions.end(), normalized.begin())) {
            return invalid(std::string(i == 1 ? "the scale" : "the bias") +
                           " must broadcast to the normalized axes");
        }
    }
    return input;
}

std::expected<TensorShape, GraphError> infer_movement(const OperationKind& kind, Inputs in) {
    auto shape = movement_result_shape(kind.get_if<OperationKind::Movement>()->function, *in[0]);
    // The movement rule reports a message, which becomes an InvalidShape error.
    if (!shape) return invalid(std::move(shape.error()));
    return std::move(*shape);
}

std::expected<TensorShape, GraphError> infer_join(const OperationKind& kind, Inputs in) {
    auto shape = join_result_shape(kind.get_if<OperationKind::Join>()->function, *in[0], *in[1]);
    if (!shape) return invalid(std::move(shape.error()));
    return std::move(*shape);
}

// Expands to each operator's input count. The trailing zero closes the list and gives 0 for an
// empty operator set.
#define CODEGEN_INPUT_COUNT_(Name, file_name, inputs, ...) std::size_t{inputs},
constexpr std::size_t max_inputs = std::max({CODEGEN_OPERATORS(CODEGEN_INPUT_COUNT_) std::size_t{0}});
#undef CODEGEN_INPUT_COUNT_

}  // namespace

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, support::ListView<ValueId> inputs,
                                                   const std::map<ValueId, TensorShape>& shapes) {
    // Looks up inputs 0 .. count-1 in ascending position; any missing one is an arity error.
    const auto take = [&](std::size_t count, const TensorShape** out) -> bool {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = input_shape(inputs, shapes, i);
            if (out[i] == nullptr) return false;
        }
        return true;
    };
    // Sized for the operator with the most inputs. Entries beyond an operator's count stay null
    // and are never read by its rule.
    const TensorShape* in[max_inputs] = {};

// Each operator expands to a test of its kind, in the order of the operator set. The first match
// gathers that operator's input count of shapes and calls its infer_ rule.
#define CODEGEN_SHAPE_RULE_(Name, file_name, input_count, shape, ...)           \
    if (kind.is<OperationKind::Name>()) {                                      \
        if (!take(input_count, in)) return invalid("wrong input arity");       \
        return infer_##shape(kind, in);                                              \
    }
    // A kind that no operator matches, such as a repeat, falls through to an error; repeat
    // supplies its result shapes from the carried values.
    CODEGEN_OPERATORS(CODEGEN_SHAPE_RULE_)
#undef CODEGEN_SHAPE_RULE_
    return invalid("repeat result shapes are defined by carried values");
}

}  // namespace codegen::graph
