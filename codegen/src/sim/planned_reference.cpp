// The planned reference: a planned graph evaluated with the plan's precisions, every value with a
// bound on its distance from the exact value.
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "codegen/graph/shape_inference.hpp"
#include "codegen/sim/reference.hpp"
#include "codegen/support/try.hpp"
#include "codegen/graph/reads.hpp"
#include "codegen/graph/shape_inference.hpp"
#include "kernels.hpp"
#include "reference_support.hpp"

namespace codegen::sim {

using detail::Box;
using detail::invalid;
using detail::Patch;
using detail::Position;
using detail::Rounder;
using detail::shape_of;
using detail::whole_zeros;

namespace {

Patch magnitude(const Patch& patch) {
    Patch out = patch;
    for (double& value : out.data) value = std::abs(value);
    return out;
}

void accumulate_into(Patch& target, const Patch& addend, double factor = 1.0) {
    for (std::size_t i = 0; i < target.data.size(); ++i) target.data[i] += factor * addend.data[i];
}

class PlannedEvaluation {
public:
    explicit PlannedEvaluation(const mid::MidGraph& graph)
        : graph_(graph), values_(graph.values.size()), errors_(graph.values.size()) {}

    std::expected<void, SimError> inputs(const TensorMap& tensors) {
        for (const mid::MidInput& input : graph_.inputs) {
            const mid::MidValue* value = find(input.value);
            if (value == nullptr) return std::unexpected(invalid("unknown input value " + to_string(input.value)));
            CODEGEN_TRY(raw, detail::input_patch(tensors, input.name, value->tensor_type.shape));
            Patch rounded = whole_zeros(value->tensor_type.shape);
            Patch error = whole_zeros(value->tensor_type.shape);
            detail::convert(raw, value->tensor_type.shape, Rounder{value->tensor_type.format.precision, {}}, rounded,
                            &error);
            values_[input.value.index()] = std::move(rounded);
            errors_[input.value.index()] = std::move(error);
        }
        return {};
    }

    std::expected<void, SimError> region(const std::vector<mid::MidOperation>& operations) {
        for (const mid::MidOperation& operation : operations) {
            if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
                CODEGEN_CHECK(loop(operation, repeat->repeat));
                continue;
            }
            if (operation.results.size() != 1) return std::unexpected(invalid("an operation without one result"));
            const mid::MidValue* result = find(operation.results[0]);
            if (result == nullptr) return std::unexpected(invalid("unknown result " + to_string(operation.results[0])));
            std::vector<std::size_t> in;
            for (const mid::MidValueId input : operation.inputs) {
                if (find(input) == nullptr || !values_[input.index()]) {
                    return std::unexpected(invalid("value " + to_string(input) + " is used before it is computed"));
                }
                in.push_back(input.index());
            }
            const TensorShape& shape = result->tensor_type.shape;
            const Rounder round{result->tensor_type.format.precision, {}};
            Patch out = whole_zeros(shape);
            Patch rounding = whole_zeros(shape);
            Patch error = whole_zeros(shape);
            if (operation.kind.is<mid::MidOperationKind::CastPrecision>() ||
                operation.kind.is<mid::MidOperationKind::Rearrange>()) {
                CODEGEN_CHECK(apply_conversion(in, shape, round, out, rounding, error));
            } else {
                const auto* kind = operation.kind.get_if<mid::MidOperationKind::Operator>();
                CODEGEN_CHECK(apply(*kind, operation, in, shape, round, out, rounding, error));
            }
            accumulate_into(error, rounding);
            values_[result->id.index()] = std::move(out);
            errors_[result->id.index()] = std::move(error);
        }
        return {};
    }

    PlannedValues finish() && {
        PlannedValues result;
        for (const mid::MidValueId output : graph_.outputs) {
            if (output.index() < values_.size() && values_[output.index()]) {
                result.outputs.push_back(detail::to_host(*values_[output.index()]));
            }
        }
        for (auto& value : values_) {
            result.values.push_back(value ? std::optional<HostTensor>(detail::to_host(*value)) : std::nullopt);
        }
        for (auto& error : errors_) {
            result.error_bounds.push_back(error ? std::optional<HostTensor>(detail::to_host(*error)) : std::nullopt);
        }
        return result;
    }

private:
    const mid::MidValue* find(mid::MidValueId id) const {
        if (id.index() >= graph_.values.size() || graph_.values[id.index()].id != id) return nullptr;
        return &graph_.values[id.index()];
    }

    // Each operation below computes its value and, beside it, the bound on its error (the rounding
    // steps the kernel makes are added by the caller).

