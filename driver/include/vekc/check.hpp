// vekc check: the numbers of a lowered graph file against its graph and its plan.
#pragma once

#include <expected>
#include <string_view>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/sim/tensor.hpp"
#include "vekc/command_output.hpp"

namespace vekc {

// The tensors a check runs on: the --inputs file, read and matched with the graph's inputs (an
// `input` failure naming the file and the place), or random tensors from --seed (default 0).
std::expected<codegen::sim::TensorMap, io::Failure> check_inputs(const Invocation& invocation,
                                                             const codegen::graph::ComputeGraph& graph);

// Plans and lowers the graph file as `tiles` does, simulates the program on the check's inputs
// and prints the report; a report that did not pass is a `check` failure whose text is the
// report's text form.
std::expected<CommandOutput, Problem> check_command(const Invocation& invocation, std::string_view source);

}  // namespace vekc
