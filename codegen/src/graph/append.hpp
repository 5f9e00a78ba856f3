// Construction helpers shared by the graph and the region builder, each working on the lists and
// counters it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/graph/operation.hpp"

namespace codegen::graph {

// The name as an owned string, or EmptyName if it has length 0. Names need not be unique.
std::expected<std::string, GraphError> nonempty(std::string_view name);

// UnknownValue for the first of `inputs` that is not in `values`.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values, support::ListView<ValueId> inputs);

// `count` consecutive new value identifiers, advancing the counter.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count);

// Takes the operation identifier before any result identifier, records the results and their
// shapes and appends the operation. Returns the result values. The inputs must be values of
// `values`: every caller has checked them, each at the point its own error order fixes.
std::vector<ValueId> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, const OperationKind& kind,
    support::ListView<ValueId> inputs, support::ListView<TensorShape> result_shapes);

// `operation` of the graph and of a region builder: validates the inputs, then appends, except
// that a repeat is refused, since only ComputeGraph::repeat builds one with a checked body.
std::expected<std::vector<ValueId>, GraphError> append_explicit_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, const OperationKind& kind,
    support::ListView<ValueId> inputs, support::ListView<TensorShape> result_shapes);

// `inferred_result` of the graph and of a region builder: validates the inputs, infers the one
// result shape (consuming no identifier on failure) and appends the operation.
std::expected<ValueId, GraphError> append_inferred_operation(std::vector<Operation>& operations,
                                                             std::set<ValueId>& values,
                                                             std::map<ValueId, TensorShape>& shapes,
                                                             std::uint32_t& next_operation, std::uint32_t& next_value,
                                                             const OperationKind& kind,
                                                             support::ListView<ValueId> inputs);

}  // namespace codegen::graph
