/// @file
/// Repeat bodies: the region builder that a repeat's body callback works on, and its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "codegen/graph/constructors.hpp"
#include "codegen/graph/operation.hpp"

namespace codegen::graph {

/// The body arguments of a repeat, split into their three groups in Region.arguments order.
struct RepeatArguments {
    std::vector<ValueId> carried;
    std::vector<ValueId> invariants;
    std::vector<ValueId> iterated;

    friend bool operator==(const RepeatArguments&, const RepeatArguments&) = default;
};

/// Builds one repeat body. It sees only the body's arguments and the values it creates, and draws
/// operation and value identifiers from the graph's own counters, which it borrows for as long as
/// the body callback runs; so no identifier is shared between a body and the rest of the graph.
class RegionBuilder : public OperatorConstructors<RegionBuilder> {
public:
    /// Used by ComputeGraph::repeat: `values` becomes the set of `arguments`, each argument taking
    /// the shape at the same position of `argument_shapes`.
    RegionBuilder(std::vector<ValueId> arguments, support::ListView<TensorShape> argument_shapes,
                  std::uint32_t& next_operation, std::uint32_t& next_value);

    /// The typed constructors of OperatorConstructors, as ComputeGraph's.

    /// As ComputeGraph::inferred_result and ComputeGraph::operation, on the body's own lists; so a
    /// body cannot hold a nested repeat.
    std::expected<ValueId, GraphError> inferred_result(const OperationKind& kind, support::ListView<ValueId> inputs);
    std::expected<std::vector<ValueId>, GraphError> operation(const OperationKind& kind,
                                                              support::ListView<ValueId> inputs,
                                                              support::ListView<TensorShape> result_shapes);

    const std::vector<ValueId>& arguments() const noexcept { return arguments_; }
    const std::vector<Operation>& operations() const noexcept { return operations_; }
    const std::set<ValueId>& values() const noexcept { return values_; }
    const std::map<ValueId, TensorShape>& shapes() const noexcept { return shapes_; }

    /// Consumes the builder: the finished body with these yields; the value set is dropped.
    Region finish(std::vector<ValueId> yields) &&;

private:
    friend struct codegen::text::Describe<RegionBuilder>;

    std::vector<ValueId> arguments_;
    std::vector<Operation> operations_;
    std::set<ValueId> values_;
    std::map<ValueId, TensorShape> shapes_;
    std::uint32_t& next_operation_;
    std::uint32_t& next_value_;
};

/// The body callback of ComputeGraph::repeat: builds the body and returns its yields.
using RegionBuild =
    std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&, const RepeatArguments&)>;

}  // namespace codegen::graph

CODEGEN_DESCRIBE_RECORD(codegen::graph::RepeatArguments, carried, invariants, iterated)
CODEGEN_DESCRIBE_RECORD(codegen::graph::RegionBuilder, arguments_, operations_, values_, shapes_, next_operation_,
                        next_value_)
