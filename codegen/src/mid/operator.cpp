// How each concrete operator is dispatched to tile kernels and which graph operations it implements.
#include "codegen/mid/operator.hpp"

#include <type_traits>
#include <variant>

namespace codegen::mid {

OperatorDispatch default_dispatch(const MidOperator& operator_) {
    return std::visit(
        [](const auto& op) -> OperatorDispatch {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, MidOperator::Gemm>) {
                // 64 by 64 blocks match the inner block of the AMP layouts the catalogue requires,
                // so every block step reads whole padded blocks.
                return OperatorDispatch::BlockedGemm{
                    TileKernelSpec::Gemm{op.multiply, op.accumulate, GemmKernelMode::Initialize},
                    TileKernelSpec::Gemm{op.multiply, op.accumulate, GemmKernelMode::Accumulate},
                    64,
                    64,
                };
            } else if constexpr (std::is_same_v<Op, MidOperator::Gelu>) {
                return OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}};
            } else if constexpr (std::is_same_v<Op, MidOperator::Add>) {
                return OperatorDispatch::Pointwise{TileKernelSpec::Add{}};
            } else {
                static_assert(std::is_same_v<Op, MidOperator::FlashAttention>, "every operator needs a dispatch");
                return OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{op.accumulate}};
            }
        },
        operator_.as_variant());
}

bool operator_matches(const graph::OperationKind& operation, const MidOperator& operator_) {
    using Kind = graph::OperationKind;
    if (operation.is<Kind::Gemm>()) return operator_.is<MidOperator::Gemm>();
    if (operation.is<Kind::Gelu>()) return operator_.is<MidOperator::Gelu>();
    if (operation.is<Kind::Add>()) return operator_.is<MidOperator::Add>();
    if (operation.is<Kind::FlashAttention>()) return operator_.is<MidOperator::FlashAttention>();
    // Repeats are lowered structurally, never by an operator.
    return false;
}

}  // namespace codegen::mid
