/// @file
/// Format planning: lowers a compute graph to a mid-level graph in which every value has a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/mid/cost_model.hpp"
#include "codegen/mid/mid_graph.hpp"

namespace codegen::mid {

/// The entry of the stage. For every operation, in graph order, it keeps the catalogue's usable
/// plans, prices each one (conversions of the operands into the required formats plus the
/// operator) with `costs`, chooses the cheapest (ties go to the earlier candidate), inserts an
/// explicit cast and/or rearrangement wherever an operand's format differs from the required one,
/// and gives the result the plan's output format. Repeats stay loops whose body is planned once.
/// Each operation is planned from the formats its operands have when it is reached; the choice is
/// never revisited. The graph, configuration and cost model are only read; a failure returns only
/// its error.
std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph, const LoweringConfig& config,
                                             const CostModel& costs);

/// The usable plans of one operation, in catalogue order: candidates whose operator matches the
/// operation's kind and which support these operand types and this result shape.
std::vector<Plan> plans(const graph::Operation& operation, support::ListView<TensorType> inputs,
                        const TensorShape& output, const LoweringConfig& config);

/// What bringing a value of type `from` into format `to` is expected to cost: a cast when the
/// precisions differ plus a rearrangement, priced at the target precision, when the layouts
/// differ. Saturates at 2^64 - 1.
std::uint64_t conversion_cost(const TensorType& from, const TensorFormat& to, const CostModel& costs);

/// One usable plan of an operation as planning priced it.
struct PricedPlan {
    /// Position among the operation's usable plans: the tie-breaker of the plan key.
    std::size_t order = 0;
    /// Position of the plan's candidate in the configuration's catalogue.
    std::size_t candidate = 0;
    Plan plan;
    std::uint64_t conversion_cost = 0;
    std::uint64_t operator_cost = 0;
    std::uint64_t total = 0;

    friend bool operator==(const PricedPlan&, const PricedPlan&) = default;
};

/// How one operator operation's plan was chosen: every usable plan with its price, and which won.
struct PlanDecision {
    OperationId operation;
    /// The operand types as the operation found them, before any conversion.
    std::vector<TensorType> inputs;
    TensorShape output;
    std::vector<PricedPlan> plans;
    std::size_t chosen = 0;

    friend bool operator==(const PlanDecision&, const PlanDecision&) = default;
};

/// Runs format planning exactly as `lower` does and reports every operator's decision, in the
/// order the operations were planned (loop bodies where their loop stands).
std::expected<std::vector<PlanDecision>, LoweringError> explain_plans(const graph::ComputeGraph& graph,
                                                                      const LoweringConfig& config,
                                                                      const CostModel& costs);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::PricedPlan, order, candidate, plan, conversion_cost, operator_cost, total)
CODEGEN_DESCRIBE_RECORD(codegen::mid::PlanDecision, operation, inputs, output, plans, chosen)
