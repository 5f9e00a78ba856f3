/// @file
/// Element precisions, element orders and tile memory classes of a tensor format.
#pragma once

#include <cstdint>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"

namespace codegen::mid {

struct PrecisionCases {
    /// A one-byte element format; the scale exponent is part of the precision's identity.
    struct F8F143 {
        std::int8_t scale_exponent = 0;
        friend bool operator==(const F8F143&, const F8F143&) = default;
    };
    struct F16 {
        friend bool operator==(const F16&, const F16&) = default;
    };
    struct F32 {
        friend bool operator==(const F32&, const F32&) = default;
    };
    using Variant = std::variant<F8F143, F16, F32>;
};

/// The element type of a tensor.
struct Precision : support::Union<PrecisionCases> {
    using Union::Union;

    /// Bytes per element: 1 for F8F143 (any exponent), 2 for F16, 4 for F32.
    std::uint64_t bytes() const noexcept;
};

/// The element orders of the matrix-product kernels' three operands.
enum class AmpOrder : std::uint8_t {
    Left = 0,
    Right = 1,
    Output = 2,
};

struct ElementOrderCases {
    struct RowMajor {
        friend bool operator==(const RowMajor&, const RowMajor&) = default;
    };
    struct Amp {
        AmpOrder order = AmpOrder::Left;
        friend bool operator==(const Amp&, const Amp&) = default;
    };
    using Variant = std::variant<RowMajor, Amp>;
};

/// The order in which a tile holds the elements of its piece.
struct ElementOrder : support::Union<ElementOrderCases> {
    using Union::Union;
};

/// The class of tile memory a tensor's storage lives in.
enum class MemoryClass : std::uint8_t {
    VekStandard = 0,
    VekInterleaved = 1,
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::Precision::F8F143, scale_exponent)
CODEGEN_DESCRIBE_UNIT(codegen::mid::Precision::F16)
CODEGEN_DESCRIBE_UNIT(codegen::mid::Precision::F32)
CODEGEN_DESCRIBE_UNION(codegen::mid::Precision)
CODEGEN_DESCRIBE_ENUM(codegen::mid::AmpOrder, Left, Right, Output)
CODEGEN_DESCRIBE_UNIT(codegen::mid::ElementOrder::RowMajor)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::ElementOrder::Amp, order)
CODEGEN_DESCRIBE_UNION(codegen::mid::ElementOrder)
CODEGEN_DESCRIBE_ENUM(codegen::mid::MemoryClass, VekStandard, VekInterleaved)
