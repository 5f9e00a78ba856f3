// vekc check on model files: the model's own parameter values, and ONNX test data sets as inputs
// with the outputs they expect.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/onnx/import.hpp"
#include "codegen/sim/check.hpp"
#include "vekc/command_output.hpp"

namespace vekc {

// Checks a model file as check_command checks a graph file, with every parameter holding the
// model's value. With --inputs naming a directory, that directory is an ONNX test data set: its
// input_N.pb tensors are the host inputs, in the model's input order, and its output_N.pb
// tensors the expected outputs, each held element by element to ONNX's own tolerance
// (codegen::sim::CloseRule), or to --atol and --rtol, beside the plan's error bound; the check
// passes only under both. --atol or --rtol with --inputs naming a tensor file is a usage mistake.
std::expected<CommandOutput, Problem> check_model_command(const Invocation& invocation, std::string_view source);

// The expected outputs of a test data set as host tensors, or why they cannot be the outputs of
// `graph` (named `names` in the model): another number of them, or an output of another shape.
std::expected<std::vector<codegen::sim::HostTensor>, std::string> expected_outputs(
    const codegen::graph::ComputeGraph& graph, const std::vector<codegen::onnx::TensorData>& expected,
    const std::vector<std::string>& names);

}  // namespace vekc