    std::expected<void, SimError> apply(const mid::MidOperationKind::Operator& kind, const mid::MidOperation& operation,
                                        const std::vector<std::size_t>& in, const TensorShape& shape,
                                        const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        const mid::MidOperator& op = kind.operator_;
        const mid::OperatorDispatch dispatch = mid::default_dispatch(op);
        const auto* pointwise = dispatch.get_if<mid::OperatorDispatch::Pointwise>();
        const graph::OperationKind family = pointwise != nullptr
                                                ? mid::kernel_operation(pointwise->kernel)
                                                : mid::kernel_operation(dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()->initialize);
        std::vector<TensorShape> shapes;
        for (const std::size_t i : in) shapes.push_back(shape_of(*values_[i]));
        if (graph::reads_missing_elements(family, shapes, shape)) {
            return std::unexpected(invalid(detail::missing_elements_reason(operation.source)));
        }
        if (pointwise != nullptr && graph::has_function(family)) {
            return apply_function(family, in, shape, round, out, rounding, error);
        }
        if (op.is<mid::MidOperator::Gelu>() && in.size() == 1 && shape_of(*values_[in[0]]) == shape) {
            apply_gelu(in, shape, round, out, rounding, error);
            return {};
        }
        if (op.is<mid::MidOperator::Add>() && in.size() == 2) return apply_add(in, shape, round, out, rounding, error);
        if (const auto* gemm = op.get_if<mid::MidOperator::Gemm>(); gemm != nullptr && in.size() == 2) {
            return apply_gemm(*gemm, operation, in, shape, round, out, rounding, error);
        }
        if (op.is<mid::MidOperator::FlashAttention>() && in.size() == 3) {
            return apply_attention(in, shape, round, out, rounding, error);
        }
        return std::unexpected(invalid("operator " + to_string(op) + " does not fit its operands"));
    }

    // A function family computes through its kernel, which also bounds how far its operands'
    // errors move each result.
    std::expected<void, SimError> apply_function(const graph::OperationKind& kind, const std::vector<std::size_t>& in,
                                                 const TensorShape& shape, const Rounder& round, Patch& out,
                                                 Patch& rounding, Patch& error) {
        std::vector<const Patch*> operands;
        std::vector<const Patch*> operand_errors;
        std::vector<TensorShape> shapes;
        std::map<graph::ValueId, TensorShape> by_id;
        std::vector<graph::ValueId> ids;
        for (const std::size_t i : in) {
            operands.push_back(&*values_[i]);
            operand_errors.push_back(&*errors_[i]);
            shapes.push_back(shape_of(*values_[i]));
            ids.emplace_back(static_cast<std::uint32_t>(ids.size()));
            by_id.emplace(ids.back(), shapes.back());
        }
        const auto inferred = graph::infer_shape(kind, ids, by_id);
        if (!inferred || *inferred != shape) {
            return std::unexpected(invalid("operator " + to_string(kind) + " does not fit its operands"));
        }
        detail::function_kernel(kind, operands, shapes, shape, round, out, &rounding, &operand_errors, &error);
        return {};
    }

    // A cast or a rearrangement keeps every element: the operand's error is carried as it is.
    std::expected<void, SimError> apply_conversion(const std::vector<std::size_t>& in, const TensorShape& shape,
                                                   const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        if (in.size() != 1 || shape_of(*values_[in[0]]) != shape) {
            return std::unexpected(invalid("a conversion changes the shape"));
        }
        detail::convert(*values_[in[0]], shape, round, out, &rounding);
        error = *errors_[in[0]];
        return {};
    }

    // GELU moves its operand's error by at most its steepest slope.
    void apply_gelu(const std::vector<std::size_t>& in, const TensorShape& shape, const Rounder& round, Patch& out,
                    Patch& rounding, Patch& error) {
        constexpr double gelu_slope = 1.13;  // above the largest |d gelu / dx|, 1.1289 near x = 1.41
        detail::gelu(*values_[in[0]], shape, round, out, &rounding);
        error = *errors_[in[0]];
        for (double& e : error.data) e *= gelu_slope;
    }

    // An addition adds its operands' errors, broadcast as its operands are.
    std::expected<void, SimError> apply_add(const std::vector<std::size_t>& in, const TensorShape& shape,
                                            const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        const Patch& left = *values_[in[0]];
        const Patch& right = *values_[in[1]];
        auto broadcast = graph::broadcast(shape_of(left).dimensions, shape_of(right).dimensions);
        if (!broadcast || *broadcast != shape) return std::unexpected(invalid("an addition of the wrong shape"));
        detail::add(left, shape_of(left), right, shape_of(right), shape, round, out, &rounding);
        detail::add(*errors_[in[0]], shape_of(left), *errors_[in[1]], shape_of(right), shape, Rounder{}, error, nullptr);
        return {};
    }

