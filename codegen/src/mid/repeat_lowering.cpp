// Repeat lowering: sequence normalisation before the loop, the body planned once, yields
// converted back to the carried formats.
#include "repeat_lowering.hpp"

#include "planning_run.hpp"
#include "codegen/support/try.hpp"

namespace codegen::mid {

namespace detail {

std::expected<void, LoweringError> PlanningRun::lower_repeat(const graph::Operation& operation,
                                                             const graph::Repeat& repeat,
                                                             std::map<ValueId, MidValueId>& values,
                                                             std::vector<MidOperation>& operations) {
    std::vector<MidValueId> inputs;
    std::vector<TensorType> argument_types;
    for (const ValueId input : operation.inputs) {
        auto id = lookup(values, input);
        if (!id) return std::unexpected(std::move(id.error()));
        inputs.push_back(*id);
        argument_types.push_back(state.get(*id).tensor_type);
    }

    // Every element of a sequence enters the body through one argument, so all of them are
    // brought into the format of the first before the loop.
    std::vector<std::vector<MidValueId>> iterated_inputs;
    for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
        const graph::ValueSequenceId sequence_id = repeat.iterated_inputs[j];
        // A graph's own repeats always name a known, non-empty sequence; a hand-built one may
        // not. Its element is then unknown: the body argument that would receive it is named,
        // or the repeat itself has no plan when the body lacks that argument too.
        if (sequence_id.index() >= graph.sequences().size() || graph.sequences()[sequence_id.index()].values.empty()) {
            const std::size_t argument = operation.inputs.size() + j;
            if (argument < repeat.body.arguments.size()) {
                return std::unexpected(LoweringError::UnknownValue{repeat.body.arguments[argument]});
            }
            return std::unexpected(LoweringError::NoCandidate{operation.id});
        }
        const graph::ValueSequence& sequence = graph.sequences()[sequence_id.index()];
        CODEGEN_TRY(first, lookup(values, sequence.values.front()));
        const TensorType first_type = state.get(first).tensor_type;
        std::vector<MidValueId> members;
        for (const ValueId value : sequence.values) {
            CODEGEN_TRY(id, lookup(values, value));
            members.push_back(id);
        }
        std::vector<MidValueId> normalized;
        for (const MidValueId member : members) {
            normalized.push_back(ensure_format(member, first_type.format, operation.id, costs, state, operations));
        }
        iterated_inputs.push_back(std::move(normalized));
        argument_types.push_back(first_type);
    }

    std::map<ValueId, MidValueId> body_values;
    std::vector<MidValueId> arguments;
    for (std::size_t i = 0; i < repeat.body.arguments.size() && i < argument_types.size(); ++i) {
        const MidValueId argument = state.value(repeat.body.arguments[i], argument_types[i]);
        body_values.insert_or_assign(repeat.body.arguments[i], argument);
        arguments.push_back(argument);
    }

    CODEGEN_TRY(body_operations, lower_operations(repeat.body.operations, body_values, repeat.body.value_shapes));

    // The next iteration must find each carried value in the format of the first.
    std::vector<MidValueId> yields;
    for (std::size_t i = 0; i < repeat.body.yields.size() && i < inputs.size(); ++i) {
        CODEGEN_TRY(value, lookup(body_values, repeat.body.yields[i]));
        yields.push_back(
            ensure_format(value, state.get(inputs[i]).tensor_type.format, operation.id, costs, state, body_operations));
    }

    std::uint64_t body_cost = 0;
    for (const MidOperation& body_operation : body_operations) {
        body_cost = saturating_add(body_cost, body_operation.estimated_cost);
    }

    std::vector<MidValueId> results;
    for (std::size_t i = 0; i < operation.results.size() && i < inputs.size(); ++i) {
        const MidValueId result = state.value(operation.results[i], state.get(inputs[i]).tensor_type);
        values.insert_or_assign(operation.results[i], result);
        results.push_back(result);
    }

    MidRepeat loop{repeat.count, repeat.carried_inputs, repeat.invariant_inputs, std::move(iterated_inputs),
                   MidRegion{std::move(arguments), std::move(body_operations), std::move(yields), body_cost}};
    operations.push_back(MidOperation{operation.id, std::move(inputs), std::move(results),
                                      MidOperationKind::Repeat{std::move(loop)}, std::nullopt,
                                      saturating_mul(body_cost, repeat.count)});
    return {};
}

}  // namespace detail

std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
                                                std::map<ValueId, MidValueId>& values,
                                                const graph::ComputeGraph& graph, const LoweringConfig& config,
                                                const CostModel& costs, LoweringState& state,
                                                std::vector<MidOperation>& operations) {
    detail::PlanningRun run{graph, config, costs, state};
    return run.lower_repeat(operation, repeat, values, operations);
}

}  // namespace codegen::mid
