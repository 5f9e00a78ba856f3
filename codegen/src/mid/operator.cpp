// How each concrete operator is dispatched to tile kernels and which graph operations it implements.
#include "codegen/mid/operator.hpp"

#include <type_traits>
#include <variant>

namespace codegen::mid {

namespace {

// The kernel of a Plain operator: the kernel case of the same name.
#define CODEGEN_PLAIN_KERNEL_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_PLAIN(payload, TileKernelSpec plain_kernel(const MidOperator::Name&) { return TileKernelSpec::Name{}; })
CODEGEN_OPERATORS(CODEGEN_PLAIN_KERNEL_)
#undef CODEGEN_PLAIN_KERNEL_

}  // namespace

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
            } else if constexpr (std::is_same_v<Op, MidOperator::FlashAttention>) {
                return OperatorDispatch::Pointwise{TileKernelSpec::FlashAttention{op.accumulate}};
            } else {
                // Any other operator is Plain; one that carries precisions needs a branch above.
                return OperatorDispatch::Pointwise{plain_kernel(op)};
            }
        },
        operator_.as_variant());
}

bool operator_matches(const graph::OperationKind& operation, const MidOperator& operator_) {
    using Kind = graph::OperationKind;
#define CODEGEN_MATCH_(Name, ...) \
    if (operation.is<Kind::Name>()) return operator_.is<MidOperator::Name>();
    CODEGEN_OPERATORS(CODEGEN_MATCH_)
#undef CODEGEN_MATCH_
    // Repeats are lowered structurally, never by an operator.
    return false;
}

}  // namespace codegen::mid
