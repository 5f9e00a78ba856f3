// The step budget of a run: what check refuses before it starts, and what the machine may take.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/io/failure.hpp"
#include "vekc/command_line.hpp"

namespace vekc {

// The steps a run may take: --max-steps, or default_max_steps.
std::uint64_t step_budget(const Invocation& invocation);

// Refuses, before anything is computed, a check of `graph` whose evaluations (the exact and the
// planned reference and the simulator each evaluate it once) would take more steps than the
// budget: a `check` failure naming the steps, the loop that takes most of them and the option
// that raises the budget.
std::expected<void, io::Failure> check_step_budget(const Invocation& invocation, const codegen::graph::ComputeGraph& graph);

}  // namespace vekc
