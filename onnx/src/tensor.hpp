// Constant tensors of a model: decoding TensorProto values and the folds applied to constants.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/onnx/import.hpp"
#include "onnx/onnx_pb.h"

namespace codegen::onnx {

// A constant known at import: an initializer, a Constant node's value or a folded result.
struct Constant {
    // The TensorProto element type; folds keep it.
    std::int32_t element_type = ::onnx::TensorProto_DataType_FLOAT;
    TensorData data;
};

// The printed name of an element type, as ONNX spells it ("FLOAT16").
std::string element_type_name(std::int32_t element_type);

// The values of `tensor`, or the reason they cannot be read (stored outside the model, an
// element type without numbers, a count that does not match the shape).
std::expected<Constant, std::string> decode_tensor(const ::onnx::TensorProto& tensor);

// `constant` with its axes permuted: result axis i is axis perm[i]; an empty `perm` reverses them.
std::expected<Constant, std::string> transpose(const Constant& constant, const std::vector<std::int64_t>& perm);

// `constant` under a new shape with the same elements; 0 copies the old extent (unless
// `allow_zero`), -1 takes what is left.
std::expected<Constant, std::string> reshape(const Constant& constant, const std::vector<std::int64_t>& shape,
                                             bool allow_zero);

// `constant` without the listed axes of extent 1 (all of them when `axes` is empty).
std::expected<Constant, std::string> squeeze(const Constant& constant, const std::vector<std::int64_t>& axes);

// `constant` with new axes of extent 1 at the listed positions of the result.
std::expected<Constant, std::string> unsqueeze(const Constant& constant, const std::vector<std::int64_t>& axes);

// The single value of a constant holding one element, whatever its rank.
std::optional<double> scalar_value(const Constant& constant);

}  // namespace codegen::onnx