    std::expected<void, SimError> apply_gemm(const mid::MidOperator::Gemm& gemm, const mid::MidOperation& operation,
                                             const std::vector<std::size_t>& in, const TensorShape& shape,
                                             const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        const Patch& left = *values_[in[0]];
        const Patch& right = *values_[in[1]];
        const TensorShape left_shape = shape_of(left);
        const TensorShape right_shape = shape_of(right);
        if (!fits_gemm(left_shape, right_shape, shape)) return std::unexpected(invalid("a GEMM of the wrong shape"));
        const std::uint32_t inner = left_shape.dimensions[left_shape.rank() - 1];
        std::uint32_t block = inner;
        if (operation.operator_plan) {
            if (const auto* blocked = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
                if (blocked->inner_block != 0) block = blocked->inner_block;
            }
        }
        const Rounder accumulate{std::nullopt, gemm.accumulate};
        for (std::uint32_t lo = 0; lo < inner || (lo == 0 && inner == 0);) {
            const std::uint32_t hi = inner - lo > block ? lo + block : inner;
            detail::gemm_step(left, left_shape, right, right_shape, shape, lo, hi, lo == 0 ? nullptr : &out, accumulate,
                              round, out, &rounding);
            if (hi == inner) break;
            lo = hi;
        }
        // |a| e_b + e_a (|b| + e_b), summed over the inner axis.
        const Patch& left_error = *errors_[in[0]];
        const Patch& right_error = *errors_[in[1]];
        Patch right_reach = magnitude(right);
        accumulate_into(right_reach, right_error);
        Patch second = whole_zeros(shape);
        const Rounder exact;
        detail::gemm_step(magnitude(left), left_shape, right_error, right_shape, shape, 0, inner, nullptr, exact, exact,
                          error, nullptr);
        detail::gemm_step(left_error, left_shape, right_reach, right_shape, shape, 0, inner, nullptr, exact, exact,
                          second, nullptr);
        accumulate_into(error, second);
        return {};
    }

    static bool fits_gemm(const TensorShape& left, const TensorShape& right, const TensorShape& result) {
        std::map<graph::ValueId, TensorShape> shapes{{graph::ValueId(0), left}, {graph::ValueId(1), right}};
        auto shape = graph::infer_shape(graph::OperationKind::Gemm{}, {graph::ValueId(0), graph::ValueId(1)}, shapes);
        return shape && *shape == result;
    }

    std::expected<void, SimError> apply_attention(const std::vector<std::size_t>& in, const TensorShape& shape,
                                                  const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        const Patch& query = *values_[in[0]];
        const Patch& key = *values_[in[1]];
        const Patch& value = *values_[in[2]];
        const TensorShape qs = shape_of(query);
        const TensorShape ks = shape_of(key);
        const TensorShape vs = shape_of(value);
        std::map<graph::ValueId, TensorShape> shapes{
            {graph::ValueId(0), qs}, {graph::ValueId(1), ks}, {graph::ValueId(2), vs}};
        auto inferred = graph::infer_shape(graph::OperationKind::FlashAttention{},
                                           {graph::ValueId(0), graph::ValueId(1), graph::ValueId(2)}, shapes);
        if (!inferred || *inferred != shape) return std::unexpected(invalid("an attention of the wrong shape"));
        detail::attention(query, qs, key, ks, value, vs, shape, round, out, &rounding);
        attention_error(query, qs, key, ks, value, vs, *errors_[in[0]], *errors_[in[1]], *errors_[in[2]], error);
        return {};
    }

    // A score error of at most d moves the softmax weights by at most e^(2d) - 1 in sum, so the
    // output moves by that times the largest |v| in its column, plus the value's own error.
    static void attention_error(const Patch& query, const TensorShape& qs, const Patch& key, const TensorShape& ks,
                                const Patch& value, const TensorShape& vs, const Patch& query_error,
                                const Patch& key_error, const Patch& value_error, Patch& error) {
        const std::uint32_t depth = qs.dimensions[qs.rank() - 1];
        const std::uint32_t keys = ks.dimensions[ks.rank() - 2];
        const double scale = 1.0 / std::sqrt(static_cast<double>(depth));
        Position q(qs.rank());
        Position k(ks.rank());
        Position v(vs.rank());
        std::size_t offset = 0;
        detail::for_each_position(error.box, [&](const Position& position) {
            const std::size_t rank = position.size();
            detail::broadcast_position(position, qs, q.data());
            detail::broadcast_position(position, ks, k.data());
            detail::broadcast_position(position, vs, v.data());
            q[q.size() - 2] = position[rank - 2];
            double score_error = 0;
            for (std::uint32_t j = 0; j < keys; ++j) {
                k[k.size() - 2] = j;
                double sum = 0;
                for (std::uint32_t c = 0; c < depth; ++c) {
                    q[q.size() - 1] = c;
                    k[k.size() - 1] = c;
                    const double kv = std::abs(key.at(k.data()));
                    const double ke = key_error.at(k.data());
                    sum += std::abs(query.at(q.data())) * ke + query_error.at(q.data()) * (kv + ke);
                }
                score_error = std::max(score_error, sum * scale);
            }
            v[v.size() - 1] = position[rank - 1];
            double largest_value = 0;
            double largest_error = 0;
            for (std::uint32_t j = 0; j < keys; ++j) {
                v[v.size() - 2] = j;
                largest_value = std::max(largest_value, std::abs(value.at(v.data())));
                largest_error = std::max(largest_error, value_error.at(v.data()));
            }
            error.data[offset++] = largest_error + std::expm1(2 * score_error) * largest_value;
        });
    }

