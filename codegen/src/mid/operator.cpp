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
// The kernel of a Function operator: the kernel case of the same name, with its function.
#define CODEGEN_FUNCTION_KERNEL_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_FUNCTION(payload, TileKernelSpec plain_kernel(const MidOperator::Name& op) { return TileKernelSpec::Name{op.function}; })
CODEGEN_OPERATORS(CODEGEN_FUNCTION_KERNEL_)
#undef CODEGEN_FUNCTION_KERNEL_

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
                // Any other operator is Plain or Function; one that carries precisions needs a
                // branch above.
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

MidOperator operator_for(const graph::OperationKind& operation, const MidOperator& operator_) {
    using Kind = graph::OperationKind;
#define CODEGEN_SPECIALIZE_(Name, file_name, inputs, shape, payload)                            \
    CODEGEN_IF_FUNCTION(payload, if (const auto* kind = operation.get_if<Kind::Name>();          \
                                     kind != nullptr && operator_.is<MidOperator::Name>()) {     \
        return MidOperator::Name{kind->function};                                               \
    })
    CODEGEN_OPERATORS(CODEGEN_SPECIALIZE_)
#undef CODEGEN_SPECIALIZE_
    return operator_;
}

graph::OperationKind kernel_operation(const TileKernelSpec& kernel) {
    using Kind = graph::OperationKind;
#define CODEGEN_KERNEL_KIND_(Name, file_name, inputs, shape, payload)                                        \
    CODEGEN_IF_FUNCTION(payload, if (const auto* k = kernel.get_if<TileKernelSpec::Name>()) return Kind::Name{k->function};) \
    CODEGEN_IF_PLAIN(payload, if (kernel.is<TileKernelSpec::Name>()) return Kind::Name{};)                  \
    CODEGEN_IF_PRECISIONS(payload, if (kernel.is<TileKernelSpec::Name>()) return Kind::Name{};)
    CODEGEN_OPERATORS(CODEGEN_KERNEL_KIND_)
#undef CODEGEN_KERNEL_KIND_
    return Kind::Gemm{};
}

}  // namespace codegen::mid
