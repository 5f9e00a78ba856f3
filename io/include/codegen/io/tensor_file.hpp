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
// and "data" (as many elements as the shape has, in row-major order, each a number or one of
// the strings "inf", "-inf" and "nan", which JSON has no numbers for).
std::expected<codegen::sim::TensorMap, InputError> read_tensor_file(const Json& document);

// The text of a tensor file holding `tensors` under `names`, in that order, one per line:
// {"NAME": {"shape": [...], "data": [...]},\n "NAME": ...}\n. Names are JSON strings with every
// needed escape; each element is the shortest number that reads back as the same double, or
// "inf", "-inf" or "nan" (a NaN of either sign) for the values JSON has no numbers for.
std::string tensor_file_text(const std::vector<std::string>& names, const std::vector<codegen::sim::HostTensor>& tensors);

// Whether `tensors` holds exactly the named inputs with their shapes; the first fault, in input
// order and then in the file's order for names the graph does not have, names the input.
std::expected<void, InputError> match_inputs(const codegen::sim::TensorMap& tensors,
                                             const std::vector<std::pair<std::string, codegen::graph::TensorShape>>& inputs);

}  // namespace codegen::io
