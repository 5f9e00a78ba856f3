// How much work evaluating a graph takes, counted before anything runs, so that a run too long to
// wait for is refused at once instead of computing for hours.
#pragma once

#include <cstdint>
#include <optional>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/support/text.hpp"

namespace codegen::sim {

/// The steps of one evaluation of a graph, counted from its shapes: per operation and per
/// iteration of the loops around it, one step per element its result has (per multiplication for
/// a matrix product, per key and result element for attention, per element read for a reduction)
/// and a fixed 64 for the run itself. The references and the simulator each take about this much.
struct EvaluationWork {
    std::uint64_t steps = 0;
    /// The repeat whose iterations take the most steps, its iteration count and those steps.
    std::optional<graph::OperationId> loop;
    std::uint64_t iterations = 0;
    std::uint64_t loop_steps = 0;

    friend bool operator==(const EvaluationWork&, const EvaluationWork&) = default;
};

/// The work of evaluating `graph` once; sums saturate at 2^64 - 1.
EvaluationWork evaluation_work(const graph::ComputeGraph& graph);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::EvaluationWork, steps, loop, iterations, loop_steps)
