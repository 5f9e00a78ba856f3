// Operation planning: plan choice by cost, explicit conversions and the stage's entry.
#include "codegen/graph/reads.hpp"
#include "codegen/mid/planning.hpp"

#include "repeat_lowering.hpp"
#include "planning_run.hpp"
#include "codegen/support/try.hpp"

namespace codegen::mid {
namespace {

// Catalogue positions of the candidates that can implement the operation, in catalogue order.
std::vector<std::size_t> usable_candidates(const graph::Operation& operation, support::ListView<TensorType> inputs,
                                           const TensorShape& output, const LoweringConfig& config) {
    std::vector<std::size_t> usable;
    // Walking the catalogue in order keeps the returned positions ascending, which is what makes
    // the earliest candidate win a tie in lower_operations.
    for (std::size_t i = 0; i < config.operator_candidates.size(); ++i) {
        const OperatorCandidate& candidate = config.operator_candidates[i];
        // A candidate is usable only when its operator matches the operation's kind and it accepts
        // these exact input types and output shape.
        if (operator_matches(operation.kind, candidate.operator_) && candidate.supports(inputs, output)) {
            usable.push_back(i);
        }
    }
    return usable;
}

// A candidate of an operator family with functions implements the operation's own function, and
// dispatches to its kernel.
Plan plan_of(const OperatorCandidate& candidate, const graph::Operation& operation) {
    MidOperator operator_ = operator_for(operation.kind, candidate.operator_);
    // When operator_for resolves the candidate to a different operator than the candidate's own,
    // the candidate's dispatch does not describe that operator, so the resolved operator's default
    // dispatch is used instead.
    OperatorDispatch dispatch = operator_ == candidate.operator_ ? candidate.dispatch : default_dispatch(operator_);
    return Plan(OperatorPlan{std::move(operator_), std::move(dispatch),
                             OperatorRequirements{candidate.inputs, candidate.output, candidate.output_aliasing,
                                                  candidate.memory_relations}});
}

// Prices one plan: the conversions of every operand into its required format, then the operator
// on the converted types.
PricedPlan price(std::size_t order, std::size_t candidate, Plan plan, support::ListView<TensorType> inputs,
                 const TensorShape& output, const CostModel& costs) {
    // Costs add with saturation so that a very large conversion cannot wrap around and make a plan
    // look cheap.
    std::uint64_t conversion = 0;
    std::vector<TensorType> planned;
    planned.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Requirements are indexed by operand position, relying on the candidate having accepted
        // these inputs in usable_candidates.
        const TensorFormat& required = plan.requirements.inputs[i].format;
        conversion = saturating_add(conversion, conversion_cost(inputs[i], required, costs));
        // The operator is priced on each operand's shape in the format it requires, which are the
        // types ensure_format will later produce.
        planned.emplace_back(inputs[i].shape, required);
    }
    const std::uint64_t operator_cost =
        costs.operator_cost(plan.operator_, planned, TensorType(output, plan.requirements.output.format));
    const std::uint64_t total = saturating_add(conversion, operator_cost);
    // For example, conversions costing 30 and an operator costing 100 give a total of 130, the
    // figure lower_operations compares.
    return PricedPlan{order, candidate, std::move(plan), conversion, operator_cost, total};
}

}  // namespace

// Lists the same candidates, in the same order, that lower_operations prices, but without pricing
// or choosing among them.
std::vector<Plan> plans(const graph::Operation& operation, support::ListView<TensorType> inputs,
                        const TensorShape& output, const LoweringConfig& config) {
    std::vector<Plan> result;
    for (const std::size_t i : usable_candidates(operation, inputs, output, config)) {
        result.push_back(plan_of(config.operator_candidates[i], operation));
    }
    return result;
}

// The sum is exactly what ensure_format charges for the same conversion: a cast from the source
// precision, then a rearrangement priced in the target precision.
std::uint64_t conversion_cost(const TensorType& from, const TensorFormat& to, const CostModel& costs) {
    const std::uint64_t cast =
        from.format.precision == to.precision ? 0 : costs.cast_cost(from.shape, from.format.precision, to.precision);
    const std::uint64_t rearrange =
        from.format.layout == to.layout
            ? 0
            : costs.rearrange_cost(from.shape, to.precision, from.format.layout, to.layout);
    return saturating_add(cast, rearrange);
}

