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
#include "vekc/commands.hpp"

namespace vekc {

// Checks a model file as check_command checks a graph file, with every parameter holding the
// model's value. With --inputs naming a directory, that directory is an ONNX test data set: its
// input_N.pb tensors are the host inputs, in the model's input order, and once the check passes
// the simulated outputs must also match its output_N.pb tensors under each output's tolerance;
// a mismatch is a `check` failure naming the output and the element.
std::expected<CommandOutput, Problem> check_model_command(const Invocation& invocation, std::string_view source);

// Why the simulated outputs do not match the expected ones (named `names` in the model), or
// nothing when they do: each element may differ by at most the output's tolerance in `report`.
std::optional<std::string> compare_expected(const std::vector<codegen::sim::HostTensor>& simulated,
                                            const std::vector<codegen::onnx::TensorData>& expected,
                                            const codegen::sim::CheckReport& report,
                                            const std::vector<std::string>& names);

}  // namespace vekc
