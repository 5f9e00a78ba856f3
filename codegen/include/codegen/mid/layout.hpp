/// @file
/// Tilings and layouts: how a tensor is spread over a group of tiles, and the padded shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "codegen/graph/types.hpp"
#include "codegen/mid/precision.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::mid {

using graph::TensorShape;

struct LayoutError;

struct TensorAxisCases {
    /// The axis at position n from the outermost, starting at 0.
    struct FromStart {
        std::uint16_t position = 0;
        friend bool operator==(const FromStart&, const FromStart&) = default;
    };
    /// The axis at position n counted back from the innermost, starting at 1; FromEnd(0) names no axis.
    struct FromEnd {
        std::uint16_t position = 0;
        friend bool operator==(const FromEnd&, const FromEnd&) = default;
    };
    using Variant = std::variant<FromStart, FromEnd>;
};

/// One axis of a tensor, named independently of its rank.
struct TensorAxis : support::Union<TensorAxisCases> {
    using Union::Union;

    /// The axis position in a shape of `rank` dimensions, or AxisOutOfRange.
    std::expected<std::size_t, LayoutError> resolve(std::size_t rank) const;
};

/// What happens when a tiled extent is not a multiple of its block size.
enum class Padding : std::uint8_t {
    Reject = 0,
    Zero = 1,
};

/// One tiled axis: cut into `partitions` parts made of whole blocks of `block_size` elements.
struct AxisTiling {
    TensorAxis axis;
    std::uint16_t partitions = 1;
    std::uint32_t block_size = 1;
    Padding padding = Padding::Reject;

    AxisTiling() = default;
    /// Stores the four fields as given; checks nothing.
    AxisTiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size, Padding padding)
        : axis(axis), partitions(partitions), block_size(block_size), padding(padding) {}

    friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
};

/// The tiled axes of a tensor and its replicas; occupies replicas x (all partitions) tiles.
struct TensorTiling {
    std::uint16_t tile_count = 1;
    std::uint16_t replicas = 1;
    support::SmallVector<AxisTiling, 2> axes;

    /// No tiled axes; every one of `tile_count` tiles holds the whole tensor.
    static TensorTiling replicated(std::uint16_t tile_count);
    /// One axis cut into `tile_count` partitions of block size 1, rejecting padding.
    static TensorTiling sharded(TensorAxis axis, std::uint16_t tile_count);

    friend bool operator==(const TensorTiling&, const TensorTiling&) = default;
};

/// How a tensor is spread over tiles, in which element order and in which memory class.
struct Layout {
    ElementOrder order;
    TensorTiling tiling;
    MemoryClass memory_class = MemoryClass::VekStandard;

    static Layout row_major(TensorTiling tiling);
    /// Rows (the second axis from the end) cut over n tiles.
    static Layout row_sharded(std::uint16_t n);
    /// Heads (the third axis from the end) cut over n tiles.
    static Layout head_sharded(std::uint16_t n);
    /// GEMM left operand: rows over n tiles, the inner axis padded to a multiple of `inner`.
    static Layout amp_left(std::uint16_t inner, std::uint16_t n);
    /// GEMM right operand: the inner axis padded to `inner`, columns over n tiles in blocks of 64.
    static Layout amp_right(std::uint16_t inner, std::uint16_t n);
    /// GEMM result: rows over n tiles, columns padded to 64, in interleaved memory.
    static Layout amp_output(std::uint16_t n);

    /// The single validity check of a layout against a shape: the shape with every tiled axis
    /// padded up to whole blocks, or why the layout cannot hold it. Errors come in a fixed order:
    /// the tile group, then each axis tiling in list order (empty, overflow, range, duplicate,
    /// divisibility), then the tile count.
    std::expected<TensorShape, LayoutError> padded_shape(const TensorShape& shape) const;

    friend bool operator==(const Layout&, const Layout&) = default;
};

struct LayoutErrorCases {
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct EmptyAxisTiling {
        friend bool operator==(const EmptyAxisTiling&, const EmptyAxisTiling&) = default;
    };
    struct TileCountOverflow {
        friend bool operator==(const TileCountOverflow&, const TileCountOverflow&) = default;
    };
    struct AxisOutOfRange {
        TensorAxis axis;
        std::size_t rank = 0;
        friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
    };
    struct DuplicateAxis {
        std::size_t axis = 0;
        friend bool operator==(const DuplicateAxis&, const DuplicateAxis&) = default;
    };
    struct IndivisibleAxis {
        std::size_t axis = 0;
        std::uint32_t extent = 0;
        std::uint32_t block_size = 0;
        friend bool operator==(const IndivisibleAxis&, const IndivisibleAxis&) = default;
    };
    struct ExtentOverflow {
        std::size_t axis = 0;
        friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
    };
    struct TileCountMismatch {
        std::uint16_t declared = 0;
        std::uint32_t implied = 0;
        friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
    };
    using Variant = std::variant<EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange, DuplicateAxis,
                                 IndivisibleAxis, ExtentOverflow, TileCountMismatch>;
};

/// Why a layout cannot hold a shape.
struct LayoutError : support::Union<LayoutErrorCases> {
    using Union::Union;
};

/// The element count of the padded shape, or of the logical shape when the layout cannot hold it.
std::uint64_t physical_elements(const TensorShape& shape, const Layout& layout);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::TensorAxis::FromStart, position)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::TensorAxis::FromEnd, position)
CODEGEN_DESCRIBE_UNION(codegen::mid::TensorAxis)
CODEGEN_DESCRIBE_ENUM(codegen::mid::Padding, Reject, Zero)
CODEGEN_DESCRIBE_RECORD(codegen::mid::AxisTiling, axis, partitions, block_size, padding)
CODEGEN_DESCRIBE_RECORD(codegen::mid::TensorTiling, tile_count, replicas, axes)
CODEGEN_DESCRIBE_RECORD(codegen::mid::Layout, order, tiling, memory_class)
CODEGEN_DESCRIBE_UNIT(codegen::mid::LayoutError::EmptyTileGroup)
CODEGEN_DESCRIBE_UNIT(codegen::mid::LayoutError::EmptyAxisTiling)
CODEGEN_DESCRIBE_UNIT(codegen::mid::LayoutError::TileCountOverflow)
CODEGEN_DESCRIBE_RECORD(codegen::mid::LayoutError::AxisOutOfRange, axis, rank)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LayoutError::DuplicateAxis, axis)
CODEGEN_DESCRIBE_RECORD(codegen::mid::LayoutError::IndivisibleAxis, axis, extent, block_size)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LayoutError::ExtentOverflow, axis)
CODEGEN_DESCRIBE_RECORD(codegen::mid::LayoutError::TileCountMismatch, declared, implied)
CODEGEN_DESCRIBE_UNION(codegen::mid::LayoutError)
