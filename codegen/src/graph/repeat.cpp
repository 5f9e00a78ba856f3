// Counted repeat loops: argument checks, the body's region builder and the finished repeat.
#include <utility>

#include "append.hpp"
#include "codegen/graph/compute_graph.hpp"
#include "codegen/support/try.hpp"

namespace codegen::graph {

// Each argument becomes a known value of the region, but only arguments with a shape at the same
// position get an entry in the shape map; any extra arguments stay without a shape. The two
// counters are given by reference, so identifiers made inside the body are drawn from the caller's
// counters.
RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, support::ListView<TensorShape> argument_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        values_.insert(arguments_[i]);
        if (i < argument_shapes.size()) shapes_.insert_or_assign(arguments_[i], argument_shapes[i]);
    }
}

// Appends an operation whose result shapes are inferred from its inputs. It goes to this region's
// own operations, values and shapes, not the outer graph's.
std::expected<ValueId, GraphError> RegionBuilder::inferred_result(const OperationKind& kind,
                                                                  support::ListView<ValueId> inputs) {
    return append_inferred_operation(operations_, values_, shapes_, next_operation_, next_value_, kind, inputs);
}

// Like inferred_result, but the caller states the result shapes.
std::expected<std::vector<ValueId>, GraphError> RegionBuilder::operation(const OperationKind& kind,
                                                                         support::ListView<ValueId> inputs,
                                                                         support::ListView<TensorShape> result_shapes) {
    return append_explicit_operation(operations_, values_, shapes_, next_operation_, next_value_, kind, inputs,
                                     result_shapes);
}

// Rvalue-qualified, so the builder is spent. The yields are stored next to the arguments, the
// operations and the shapes it collected.
Region RegionBuilder::finish(std::vector<ValueId> yields) && {
    return Region{std::move(arguments_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

// All checks come before any identifier is allocated, so a rejected call leaves the counters
// untouched.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count,
                                                                     support::ListView<ValueId> carried,
                                                                     support::ListView<ValueId> invariants,
                                                                     support::ListView<ValueSequenceId> iterated,
                                                                     const RegionBuild& build) {
    if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
    CODEGEN_CHECK(validate_inputs(values_, carried));
    CODEGEN_CHECK(validate_inputs(values_, invariants));
    // Each iterated sequence needs at least count values. For example, count 4 with a three-value
    // sequence fails with ShortSequence{id, 3, 4}.
    for (const ValueSequenceId id : iterated) {
        if (id.index() >= sequences_.size()) return std::unexpected(GraphError::UnknownSequence{id});
        const std::size_t available = sequences_[id.index()].values.size();
        if (available < count) return std::unexpected(GraphError::ShortSequence{id, available, count});
    }

    // Checks have passed: from here on a failure keeps the identifiers consumed so far.
    const std::size_t total = carried.size() + invariants.size() + iterated.size();
    // Arguments are laid out as carried, then invariants, then one per iterated sequence. With 2
    // carried, 1 invariant and 1 iterated there are four fresh values, grouped as [0,2), [2,3) and
    // [3,4).
    std::vector<ValueId> arguments = allocate_values(next_value_, total);
    std::vector<TensorShape> argument_shapes;
    argument_shapes.reserve(total);
    for (const ValueId value : carried) argument_shapes.push_back(shapes_.at(value));
    for (const ValueId value : invariants) argument_shapes.push_back(shapes_.at(value));
    // An iterated argument takes the shape of its sequence's first value. Index 0 exists because
    // count is at least one and every sequence holds at least count values.
    for (const ValueSequenceId id : iterated) argument_shapes.push_back(shapes_.at(sequences_[id.index()].values[0]));

    // Copies the slice [from, from + size) of the arguments.
    const auto group = [&](std::size_t from, std::size_t size) {
        return std::vector<ValueId>(arguments.begin() + static_cast<std::ptrdiff_t>(from),
                                    arguments.begin() + static_cast<std::ptrdiff_t>(from + size));
    };
    const RepeatArguments repeat_arguments{group(0, carried.size()), group(carried.size(), invariants.size()),
                                           group(carried.size() + invariants.size(), iterated.size())};

    RegionBuilder builder(arguments, argument_shapes, next_operation_, next_value_);
    // An empty build yields nothing, which passes the arity check only when nothing is carried.
    auto yields = build ? build(builder, repeat_arguments)
                        : std::expected<std::vector<ValueId>, GraphError>(std::vector<ValueId>{});
    if (!yields) return std::unexpected(std::move(yields.error()));
    if (yields->size() != carried.size()) {
        return std::unexpected(GraphError::YieldArity{carried.size(), yields->size()});
    }
    // Yield i must be known to the body's shape map with exactly the shape of carried[i], so the
    // next iteration receives the shape it started with.
    for (std::size_t i = 0; i < yields->size(); ++i) {
        const auto found = builder.shapes().find((*yields)[i]);
        if (found == builder.shapes().end() || found->second != shapes_.at(carried[i])) {
            return std::unexpected(GraphError::YieldShape{i});
        }
    }

    Region body = std::move(builder).finish(std::move(*yields));
    std::vector<TensorShape> result_shapes;
    result_shapes.reserve(carried.size());
    for (const ValueId value : carried) result_shapes.push_back(shapes_.at(value));
    // The inputs are carried values followed by invariants. Iterated sequences are not inputs;
    // they are recorded in the Repeat kind.
    std::vector<ValueId> inputs = carried.to_vector();
    inputs.insert(inputs.end(), invariants.begin(), invariants.end());

    OperationKind kind = OperationKind::Repeat{
        Repeat{count, carried.size(), invariants.size(), iterated.to_vector(), std::move(body)}};
    // The results take the carried values' shapes, given explicitly because shape inference has no
    // rule for a repeat.
    return append_operation(operations_, values_, shapes_, next_operation_, next_value_, kind, inputs, result_shapes);
}

}  // namespace codegen::graph
