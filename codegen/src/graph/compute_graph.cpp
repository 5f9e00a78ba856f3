// Construction of the compute graph: inputs, operations, outputs and the shared helpers.
#include "codegen/graph/compute_graph.hpp"

#include "append.hpp"
#include "codegen/graph/shape_inference.hpp"
#include "codegen/support/try.hpp"

namespace codegen::graph {

std::expected<std::string, GraphError> nonempty(std::string_view name) {
    if (name.empty()) return std::unexpected(GraphError::EmptyName{});
    return std::string(name);
}

// Inputs are checked in list order, and the first unknown one is reported. An empty list passes.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& values, support::ListView<ValueId> inputs) {
    for (const ValueId input : inputs) {
        if (!values.contains(input)) return std::unexpected(GraphError::UnknownValue{input});
    }
    return {};
}

std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count) {
    std::vector<ValueId> allocated;
    allocated.reserve(count);
    // Identifiers are handed out in order. With next_value at 7 and count 3, the result is 7, 8, 9
    // and the counter is left at 10.
    for (std::size_t i = 0; i < count; ++i) allocated.emplace_back(next_value++);
    return allocated;
}

std::vector<ValueId> append_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, const OperationKind& kind,
    support::ListView<ValueId> inputs, support::ListView<TensorShape> result_shapes) {
    // The operation identifier is taken first, so the operation counter advances even for an
    // operation with no results.
    const OperationId id(next_operation++);
    std::vector<ValueId> results = allocate_values(next_value, result_shapes.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        values.insert(results[i]);
        // results[i] pairs with result_shapes[i] because allocate_values returned exactly
        // result_shapes.size() identifiers.
        shapes.insert_or_assign(results[i], result_shapes[i]);
    }
    operations.push_back(Operation{id, inputs.to_vector(), results, kind});
    return results;
}

std::expected<std::vector<ValueId>, GraphError> append_explicit_operation(
    std::vector<Operation>& operations, std::set<ValueId>& values, std::map<ValueId, TensorShape>& shapes,
    std::uint32_t& next_operation, std::uint32_t& next_value, const OperationKind& kind,
    support::ListView<ValueId> inputs, support::ListView<TensorShape> result_shapes) {
    // Unknown inputs are reported first, as for any other operation.
    CODEGEN_CHECK(validate_inputs(values, inputs));
    // This check runs after input validation, so an operation with an unknown input reports
    // UnknownValue rather than this error.
    if (kind.is<OperationKind::Repeat>()) {
        return std::unexpected<GraphError>(
            GraphError::InvalidShape{"repeat result shapes are defined by carried values"});
    }
    return append_operation(operations, values, shapes, next_operation, next_value, kind, inputs, result_shapes);
}

std::expected<ValueId, GraphError> append_inferred_operation(std::vector<Operation>& operations,
                                                             std::set<ValueId>& values,
                                                             std::map<ValueId, TensorShape>& shapes,
                                                             std::uint32_t& next_operation, std::uint32_t& next_value,
                                                             const OperationKind& kind,
                                                             support::ListView<ValueId> inputs) {
    CODEGEN_CHECK(validate_inputs(values, inputs));
    // Shape inference runs before anything is appended, so a failed inference leaves both counters
    // and all the lists unchanged.
    CODEGEN_TRY(shape, infer_shape(kind, inputs, shapes));
    // Exactly one result shape is passed, so there is exactly one result.
    return append_operation(operations, values, shapes, next_operation, next_value, kind, inputs, {shape}).front();
}

std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string_view name,
                                                            support::ListView<std::uint32_t> shape) {
    // Host inputs and parameters differ only in the GraphInputKind they record.
    return input(name, GraphInputKind::Host, TensorShape(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string_view name,
                                                           support::ListView<std::uint32_t> shape) {
    return input(name, GraphInputKind::Parameter, TensorShape(shape));
}

std::expected<ValueId, GraphError> ComputeGraph::input(std::string_view name, GraphInputKind kind, TensorShape shape) {
    // The name is checked before an identifier is taken, so an empty name uses up no value
    // identifier.
    CODEGEN_TRY(owned, nonempty(name));
    // Graph inputs draw from the same value counter as operation results, but they take no
    // operation identifier.
    const ValueId value(next_value_++);
    values_.insert(value);
    shapes_.insert_or_assign(value, shape);
    inputs_.push_back(GraphInput{std::move(owned), kind, value, std::move(shape)});
    return value;
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(const OperationKind& kind,
                                                                 support::ListView<ValueId> inputs) {
    return append_inferred_operation(operations_, values_, shapes_, next_operation_, next_value_, kind, inputs);
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::operation(const OperationKind& kind,
                                                                        support::ListView<ValueId> inputs,
                                                                        support::ListView<TensorShape> result_shapes) {
    return append_explicit_operation(operations_, values_, shapes_, next_operation_, next_value_, kind, inputs,
                                     result_shapes);
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string_view name,
                                                                        support::ListView<ValueId> values) {
    CODEGEN_TRY(owned, nonempty(name));
    // The order of checks decides which error is reported: an empty name comes first, then an
    // unknown value. Validating first also means shapes_.at is only asked about values the graph
    // knows.
    CODEGEN_CHECK(validate_inputs(values_, values));
    if (!values.empty()) {
        const TensorShape& first = shapes_.at(values[0]);
        for (std::size_t entry = 1; entry < values.size(); ++entry) {
            // The error holds the index of the first entry whose shape differs from entry 0. For
            // shapes [2,3], [2,3], [3,2] it reports entry 2. An empty list skips this loop and is
            // accepted.
            if (shapes_.at(values[entry]) != first) return std::unexpected(GraphError::SequenceShape{entry});
        }
    }
    // Sequences have their own counter, separate from the value and operation counters.
    const ValueSequenceId id(next_sequence_++);
    sequences_.push_back(ValueSequence{id, std::move(owned), values.to_vector()});
    return id;
}

std::expected<void, GraphError> ComputeGraph::set_outputs(support::ListView<ValueId> outputs) {
    CODEGEN_CHECK(validate_inputs(values_, outputs));
    // A valid list replaces the earlier outputs as a whole. If validation fails, the earlier
    // outputs stay as they were.
    outputs_ = outputs.to_vector();
    return {};
}

std::optional<TensorShape> ComputeGraph::value_shape(ValueId value) const {
    const auto found = shapes_.find(value);
    // An unknown value gives nullopt rather than an error.
    if (found == shapes_.end()) return std::nullopt;
    return found->second;
}

}  // namespace codegen::graph
