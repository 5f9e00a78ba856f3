/// @file
/// The cost model interface that ranks planning choices, and the library's own ToyCostModel.
#pragma once

#include <cstdint>

#include "codegen/mid/operator.hpp"
#include "codegen/mid/tensor_type.hpp"
#include "codegen/support/list_view.hpp"
#include "codegen/support/saturating.hpp"

namespace codegen::mid {

/// Prices operators and conversions in abstract unsigned figures; lower is better. Planning calls
/// it read-only and treats every operation as a pure function of its arguments.
class CostModel {
public:
    virtual ~CostModel() = default;

    /// Running `operator_` on inputs already in the given types to produce `output`. For a GEMM
    /// the first input is the left operand.
    virtual std::uint64_t operator_cost(const MidOperator& operator_, support::ListView<TensorType> inputs,
                                        const TensorType& output) const = 0;
    /// Moving a tensor of this shape and precision from one layout to another.
    virtual std::uint64_t rearrange_cost(const TensorShape& shape, const Precision& precision, const Layout& from,
                                         const Layout& to) const = 0;
    /// Converting every element of a tensor of this shape between two precisions.
    virtual std::uint64_t cast_cost(const TensorShape& shape, const Precision& from, const Precision& to) const = 0;

protected:
    CostModel() = default;
    CostModel(const CostModel&) = default;
    CostModel& operator=(const CostModel&) = default;
};

/// A simple model of element counts and bytes moved; every product saturates at 2^64 - 1, so no
/// single cost exceeds 2^60.
class ToyCostModel final : public CostModel {
public:
    std::uint64_t operator_cost(const MidOperator& operator_, support::ListView<TensorType> inputs,
                                const TensorType& output) const override;
    std::uint64_t rearrange_cost(const TensorShape& shape, const Precision& precision, const Layout& from,
                                 const Layout& to) const override;
    std::uint64_t cast_cost(const TensorShape& shape, const Precision& from, const Precision& to) const override;

    /// The model has no fields: any two are the same model.
    friend bool operator==(const ToyCostModel&, const ToyCostModel&) { return true; }
};

/// Saturating arithmetic on costs: the one helper of the whole library.
using support::saturating_add;
using support::saturating_mul;

}  // namespace codegen::mid

CODEGEN_DESCRIBE_UNIT(codegen::mid::ToyCostModel)
