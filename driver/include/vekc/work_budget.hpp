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

// Refuses, before anything is computed or allocated, a check of `graph` too large to wait for or
// to hold, as `check` failures:
// - its evaluations (the exact and the planned reference and the simulator each evaluate it
//   once) would take more steps than the budget: the failure names the steps, the loop that
//   takes most of them and the option that raises the budget;
// - a value is past the size the references and the simulator take (their TooLarge);
// - its values would take more bytes than the memory budget (--max-memory, or the memory the
//   process may still take), at check_bytes_per_element each.
std::expected<void, io::Failure> check_budgets(const Invocation& invocation, const codegen::graph::ComputeGraph& graph);

// What the references and the simulator hold together per element of a graph's values: the
// values, their error figures and the shards, as measured on large single operations (a value of
// 16 million elements takes about 55 bytes an element, one of 4 million about 62).
inline constexpr std::uint64_t check_bytes_per_element = 64;

}  // namespace vekc
