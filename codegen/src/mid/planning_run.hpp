// The state of one format-planning run, shared by operation planning and repeat lowering.
#pragma once

#include <map>
#include <vector>

#include "planning_state.hpp"

namespace codegen::mid::detail {

// Holds what every scope of one run shares, and optionally records each operator's decision for
// explain_plans; lower() records nothing.
struct PlanningRun {
    const graph::ComputeGraph& graph;
    const LoweringConfig& config;
    const CostModel& costs;
    LoweringState& state;
    std::vector<PlanDecision>* decisions = nullptr;

    std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
        support::ListView<graph::Operation> source, std::map<ValueId, MidValueId>& values,
        const std::map<ValueId, TensorShape>& shapes);

    std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
                                                    std::map<ValueId, MidValueId>& values,
                                                    std::vector<MidOperation>& operations);
};

std::expected<MidGraph, LoweringError> lower_graph(const graph::ComputeGraph& graph, const LoweringConfig& config,
                                                   const CostModel& costs, std::vector<PlanDecision>* decisions);

}  // namespace codegen::mid::detail
