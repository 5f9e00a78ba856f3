// How much work evaluating a graph takes, counted before anything runs, so that a run too long to
// wait for is refused at once instead of computing for hours.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/support/text.hpp"

namespace codegen::sim {

/// The steps of one evaluation of a graph, counted from its shapes. A step is about the time of one
/// multiplication of a matrix product: per operation and per iteration of the loops around it, one
/// per multiplication of a matrix product, two per key and result element of attention, 32 per
/// element any other operation computes, reads or copies, and a fixed 64 for the run itself. The
/// references and the simulator each take about this much.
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

/// The elements of every value of `graph` (a loop body's once), which the references and the
/// simulator hold about as many times as they evaluate it: TooLarge, before anything is
/// allocated, for a value past the size the references and the simulator take.
std::expected<std::uint64_t, SimError> evaluation_elements(const graph::ComputeGraph& graph);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::EvaluationWork, steps, loop, iterations, loop_steps)
