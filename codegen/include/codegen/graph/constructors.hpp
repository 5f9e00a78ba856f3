/// @file
/// The typed constructors of the operator set, written once for the compute graph and for the
/// region builder of a repeat's body.
#pragma once

#include <expected>

#include "codegen/graph/functions.hpp"
#include "codegen/graph/operation.hpp"

namespace codegen::graph {

/// One typed constructor per operator (or operator family), each the operation of its kind with
/// its one result shape inferred: `Builder::inferred_result(kind, inputs)`, whose checks and
/// errors apply. ComputeGraph and RegionBuilder both derive from it, so a body takes every
/// operator a graph takes and a new operator's constructor is written once.
template <class Builder>
class OperatorConstructors {
public:
    std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right) {
        return build(OperationKind::Gemm{}, {left, right});
    }
    std::expected<ValueId, GraphError> add(ValueId left, ValueId right) {
        return build(OperationKind::Add{}, {left, right});
    }
    std::expected<ValueId, GraphError> gelu(ValueId input) { return build(OperationKind::Gelu{}, {input}); }
    std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value) {
        return build(OperationKind::FlashAttention{}, {query, key, value});
    }
    /// The operator families with functions (graph/functions.hpp); a row-wise function's axes and
    /// a layer normalization's axis are counted from the first axis.
    std::expected<ValueId, GraphError> unary(const UnaryFunction& function, ValueId input) {
        return build(OperationKind::Unary{function}, {input});
    }
    std::expected<ValueId, GraphError> binary(BinaryFunctionKind function, ValueId left, ValueId right) {
        return build(OperationKind::Binary{BinaryFunction{function}}, {left, right});
    }
    std::expected<ValueId, GraphError> row_wise(const RowWiseFunction& function, ValueId input) {
        return build(OperationKind::RowWise{function}, {input});
    }
    std::expected<ValueId, GraphError> layer_normalization(const LayerNormalizationFunction& function, ValueId input,
                                                           ValueId scale, ValueId bias) {
        return build(OperationKind::LayerNormalization{function}, {input, scale, bias});
    }
    /// A movement of data (transpose, reshape, slice, expand, tile, gather) of `input`.
    std::expected<ValueId, GraphError> movement(const MovementFunction& function, ValueId input) {
        return build(OperationKind::Movement{function}, {input});
    }
    /// Two inputs joined (concat along an axis, select by a constant mask).
    std::expected<ValueId, GraphError> join(const JoinFunction& function, ValueId first, ValueId second) {
        return build(OperationKind::Join{function}, {first, second});
    }

    friend bool operator==(const OperatorConstructors&, const OperatorConstructors&) = default;

private:
    std::expected<ValueId, GraphError> build(const OperationKind& kind, support::ListView<ValueId> inputs) {
        return static_cast<Builder&>(*this).inferred_result(kind, inputs);
    }
};

}  // namespace codegen::graph