    std::expected<void, SimError> loop(const mid::MidOperation& operation, const mid::MidRepeat& repeat) {
        const std::size_t carried = repeat.carried_inputs;
        const std::size_t invariant = repeat.invariant_inputs;
        const mid::MidRegion& body = repeat.body;
        if (operation.inputs.size() != carried + invariant || operation.results.size() != carried ||
            body.arguments.size() != carried + invariant + repeat.iterated_inputs.size() ||
            body.yields.size() != carried) {
            return std::unexpected(invalid("a loop with inconsistent counts"));
        }
        for (const auto& sequence : repeat.iterated_inputs) {
            if (sequence.size() < repeat.count) return std::unexpected(invalid("a loop iterating a short sequence"));
        }
        const auto bind = [&](mid::MidValueId from, mid::MidValueId to) -> std::expected<void, SimError> {
            const mid::MidValue* source = find(from);
            const mid::MidValue* target = find(to);
            if (source == nullptr || target == nullptr || !values_[from.index()] ||
                source->tensor_type.shape != target->tensor_type.shape) {
                return std::unexpected(invalid("a loop binding " + to_string(from) + " that does not fit " +
                                               to_string(to)));
            }
            Patch out = whole_zeros(target->tensor_type.shape);
            Patch rounding = whole_zeros(target->tensor_type.shape);
            detail::convert(*values_[from.index()], target->tensor_type.shape,
                            Rounder{target->tensor_type.format.precision, {}}, out, &rounding);
            Patch error = *errors_[from.index()];
            accumulate_into(error, rounding);
            values_[to.index()] = std::move(out);
            errors_[to.index()] = std::move(error);
            return {};
        };
        for (std::size_t i = 0; i < carried + invariant; ++i) {
            CODEGEN_CHECK(bind(operation.inputs[i], body.arguments[i]));
        }
        for (std::uint32_t iteration = 0; iteration < repeat.count; ++iteration) {
            for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
                if (auto ok = bind(repeat.iterated_inputs[j][iteration], body.arguments[carried + invariant + j]); !ok) {
                    return ok;
                }
            }
            CODEGEN_CHECK(region(body.operations));
            // Every yield is read before any argument is written: a yield may be an argument.
            std::vector<std::pair<Patch, Patch>> yielded;
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId yield = body.yields[i];
                if (find(yield) == nullptr || !values_[yield.index()]) return std::unexpected(invalid("unknown yield"));
                yielded.emplace_back(*values_[yield.index()], *errors_[yield.index()]);
            }
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId argument = body.arguments[i];
                if (shape_of(yielded[i].first) != graph_.values[argument.index()].tensor_type.shape) {
                    return std::unexpected(invalid("a yield of the wrong shape"));
                }
                values_[argument.index()] = std::move(yielded[i].first);
                errors_[argument.index()] = std::move(yielded[i].second);
            }
        }
        for (std::size_t i = 0; i < carried; ++i) {
            CODEGEN_CHECK(bind(body.arguments[i], operation.results[i]));
        }
        return {};
    }

    const mid::MidGraph& graph_;
    std::vector<std::optional<Patch>> values_;
    std::vector<std::optional<Patch>> errors_;
};

}  // namespace

std::expected<PlannedValues, SimError> evaluate_planned(const mid::MidGraph& graph, const TensorMap& inputs) {
    // Each value is held with its error bound: twice its elements.
    std::uint64_t total = 0;
    for (const mid::MidValue& value : graph.values) {
        for (int copy = 0; copy < 2; ++copy) {
            CODEGEN_CHECK(detail::reserve_elements(value.tensor_type.shape, total));
        }
    }
    PlannedEvaluation evaluation(graph);
    CODEGEN_CHECK(evaluation.inputs(inputs));
    CODEGEN_CHECK(evaluation.region(graph.operations));
    for (const mid::MidValueId output : graph.outputs) {
        if (output.index() >= graph.values.size()) return std::unexpected(invalid("unknown output " + to_string(output)));
    }
    return std::move(evaluation).finish();
}


}  // namespace codegen::sim
