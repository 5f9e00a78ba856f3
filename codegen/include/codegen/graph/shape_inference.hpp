/// @file
/// Shape inference: the result shape of an operation from its input shapes, with broadcasting.
#pragma once

#include <cstdint>
#include <expected>
#include <map>

#include "codegen/graph/operation.hpp"

namespace codegen::graph {

/// The result shape of one operation of `kind` whose inputs are `inputs`, looked up in `shapes`.
/// Gemm: [batch.., M, K] x [batch.., K, N] -> [batch.., M, N]; Add: the broadcast of both shapes;
/// Gelu: its input's shape; FlashAttention: query [b.., Sq, D], key [b.., Skv, D], value
/// [b.., Skv, Dv] -> [b.., Sq, Dv]. Fails with GraphError::InvalidShape naming the mismatch. Only
/// the inputs a kind needs are looked up; a missing one fails with "wrong input arity". Pure.
std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, support::ListView<ValueId> inputs,
                                                   const std::map<ValueId, TensorShape>& shapes);

/// Broadcasts two dimension lists aligned at their ends; a missing leading dimension counts as 1,
/// and each position takes the larger of the two, which must be equal unless one of them is 1.
std::expected<TensorShape, GraphError> broadcast(support::ListView<std::uint32_t> left,
                                                 support::ListView<std::uint32_t> right);

}  // namespace codegen::graph
