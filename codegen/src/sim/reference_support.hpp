// Conversions between host tensors and patches, shared by the references and the simulator.
#pragma once

#include <expected>
#include <string>

#include "codegen/sim/error.hpp"
#include "codegen/sim/tensor.hpp"
#include "kernels.hpp"

namespace codegen::sim::detail {

TensorShape shape_of(const Patch& patch);
HostTensor to_host(const Patch& patch);
// The named tensor as a whole patch: MissingInput without one, InputShape unless it has `shape`
// and as many values.
std::expected<Patch, SimError> input_patch(const TensorMap& inputs, const std::string& name, const TensorShape& shape);

}  // namespace codegen::sim::detail