MidValueId ensure_format(MidValueId value, const TensorFormat& wanted, OperationId source, const CostModel& costs,
                         LoweringState& state, std::vector<MidOperation>& operations) {
    // Held by value: callers may pass the format of a value of `state`, which the new values
    // below can move.
    const TensorFormat target = wanted;
    // Copied, not referenced, because state.value below appends to the value table and can move
    // its storage.
    const MidValue given = state.get(value);
    MidValueId at_hand = value;
    if (given.tensor_type.format.precision != target.precision) {
        const Precision& from = given.tensor_type.format.precision;
        // The converted value keeps the original's origin, so it still traces back to the same
        // graph value.
        const MidValueId cast = state.value(
            given.origin, TensorType(given.tensor_type.shape, TensorFormat{target.precision, given.tensor_type.format.layout}));
        // Conversions carry no operator plan, which the verifier requires of every non-operator
        // operation.
        operations.push_back(MidOperation{source, {at_hand}, {cast},
                                          MidOperationKind::CastPrecision{from, target.precision}, std::nullopt,
                                          costs.cast_cost(given.tensor_type.shape, from, target.precision)});
        at_hand = cast;
    }
    // Re-read because at_hand may now be the cast's result, whose precision is already the target.
    const MidValue current = state.get(at_hand);
    if (current.tensor_type.format.layout != target.layout) {
        const Layout& from = current.tensor_type.format.layout;
        const MidValueId moved = state.value(
            current.origin, TensorType(current.tensor_type.shape, TensorFormat{current.tensor_type.format.precision,
                                                                                target.layout}));
        operations.push_back(MidOperation{
            source, {at_hand}, {moved}, MidOperationKind::Rearrange{from, target.layout}, std::nullopt,
            costs.rearrange_cost(current.tensor_type.shape, current.tensor_type.format.precision, from, target.layout)});
        at_hand = moved;
    }
    // When both precision and layout already match, nothing is appended and the input id comes
    // back unchanged.
    return at_hand;
}

namespace detail {

// Plans each operation in source order, adding each result to `values` so that later operations in
// the same scope can find it. On an error it returns at once; values already added to `state`
// remain there.
std::expected<std::vector<MidOperation>, LoweringError> PlanningRun::lower_operations(
    support::ListView<graph::Operation> source, std::map<ValueId, MidValueId>& values,
    const std::map<ValueId, TensorShape>& shapes) {
    std::vector<MidOperation> operations;
    for (const graph::Operation& operation : source) {
        // A repeat appends its own operations, including its conversions and the loop, to this
        // same list.
        if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
            if (auto lowered = lower_repeat(operation, repeat->repeat, values, operations); !lowered) {
                return std::unexpected(std::move(lowered.error()));
            }
            continue;
        }

        std::vector<MidValueId> input_ids;
        std::vector<TensorType> input_types;
        for (const ValueId input : operation.inputs) {
            // Every input must already be mapped in this scope, whether by a graph input, a body
            // argument or an earlier result.
            CODEGEN_TRY(id, lookup(values, input));
            input_ids.push_back(id);
            input_types.push_back(state.get(id).tensor_type);
        }
        // An operation without any result (only `ComputeGraph::operation` can make one) has
        // nothing a candidate could produce.
        if (operation.results.empty()) return std::unexpected(LoweringError::NoCandidate{operation.id});
        // The first result supplies the output's origin, and its shape must be in this scope's
        // shape map.
        const ValueId result_origin = operation.results.front();
        const auto shape = shapes.find(result_origin);
        if (shape == shapes.end()) return std::unexpected(LoweringError::MissingShape{result_origin});
        const TensorShape& output_shape = shape->second;

        // A result computed from elements no input has (an extent of 1 broadcast against 0) has
        // no kernel that computes it.
        std::vector<TensorShape> input_shapes;
        for (const TensorType& type : input_types) input_shapes.push_back(type.shape);
        if (graph::reads_missing_elements(operation.kind, input_shapes, output_shape)) {
            return std::unexpected(LoweringError::NoCandidate{operation.id});
        }

        std::vector<PricedPlan> priced;
        // `order` is the position among usable candidates; `usable[order]` is the catalogue
        // position recorded alongside it.
        const std::vector<std::size_t> usable = usable_candidates(operation, input_types, output_shape, config);
        for (std::size_t order = 0; order < usable.size(); ++order) {
            priced.push_back(price(order, usable[order], plan_of(config.operator_candidates[usable[order]], operation),
                                   input_types, output_shape, costs));
        }
        if (priced.empty()) return std::unexpected(LoweringError::NoCandidate{operation.id});
        // For example, totals of 130, 90 and 90 choose index 1, the earlier of the two tied
        // candidates.
        std::size_t chosen = 0;
        for (std::size_t i = 1; i < priced.size(); ++i) {
            // Keys compare by cost, then by order; orders ascend, so only a strictly lower cost wins.
            if (priced[i].total < priced[chosen].total) chosen = i;
        }
        const Plan& plan = priced[chosen].plan;

        std::vector<MidValueId> converted;
        std::vector<TensorType> converted_types;
        for (std::size_t i = 0; i < input_ids.size(); ++i) {
            // Each operand is converted into the chosen plan's required format, appending any cast
            // or rearrangement before the operator itself.
            converted.push_back(
                ensure_format(input_ids[i], plan.requirements.inputs[i].format, operation.id, costs, state, operations));
            converted_types.push_back(state.get(converted.back()).tensor_type);
        }
        TensorType result_type(output_shape, plan.requirements.output.format);
        const MidValueId result = state.value(result_origin, result_type);
        // The converted types equal those that price used, so this matches the chosen plan's
        // operator_cost. The conversions carry their own costs in their own operations.
        const std::uint64_t estimated = costs.operator_cost(plan.operator_, converted_types, result_type);
        operations.push_back(MidOperation{operation.id, std::move(converted), {result},
                                          MidOperationKind::Operator{plan.operator_},
                                          OperatorPlan(plan), estimated});
        // insert_or_assign lets a later definition of the same graph value replace an earlier
        // mapping in this scope.
        values.insert_or_assign(result_origin, result);

        // `decisions` is null under lower(). `input_types` is only moved from here, after its last
        // use.
        if (decisions != nullptr) {
            decisions->push_back(
                PlanDecision{operation.id, std::move(input_types), output_shape, std::move(priced), chosen});
        }
    }
    return operations;
}

