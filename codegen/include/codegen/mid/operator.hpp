/// @file
/// Concrete operators, the tile kernels that carry them out and how each is dispatched.
#pragma once

#include <cstdint>

#include "codegen/graph/operation.hpp"
#include "codegen/mid/precision.hpp"

namespace codegen::mid {

/// The precision in which sums are accumulated.
enum class AccumulationPrecision : std::uint8_t {
    F16 = 0,
    F32 = 1,
};

/// The operators that carry precisions are declared here; every other operator of the set
/// (graph/operators.hpp) is a case without payload.
struct MidOperatorCases {
    struct Gemm {
        Precision multiply;
        AccumulationPrecision accumulate = AccumulationPrecision::F32;
        friend bool operator==(const Gemm&, const Gemm&) = default;
    };
    struct FlashAttention {
        AccumulationPrecision accumulate = AccumulationPrecision::F32;
        friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    };
    CODEGEN_OPERATORS(CODEGEN_OPERATOR_PLAIN_CASE)
    CODEGEN_OPERATORS(CODEGEN_OPERATOR_FUNCTION_CASE)
    using Variant = support::VariantOf<void CODEGEN_OPERATORS(CODEGEN_OPERATOR_COMMA_NAME)>;
};

/// The concrete operator of a candidate or plan, with its precisions.
struct MidOperator : support::Union<MidOperatorCases> {
    using Union::Union;
};

/// Initialize writes its output block; Accumulate adds into a block holding a partial sum.
enum class GemmKernelMode : std::uint8_t {
    Initialize = 0,
    Accumulate = 1,
};

/// As MidOperatorCases: one kernel per operator, those with precisions declared here.
struct TileKernelSpecCases {
    struct Gemm {
        Precision multiply;
        AccumulationPrecision accumulate = AccumulationPrecision::F32;
        GemmKernelMode mode = GemmKernelMode::Initialize;
        friend bool operator==(const Gemm&, const Gemm&) = default;
    };
    struct FlashAttention {
        AccumulationPrecision accumulate = AccumulationPrecision::F32;
        friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    };
    CODEGEN_OPERATORS(CODEGEN_OPERATOR_PLAIN_CASE)
    CODEGEN_OPERATORS(CODEGEN_OPERATOR_FUNCTION_CASE)
    using Variant = support::VariantOf<void CODEGEN_OPERATORS(CODEGEN_OPERATOR_COMMA_NAME)>;
};

/// The kernel one tile runs.
struct TileKernelSpec : support::Union<TileKernelSpecCases> {
    using Union::Union;
};

struct OperatorDispatchCases {
    /// One run of `kernel` per shard of the result, on that shard's tile.
    struct Pointwise {
        TileKernelSpec kernel;
        friend bool operator==(const Pointwise&, const Pointwise&) = default;
    };
    /// Block steps over `output_column_block` output columns by `inner_block` inner elements; the
    /// first inner block of each output block runs `initialize`, later ones `accumulate`.
    struct BlockedGemm {
        TileKernelSpec initialize;
        TileKernelSpec accumulate;
        std::uint32_t inner_block = 64;
        std::uint32_t output_column_block = 64;
        friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
    };
    using Variant = std::variant<Pointwise, BlockedGemm>;
};

/// How tile lowering runs an operator.
struct OperatorDispatch : support::Union<OperatorDispatchCases> {
    using Union::Union;
};

/// The dispatch every new candidate gets: GEMMs blocked 64 by 64 with Initialize and Accumulate
/// kernels of the same precisions; every other operator pointwise with the kernel of its name.
OperatorDispatch default_dispatch(const MidOperator& operator_);

/// Whether a candidate with this operator may implement a graph operation of this kind: the
/// operator of the same name (Gemm with Gemm in any precisions, Gelu with Gelu, a Unary operator
/// with any unary function, and so on). A repeat matches no operator.
bool operator_matches(const graph::OperationKind& operation, const MidOperator& operator_);

/// The operator a candidate's `operator_` becomes for one operation it implements: itself, or,
/// for an operator family with functions, the family's case holding the operation's function.
MidOperator operator_for(const graph::OperationKind& operation, const MidOperator& operator_);

/// The graph operation kind a tile kernel computes (without precisions; Gemm for either mode).
graph::OperationKind kernel_operation(const TileKernelSpec& kernel);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_ENUM(codegen::mid::AccumulationPrecision, F16, F32)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperator::Gemm, multiply, accumulate)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperator::FlashAttention, accumulate)
#define CODEGEN_DESCRIBE_PLAIN_OPERATOR_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_PLAIN(payload, CODEGEN_DESCRIBE_UNIT(codegen::mid::MidOperator::Name)              \
                                  CODEGEN_DESCRIBE_UNIT(codegen::mid::TileKernelSpec::Name))      \
    CODEGEN_IF_FUNCTION(payload, CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperator::Name, function) \
                                     CODEGEN_DESCRIBE_RECORD(codegen::mid::TileKernelSpec::Name, function))
CODEGEN_OPERATORS(CODEGEN_DESCRIBE_PLAIN_OPERATOR_)
#undef CODEGEN_DESCRIBE_PLAIN_OPERATOR_
CODEGEN_DESCRIBE_UNION(codegen::mid::MidOperator)
CODEGEN_DESCRIBE_ENUM(codegen::mid::GemmKernelMode, Initialize, Accumulate)
CODEGEN_DESCRIBE_RECORD(codegen::mid::TileKernelSpec::Gemm, multiply, accumulate, mode)
CODEGEN_DESCRIBE_RECORD(codegen::mid::TileKernelSpec::FlashAttention, accumulate)
CODEGEN_DESCRIBE_UNION(codegen::mid::TileKernelSpec)
CODEGEN_DESCRIBE_RECORD(codegen::mid::OperatorDispatch::Pointwise, kernel)
CODEGEN_DESCRIBE_RECORD(codegen::mid::OperatorDispatch::BlockedGemm, initialize, accumulate, inner_block,
                        output_column_block)
CODEGEN_DESCRIBE_UNION(codegen::mid::OperatorDispatch)
