/// @file
/// Tensor formats (precision plus layout) and tensor types (shape plus format).
#pragma once

#include <cstdint>

#include "codegen/mid/layout.hpp"
#include "codegen/mid/precision.hpp"

namespace codegen::mid {

/// A precision plus a layout; formats are compared for exact equality everywhere.
struct TensorFormat {
    Precision precision;
    Layout layout;

    friend bool operator==(const TensorFormat&, const TensorFormat&) = default;
};

/// The type of a mid-level value or of a tile shard: a logical shape and a format.
struct TensorType {
    TensorShape shape;
    TensorFormat format;

    TensorType() = default;
    TensorType(TensorShape shape, TensorFormat format) : shape(std::move(shape)), format(std::move(format)) {}
    /// Validates nothing: whether the layout can hold the shape is Layout::padded_shape's question.
    TensorType(support::ListView<std::uint32_t> shape, Precision precision, Layout layout)
        : shape(shape), format{precision, std::move(layout)} {}

    friend bool operator==(const TensorType&, const TensorType&) = default;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::TensorFormat, precision, layout)
CODEGEN_DESCRIBE_RECORD(codegen::mid::TensorType, shape, format)
