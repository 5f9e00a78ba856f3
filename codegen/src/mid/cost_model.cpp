// ToyCostModel: element counts and bytes moved, saturating rather than wrapping.
#include "codegen/mid/cost_model.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "codegen/mid/layout.hpp"

namespace codegen::mid {

namespace {

// Rounds up without forming a + b - 1, which could wrap for a saturated a.
std::uint64_t divide_up(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// Operations per cost unit of the matrix unit: the narrower the operands, the faster.
std::uint64_t gemm_rate(const Precision& multiply) noexcept {
    return std::visit(
        [](const auto& precision) -> std::uint64_t {
            using P = std::decay_t<decltype(precision)>;
            if constexpr (std::is_same_v<P, Precision::F8F143>) {
                return 128;
            } else if constexpr (std::is_same_v<P, Precision::F16>) {
                return 64;
            } else {
                static_assert(std::is_same_v<P, Precision::F32>, "every precision needs a GEMM rate");
                return 16;
            }
        },
        multiply.as_variant());
}

// The inner dimension is the left operand's padded last axis: the kernel multiplies the padding
// too. Without a left operand, which no catalogue candidate lacks, K is taken as 1 rather than
// read out of bounds.
std::uint64_t gemm_inner(support::ListView<TensorType> inputs) {
    if (inputs.empty()) return 1;
    const TensorType& left = inputs[0];
    const auto padded = left.format.layout.padded_shape(left.shape);
    const TensorShape& shape = padded ? *padded : left.shape;
    return shape.rank() == 0 ? 1 : shape.dimensions.back();
}

}  // namespace

std::uint64_t ToyCostModel::operator_cost(const MidOperator& operator_, support::ListView<TensorType> inputs,
                                          const TensorType& output) const {
    return std::visit(
        [&](const auto& op) -> std::uint64_t {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, MidOperator::Gemm>) {
                // Two operations per multiply-accumulate over the logical result.
                const std::uint64_t operations =
                    saturating_mul(saturating_mul(output.shape.elements(), 2), gemm_inner(inputs));
                return divide_up(operations, gemm_rate(op.multiply));
            } else {
                // Pointwise kernels also run over the padding of the result.
                const std::uint64_t elements = physical_elements(output.shape, output.format.layout);
                if constexpr (std::is_same_v<Op, MidOperator::Gelu>) {
                    return divide_up(saturating_mul(elements, 6), 16);
                } else if constexpr (std::is_same_v<Op, MidOperator::Add>) {
                    return divide_up(elements, 16);
                } else if constexpr (std::is_same_v<Op, MidOperator::FlashAttention>) {
                    return divide_up(saturating_mul(elements, 8), 32);
                } else if constexpr (std::is_same_v<Op, MidOperator::Unary>) {
                    return divide_up(saturating_mul(elements, 4), 16);
                } else if constexpr (std::is_same_v<Op, MidOperator::Binary>) {
                    const bool slow = op.function.function == graph::BinaryFunctionKind::Div ||
                                      op.function.function == graph::BinaryFunctionKind::Pow;
                    return divide_up(saturating_mul(elements, slow ? 4 : 1), 16);
                } else if constexpr (std::is_same_v<Op, MidOperator::Movement> || std::is_same_v<Op, MidOperator::Join>) {
                    // A copy: every result element read once and written once.
                    return divide_up(saturating_mul(elements, 2), 16);
                } else {
                    // Row-wise functions and layer normalization read every element of their
                    // input's rows, whatever the size of the result.
                    static_assert(std::is_same_v<Op, MidOperator::RowWise> ||
                                      std::is_same_v<Op, MidOperator::LayerNormalization>,
                                  "every operator needs a cost");
                    const std::uint64_t read = inputs.empty() ? elements
                                                              : physical_elements(inputs[0].shape,
                                                                                  inputs[0].format.layout);
                    const std::uint64_t per_element = std::is_same_v<Op, MidOperator::RowWise> ? 4 : 8;
                    return divide_up(saturating_mul(std::max(read, elements), per_element), 16);
                }
            }
        },
        operator_.as_variant());
}

std::uint64_t ToyCostModel::rearrange_cost(const TensorShape& shape, const Precision& precision, const Layout& from,
                                           const Layout& to) const {
    const std::uint64_t elements = std::max(physical_elements(shape, from), physical_elements(shape, to));
    // Every byte is read once and written once.
    const std::uint64_t bytes = saturating_mul(saturating_mul(elements, precision.bytes()), 2);
    // Moving data between tiles costs twice a reordering in place.
    const std::uint64_t factor = from.tiling == to.tiling ? 1 : 2;
    return divide_up(saturating_mul(bytes, factor), 16);
}

std::uint64_t ToyCostModel::cast_cost(const TensorShape& shape, const Precision& from, const Precision& to) const {
    return divide_up(saturating_mul(shape.elements(), from.bytes() + to.bytes()), 16);
}

}  // namespace codegen::mid