std::expected<MidGraph, LoweringError> lower_graph(const graph::ComputeGraph& graph, const LoweringConfig& config,
                                                   const CostModel& costs, std::vector<PlanDecision>* decisions) {
    // An empty tile group is rejected before any value is created.
    if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
    LoweringState state;
    std::map<ValueId, MidValueId> values;
    std::vector<MidInput> inputs;
    // Each graph input needs a format from the config; its mid value takes the graph's shape and
    // that format.
    for (const graph::GraphInput& input : graph.inputs()) {
        const auto format = config.inputs.find(input.value);
        if (format == config.inputs.end()) return std::unexpected(LoweringError::MissingInputType{input.value});
        const MidValueId id = state.value(input.value, TensorType(input.shape, format->second));
        values.insert_or_assign(input.value, id);
        inputs.push_back(MidInput{input.name, input.kind, id});
    }

    PlanningRun run{graph, config, costs, state, decisions};
    CODEGEN_TRY(operations, run.lower_operations(graph.operations(), values, graph.value_shapes()));

    std::vector<MidValueId> outputs;
    // Outputs are looked up in the top-level map only, so a value defined only inside a loop body
    // is not found here.
    for (const ValueId output : graph.outputs()) {
        CODEGEN_TRY(id, lookup(values, output));
        outputs.push_back(id);
    }
    std::uint64_t estimated = 0;
    // Only top-level operations are summed: a repeat's cost already includes its body's cost times
    // its count, so body operations are not counted twice.
    for (const MidOperation& operation : operations) estimated = saturating_add(estimated, operation.estimated_cost);
    return MidGraph{std::move(inputs), std::move(state.values), std::move(operations), std::move(outputs), estimated};
}

}  // namespace detail

std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    support::ListView<graph::Operation> source, std::map<ValueId, MidValueId>& values,
    const std::map<ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph, const LoweringConfig& config,
    const CostModel& costs, LoweringState& state) {
    // Runs a scope without recording decisions, sharing the caller's `state`.
    detail::PlanningRun run{graph, config, costs, state};
    return run.lower_operations(source, values, shapes);
}

std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph, const LoweringConfig& config,
                                             const CostModel& costs) {
    return detail::lower_graph(graph, config, costs, nullptr);
}

std::expected<std::vector<PlanDecision>, LoweringError> explain_plans(const graph::ComputeGraph& graph,
                                                                      const LoweringConfig& config,
                                                                      const CostModel& costs) {
    std::vector<PlanDecision> decisions;
    // Runs the full lowering with decisions recorded and discards the resulting graph.
    CODEGEN_CHECK(detail::lower_graph(graph, config, costs, &decisions));
    return decisions;
}

}  // namespace codegen::mid
