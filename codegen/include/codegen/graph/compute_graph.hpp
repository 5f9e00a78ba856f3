/// @file
/// The compute graph: the caller's description of a tensor computation, checked as it is built.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/graph/constructors.hpp"
#include "codegen/graph/operation.hpp"
#include "codegen/graph/repeat.hpp"

namespace codegen::graph {

/// A compute graph only grows. Every construction call checks its arguments before it changes
/// anything and either returns the new identifiers or a GraphError with the graph unchanged; the
/// one exception is a repeat that fails in or after its body, which leaves its identifier
/// counters advanced past the numbers the body consumed.
class ComputeGraph : public OperatorConstructors<ComputeGraph> {
public:
    ComputeGraph() = default;

    /// A host input or a parameter of the given shape. The shape is not checked.
    std::expected<ValueId, GraphError> host_input(std::string_view name, support::ListView<std::uint32_t> shape);
    std::expected<ValueId, GraphError> parameter(std::string_view name, support::ListView<std::uint32_t> shape);
    std::expected<ValueId, GraphError> input(std::string_view name, GraphInputKind kind, TensorShape shape);

    /// The typed constructors (gemm, add, gelu, flash_attention, unary, binary, row_wise,
    /// layer_normalization, movement, join) come from OperatorConstructors. Each is an operation
    /// whose one result shape is inferred from its inputs:
    std::expected<ValueId, GraphError> inferred_result(const OperationKind& kind, support::ListView<ValueId> inputs);

    /// Appends an operation with explicitly given result shapes, without shape inference. A
    /// repeat is refused here (InvalidShape "repeat result shapes are defined by carried values"):
    /// only repeat() builds one, so every loop of a graph has a well-formed body.
    std::expected<std::vector<ValueId>, GraphError> operation(const OperationKind& kind,
                                                              support::ListView<ValueId> inputs,
                                                              support::ListView<TensorShape> result_shapes);

    /// A named sequence of values of one shape; may be empty and may repeat a value.
    std::expected<ValueSequenceId, GraphError> value_sequence(std::string_view name,
                                                              support::ListView<ValueId> values);

    /// A counted loop. `build` is called once, only if the arguments pass their checks, with the
    /// body's builder and its arguments, and returns the body's yields (one per carried value).
    /// Returns the repeat's results, one per carried value, in carried order.
    std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, support::ListView<ValueId> carried,
                                                           support::ListView<ValueId> invariants,
                                                           support::ListView<ValueSequenceId> iterated,
                                                           const RegionBuild& build);

    /// Replaces the output list; repeated values and an empty list are accepted.
    std::expected<void, GraphError> set_outputs(support::ListView<ValueId> outputs);

    const std::vector<GraphInput>& inputs() const noexcept { return inputs_; }
    const std::vector<ValueSequence>& sequences() const noexcept { return sequences_; }
    const std::vector<Operation>& operations() const noexcept { return operations_; }
    const std::vector<ValueId>& outputs() const noexcept { return outputs_; }
    /// The shape of a top-level value; nothing for a value that exists only inside a repeat body.
    std::optional<TensorShape> value_shape(ValueId value) const;
    const std::map<ValueId, TensorShape>& value_shapes() const noexcept { return shapes_; }

    friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;

private:
    friend struct codegen::text::Describe<ComputeGraph>;

    std::vector<GraphInput> inputs_;
    std::vector<ValueSequence> sequences_;
    std::vector<Operation> operations_;
    std::vector<ValueId> outputs_;
    std::set<ValueId> values_;
    std::map<ValueId, TensorShape> shapes_;
    std::uint32_t next_operation_ = 0;
    std::uint32_t next_value_ = 0;
    std::uint32_t next_sequence_ = 0;
};

}  // namespace codegen::graph

CODEGEN_DESCRIBE_RECORD(codegen::graph::ComputeGraph, inputs_, sequences_, operations_, outputs_, values_, shapes_,
                        next_operation_, next_value_, next_sequence_)
