// Constant tensors of a model: decoding TensorProto values and the folds applied to constants.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

// A shape as messages print it: [2, 3].
std::string shape_text(const std::vector<std::uint32_t>& shape);

// The printed name of an element type, as ONNX spells it ("FLOAT16").
std::string element_type_name(std::int32_t element_type);

// The values of `tensor`, or the reason they cannot be read (stored outside the model, an
// element type without numbers, a count that does not match the shape).
std::expected<Constant, std::string> decode_tensor(const ::onnx::TensorProto& tensor);

// The axes of a permutation of `rank` axes as ONNX's Transpose gives it (reversed when empty), or
// why it is none.
std::expected<std::vector<std::size_t>, std::string> permutation(const std::vector<std::int64_t>& perm,
                                                                  std::size_t rank);

// `constant` with its axes permuted: result axis i is axis perm[i]; an empty `perm` reverses them.
std::expected<Constant, std::string> transpose(const Constant& constant, const std::vector<std::int64_t>& perm);

// The shape that Reshape makes of `old_shape` with the new shape `shape` (see reshape below).
std::expected<std::vector<std::uint32_t>, std::string> reshaped_shape(const std::vector<std::uint32_t>& old_shape,
                                                                      const std::vector<std::int64_t>& shape,
                                                                      bool allow_zero);
// The shapes that Squeeze and Unsqueeze make (see squeeze and unsqueeze below).
std::expected<std::vector<std::uint32_t>, std::string> squeezed_shape(const std::vector<std::uint32_t>& shape,
                                                                      const std::vector<std::int64_t>& axes);
std::expected<std::vector<std::uint32_t>, std::string> unsqueezed_shape(const std::vector<std::uint32_t>& shape,
                                                                        const std::vector<std::int64_t>& axes);

// `constant` under a new shape with the same elements; 0 copies the old extent (unless
// `allow_zero`), -1 takes what is left.
std::expected<Constant, std::string> reshape(const Constant& constant, const std::vector<std::int64_t>& shape,
                                             bool allow_zero);

// `constant` without the listed axes of extent 1 (all of them when `axes` is empty).
std::expected<Constant, std::string> squeeze(const Constant& constant, const std::vector<std::int64_t>& axes);

// `constant` with new axes of extent 1 at the listed positions of the result.
std::expected<Constant, std::string> unsqueeze(const Constant& constant, const std::vector<std::int64_t>& axes);

// The most elements a fold makes, so that no model can ask the import for more memory.
inline constexpr std::uint64_t max_folded_elements = std::uint64_t{1} << 24;

// The elements of `data` at `indices` along `axis` (negative indices count from the end): the
// result's shape is data's with that axis replaced by the indices' shape.
std::expected<Constant, std::string> gather(const Constant& data, const Constant& indices, std::int64_t axis);

// The constants joined along `axis`; all have the rank and, off that axis, the extents of the first.
std::expected<Constant, std::string> concat(const std::vector<const Constant*>& parts, std::int64_t axis);

// What a slice keeps of one axis: `count` positions from `first` by `step`.
struct SliceAxis {
    std::int64_t first = 0;
    std::int64_t step = 1;
    std::uint32_t count = 0;
};

// What Slice keeps of every axis of a tensor of `shape` (see slice below).
std::expected<std::vector<SliceAxis>, std::string> slice_axes(const std::vector<std::uint32_t>& shape,
                                                               const std::vector<std::int64_t>& starts,
                                                               const std::vector<std::int64_t>& ends,
                                                               const std::vector<std::int64_t>& axes,
                                                               const std::vector<std::int64_t>& steps);

// The elements of `data` from `starts` up to `ends` by `steps` along `axes` (every axis in order
// when empty; steps of 1 when empty), with negative and out-of-range values as ONNX's Slice takes
// them.
std::expected<Constant, std::string> slice(const Constant& data, const std::vector<std::int64_t>& starts,
                                           const std::vector<std::int64_t>& ends, const std::vector<std::int64_t>& axes,
                                           const std::vector<std::int64_t>& steps);

// `constant` converted to the element type `to`: rounded to float or float16 as the simulator
// rounds, truncated toward zero for an integer type, 0 or 1 for BOOL.
std::expected<Constant, std::string> cast(const Constant& constant, std::int32_t to);

// `function` of the elements of two constants, broadcast as numpy broadcasts; the result keeps
// the element type of `left`.
std::expected<Constant, std::string> elementwise(const Constant& left, const Constant& right,
                                                 const std::function<double(double, double)>& function);

// A constant of shape `extents` whose every element is the one element of `value`, of its type.
std::expected<Constant, std::string> filled(const std::vector<std::int64_t>& extents, const Constant& value);

// The values of a constant as integers (shape lists, axes, indices), or why one is none.
std::expected<std::vector<std::int64_t>, std::string> integers(const Constant& constant);

// The single value of a constant holding one element, whatever its rank.
std::optional<double> scalar_value(const Constant& constant);

}  // namespace codegen::onnx
