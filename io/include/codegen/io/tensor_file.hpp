// Tensor files: named host tensors as JSON, {"NAME": {"shape": [..], "data": [..]}, ...}.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "codegen/io/json.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/sim/tensor.hpp"

namespace codegen::io {

// The tensors of a document, checked whole: every entry an object with exactly "shape" (u32s)
// and "data" (numbers, as many as the shape has elements, in row-major order).
std::expected<codegen::sim::TensorMap, InputError> read_tensor_file(const Json& document);

// Whether `tensors` holds exactly the named inputs with their shapes; the first fault, in input
// order and then in the file's order for names the graph does not have, names the input.
std::expected<void, InputError> match_inputs(const codegen::sim::TensorMap& tensors,
                                             const std::vector<std::pair<std::string, codegen::graph::TensorShape>>& inputs);

}  // namespace codegen::io
