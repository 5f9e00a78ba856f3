// The planned reference: a planned graph evaluated with the plan's precisions, every value with a
// bound on its distance from the exact value.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "codegen/graph/functions.hpp"
#include "codegen/graph/reads.hpp"
#include "codegen/graph/shape_inference.hpp"
#include "codegen/sim/reference.hpp"
#include "codegen/support/try.hpp"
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

void accumulate_into(Patch& target, const Patch& addend, double factor = 1.0) {
    for (std::size_t i = 0; i < target.data.size(); ++i) target.data[i] += factor * addend.data[i];
}

bool all_zero(const Patch& patch) {
    return std::all_of(patch.data.begin(), patch.data.end(), [](double e) { return e == 0; });
}

// How far the elements of a value computed as the plan prescribes can be from the exact result:
// `bound` in the worst case, and the scale of that distance when the roundings behave as random
// errors, which is how they add up in long sums (a sum of n roundings of size r is typically
// sqrt(n) r from its exact value, not n r), in two parts: `spread`, the part independent from
// element to element, and `common`, a part the errors of the elements along a sum may share
// (the same rounding of equal values, roundings that all go one way), which a sum adds up as it
// is. A value known exactly (a parameter kept in its own precision, and every copy of it) holds
// none, which keeps the errors of a model's weights out of memory.
struct Errors {
    std::optional<Patch> bound;
    std::optional<Patch> spread;
    std::optional<Patch> common;

    bool exact() const { return !bound; }

    // The errors of a value that only its own roundings (`rounding`) made inexact: each one may
    // be shared by the elements along a later sum (equal values round alike).
    static Errors rounded(Patch rounding) {
        if (all_zero(rounding)) return {};
        Patch spread = rounding;
        Patch common = rounding;
        return Errors{std::move(rounding), std::move(spread), std::move(common)};
    }

    static Errors zeros(const TensorShape& shape) { return Errors{whole_zeros(shape), whole_zeros(shape), whole_zeros(shape)}; }
};

// A figure of `errors`, or zeros over `box` for an exact value.
Patch figure_or_zeros(const std::optional<Patch>& figure, const Box& box) { return figure ? *figure : Patch::zeros(box); }
Patch bound_or_zeros(const Errors& errors, const Box& box) { return figure_or_zeros(errors.bound, box); }
Patch spread_or_zeros(const Errors& errors, const Box& box) { return figure_or_zeros(errors.spread, box); }
Patch common_or_zeros(const Errors& errors, const Box& box) { return figure_or_zeros(errors.common, box); }

// The scale the tolerance reaches from: both parts of the random error.
Patch scale_of(const Errors& errors, const Box& box) {
    Patch scale = spread_or_zeros(errors, box);
    if (errors.common) accumulate_into(scale, *errors.common);
    return scale;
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
            Patch rounding = whole_zeros(value->tensor_type.shape);
            detail::convert(raw, value->tensor_type.shape, Rounder{value->tensor_type.format.precision, {}}, rounded,
                            &rounding);
            values_[input.value.index()] = std::make_shared<Patch>(std::move(rounded));
            errors_[input.value.index()] = Errors::rounded(std::move(rounding));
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
            Step step{whole_zeros(shape), whole_zeros(shape), {}, std::nullopt, std::nullopt};
            if (operation.kind.is<mid::MidOperationKind::CastPrecision>() ||
                operation.kind.is<mid::MidOperationKind::Rearrange>()) {
                CODEGEN_CHECK(apply_conversion(in, shape, round, step));
            } else {
                const auto* kind = operation.kind.get_if<mid::MidOperationKind::Operator>();
                CODEGEN_CHECK(apply(*kind, operation, in, shape, round, step));
            }
            // A conversion that changed no element holds its operand's values.
            const bool unchanged = step.same_as && all_zero(step.rounding);
            values_[result->id.index()] = unchanged ? values_[*step.same_as] : std::make_shared<Patch>(std::move(step.out));
            errors_[result->id.index()] = std::move(step).errors();
        }
        return {};
    }

    // Every value with its errors (zeros for exact ones).
    PlannedValues finish() && {
        PlannedValues result;
        for (const mid::MidValueId id : graph_.outputs) {
            if (id.index() < values_.size() && values_[id.index()]) result.outputs.push_back(detail::to_host(*values_[id.index()]));
        }
        for (std::size_t i = 0; i < values_.size(); ++i) {
            std::optional<HostTensor> bound;
            std::optional<HostTensor> spread;
            if (values_[i] && errors_[i]) {
                const Box& box = values_[i]->box;
                bound = detail::to_host(errors_[i]->bound ? std::move(*errors_[i]->bound) : Patch::zeros(box));
                spread = detail::to_host(scale_of(*errors_[i], box));
            }
            result.error_bounds.push_back(std::move(bound));
            result.error_spreads.push_back(std::move(spread));
            errors_[i].reset();
            std::optional<HostTensor> value;
            if (values_[i]) {
                // The last holder of shared values takes them.
                value = values_[i].use_count() == 1 ? detail::to_host(std::move(*values_[i])) : detail::to_host(*values_[i]);
                values_[i].reset();
            }
            result.values.push_back(std::move(value));
        }
        return result;
    }

    // Every value and the outputs' errors.
    detail::PlannedForCheck finish_for_check() && {
        detail::PlannedForCheck result;
        result.values = std::move(values_);
        result.error_bounds.resize(result.values.size());
        result.error_spreads.resize(result.values.size());
        for (const mid::MidValueId id : graph_.outputs) {
            const std::size_t i = id.index();
            if (i >= result.values.size() || !result.values[i] || !errors_[i]) continue;
            const Box& box = result.values[i]->box;
            result.error_bounds[i] = detail::to_host(errors_[i]->bound ? *errors_[i]->bound : Patch::zeros(box));
            result.error_spreads[i] = detail::to_host(scale_of(*errors_[i], box));
        }
        return result;
    }

private:
    // What an operation computes: its value, the sizes of its own roundings (and their squares,
    // where a long sum rounds many times), and how far its operands' errors move it.
    struct Step {
        Patch out;
        Patch rounding;
        Errors propagated;
        // For a long sum: the sums of its roundings' squares and of their signed sizes.
        std::optional<std::pair<Patch, Patch>> rounding_sums = std::nullopt;
        // For a conversion: its operand, whose values `out` holds where no rounding changed them.
        std::optional<std::size_t> same_as = std::nullopt;

        // The result's errors: the operands' moved, plus the roundings: every rounding in the
        // bound; one rounding as it is in both parts of the random error; the many of a long sum
        // as the root of the sum of their squares in the spread and as their signed sum (how far
        // they moved the result, exactly; large where they all go one way, as in a sum that has
        // outgrown its addends) in the common part.
        Errors errors() && {
            if (propagated.exact() && all_zero(rounding)) return {};
            Errors result;
            result.bound = propagated.bound ? std::move(*propagated.bound) : Patch::zeros(rounding.box);
            result.spread = propagated.spread ? std::move(*propagated.spread) : Patch::zeros(rounding.box);
            result.common = propagated.common ? std::move(*propagated.common) : Patch::zeros(rounding.box);
            accumulate_into(*result.bound, rounding);
            if (rounding_sums) {
                const auto& [squares, net] = *rounding_sums;
                for (std::size_t i = 0; i < squares.data.size(); ++i) {
                    result.spread->data[i] += std::sqrt(squares.data[i]);
                    result.common->data[i] += std::abs(net.data[i]);
                }
            } else {
                accumulate_into(*result.spread, rounding);
                accumulate_into(*result.common, rounding);
            }
            return result;
        }
    };

    const mid::MidValue* find(mid::MidValueId id) const {
        if (id.index() >= graph_.values.size() || graph_.values[id.index()].id != id) return nullptr;
        return &graph_.values[id.index()];
    }

    // Each operation below computes its value and how far its operands' errors move it (the
    // rounding steps the kernel makes are added by Step::errors).

    std::expected<void, SimError> apply(const mid::MidOperationKind::Operator& kind, const mid::MidOperation& operation,
                                        const std::vector<std::size_t>& in, const TensorShape& shape,
                                        const Rounder& round, Step& step) {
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
            return apply_function(family, in, shape, round, step);
        }
        if (op.is<mid::MidOperator::Gelu>() && in.size() == 1 && shape_of(*values_[in[0]]) == shape) {
            apply_gelu(in, shape, round, step);
            return {};
        }
        if (op.is<mid::MidOperator::Add>() && in.size() == 2) return apply_add(in, shape, round, step);
        if (const auto* gemm = op.get_if<mid::MidOperator::Gemm>(); gemm != nullptr && in.size() == 2) {
            return apply_gemm(*gemm, operation, in, shape, round, step);
        }
        if (op.is<mid::MidOperator::FlashAttention>() && in.size() == 3) return apply_attention(in, shape, round, step);
        return std::unexpected(invalid("operator " + to_string(op) + " does not fit its operands"));
    }

    // A function family computes through its kernel, which also bounds how far its operands'
    // errors move each result: once with the operands' bounds, once with each part of their
    // random errors.
    std::expected<void, SimError> apply_function(const graph::OperationKind& kind, const std::vector<std::size_t>& in,
                                                 const TensorShape& shape, const Rounder& round, Step& step) {
        std::vector<const Patch*> operands;
        std::vector<TensorShape> shapes;
        std::map<graph::ValueId, TensorShape> by_id;
        std::vector<graph::ValueId> ids;
        bool exact = true;
        for (const std::size_t i : in) {
            operands.push_back(&*values_[i]);
            shapes.push_back(shape_of(*values_[i]));
            ids.emplace_back(static_cast<std::uint32_t>(ids.size()));
            by_id.emplace(ids.back(), shapes.back());
            exact = exact && errors_[i]->exact();
        }
        const auto inferred = graph::infer_shape(kind, ids, by_id);
        if (!inferred || *inferred != shape) {
            return std::unexpected(invalid("operator " + to_string(kind) + " does not fit its operands"));
        }
        if (exact) {
            detail::function_kernel(kind, operands, shapes, shape, round, step.out, &step.rounding);
            return {};
        }
        std::vector<Patch> bounds;
        std::vector<Patch> spreads;
        std::vector<Patch> commons;
        for (const std::size_t i : in) {
            bounds.push_back(bound_or_zeros(*errors_[i], values_[i]->box));
            spreads.push_back(spread_or_zeros(*errors_[i], values_[i]->box));
            commons.push_back(common_or_zeros(*errors_[i], values_[i]->box));
        }
        const auto pointers = [](const std::vector<Patch>& patches) {
            std::vector<const Patch*> result;
            for (const Patch& patch : patches) result.push_back(&patch);
            return result;
        };
        const std::vector<const Patch*> bound_operands = pointers(bounds);
        const std::vector<const Patch*> spread_operands = pointers(spreads);
        const std::vector<const Patch*> common_operands = pointers(commons);
        step.propagated = Errors::zeros(shape);
        detail::function_kernel(kind, operands, shapes, shape, round, step.out, &step.rounding, &bound_operands,
                                &*step.propagated.bound);
        Patch again = whole_zeros(shape);
        detail::function_kernel(kind, operands, shapes, shape, round, again, nullptr, &spread_operands,
                                &*step.propagated.spread, detail::ErrorKind::Spread);
        detail::function_kernel(kind, operands, shapes, shape, round, again, nullptr, &common_operands,
                                &*step.propagated.common, detail::ErrorKind::Spread);
        return {};
    }

    // A cast or a rearrangement keeps every element: the operand's errors are carried as they are.
    std::expected<void, SimError> apply_conversion(const std::vector<std::size_t>& in, const TensorShape& shape,
                                                   const Rounder& round, Step& step) {
        if (in.size() != 1 || shape_of(*values_[in[0]]) != shape) {
            return std::unexpected(invalid("a conversion changes the shape"));
        }
        detail::convert(*values_[in[0]], shape, round, step.out, &step.rounding);
        step.propagated = *errors_[in[0]];
        step.same_as = in[0];
        return {};
    }

    // GELU moves its operand's errors by at most its steepest slope.
    void apply_gelu(const std::vector<std::size_t>& in, const TensorShape& shape, const Rounder& round, Step& step) {
        constexpr double gelu_slope = 1.13;  // above the largest |d gelu / dx|, 1.1289 near x = 1.41
        detail::gelu(*values_[in[0]], shape, round, step.out, &step.rounding);
        step.propagated = *errors_[in[0]];
        for (std::optional<Patch>* errors : {&step.propagated.bound, &step.propagated.spread, &step.propagated.common}) {
            if (*errors) {
                for (double& e : (*errors)->data) e *= gelu_slope;
            }
        }
    }

    // An addition adds its operands' errors, broadcast as its operands are. The spreads add as
    // the bounds do: the two operands' errors may have the same cause (x + f(x)).
    std::expected<void, SimError> apply_add(const std::vector<std::size_t>& in, const TensorShape& shape,
                                            const Rounder& round, Step& step) {
        const Patch& left = *values_[in[0]];
        const Patch& right = *values_[in[1]];
        auto broadcast = graph::broadcast(shape_of(left).dimensions, shape_of(right).dimensions);
        if (!broadcast || *broadcast != shape) return std::unexpected(invalid("an addition of the wrong shape"));
        detail::add(left, shape_of(left), right, shape_of(right), shape, round, step.out, &step.rounding);
        const Errors& a = *errors_[in[0]];
        const Errors& b = *errors_[in[1]];
        if (a.exact() && b.exact()) return {};
        step.propagated = Errors::zeros(shape);
        detail::add(bound_or_zeros(a, left.box), shape_of(left), bound_or_zeros(b, right.box), shape_of(right), shape,
                    Rounder{}, *step.propagated.bound, nullptr);
        detail::add(spread_or_zeros(a, left.box), shape_of(left), spread_or_zeros(b, right.box), shape_of(right), shape,
                    Rounder{}, *step.propagated.spread, nullptr);
        detail::add(common_or_zeros(a, left.box), shape_of(left), common_or_zeros(b, right.box), shape_of(right), shape,
                    Rounder{}, *step.propagated.common, nullptr);
        return {};
    }

    std::expected<void, SimError> apply_gemm(const mid::MidOperator::Gemm& gemm, const mid::MidOperation& operation,
                                             const std::vector<std::size_t>& in, const TensorShape& shape,
                                             const Rounder& round, Step& step) {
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
        // Its own roundings: one per product added and one per inner block stored, many in a long
        // sum, so the spread takes the root of their squares.
        step.rounding_sums.emplace(whole_zeros(shape), whole_zeros(shape));
        const detail::RoundingSums sums{&step.rounding_sums->first, &step.rounding_sums->second};
        const Rounder accumulate{std::nullopt, gemm.accumulate};
        for (std::uint32_t lo = 0; lo < inner || (lo == 0 && inner == 0);) {
            const std::uint32_t hi = inner - lo > block ? lo + block : inner;
            detail::gemm_step(left, left_shape, right, right_shape, shape, lo, hi, lo == 0 ? nullptr : &step.out,
                              accumulate, round, step.out, &step.rounding, &sums);
            if (hi == inner) break;
            lo = hi;
        }
        // |a| e_b + e_a (|b| + e_b), summed over the inner axis: in the bound as it is, in the
        // spread as independent errors, in the common part as one error shared along the axis.
        const Errors& a = *errors_[in[0]];
        const Errors& b = *errors_[in[1]];
        if (a.exact() && b.exact()) return {};
        step.propagated = Errors::zeros(shape);
        const auto operand = [](const Patch& values, const Errors& errors) {
            const auto held = [](const std::optional<Patch>& figure) { return figure ? &*figure : nullptr; };
            return detail::GemmOperand{&values, held(errors.bound), held(errors.spread), held(errors.common)};
        };
        detail::gemm_error(operand(left, a), left_shape, operand(right, b), right_shape, shape, *step.propagated.bound,
                           *step.propagated.spread, *step.propagated.common);
        return {};
    }

    static bool fits_gemm(const TensorShape& left, const TensorShape& right, const TensorShape& result) {
        std::map<graph::ValueId, TensorShape> shapes{{graph::ValueId(0), left}, {graph::ValueId(1), right}};
        auto shape = graph::infer_shape(graph::OperationKind::Gemm{}, {graph::ValueId(0), graph::ValueId(1)}, shapes);
        return shape && *shape == result;
    }

    std::expected<void, SimError> apply_attention(const std::vector<std::size_t>& in, const TensorShape& shape,
                                                  const Rounder& round, Step& step) {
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
        detail::attention(query, qs, key, ks, value, vs, shape, round, step.out, &step.rounding);
        const Errors& q = *errors_[in[0]];
        const Errors& k = *errors_[in[1]];
        const Errors& v = *errors_[in[2]];
        if (q.exact() && k.exact() && v.exact()) return {};
        step.propagated = Errors::zeros(shape);
        attention_error(query, qs, key, ks, value, vs, bound_or_zeros(q, query.box), bound_or_zeros(k, key.box),
                        bound_or_zeros(v, value.box), *step.propagated.bound);
        attention_error(query, qs, key, ks, value, vs, spread_or_zeros(q, query.box), spread_or_zeros(k, key.box),
                        spread_or_zeros(v, value.box), *step.propagated.spread);
        attention_error(query, qs, key, ks, value, vs, common_or_zeros(q, query.box), common_or_zeros(k, key.box),
                        common_or_zeros(v, value.box), *step.propagated.common);
        return {};
    }

    // With a score error of at most d_j on key j (from the query's and the key's errors), the
    // weights move as softmax's do (graph::row_error), so the output moves by at most
    // sum_j |dp_j| (|v_j| + e_vj) + p_j e_vj.
    static void attention_error(const Patch& query, const TensorShape& qs, const Patch& key, const TensorShape& ks,
                                const Patch& value, const TensorShape& vs, const Patch& query_error,
                                const Patch& key_error, const Patch& value_error, Patch& error) {
        const std::uint32_t depth = qs.dimensions[qs.rank() - 1];
        const std::uint32_t keys = ks.dimensions[ks.rank() - 2];
        const double scale = 1.0 / std::sqrt(static_cast<double>(depth));
        const graph::RowWiseFunction softmax{graph::RowFunctionKind::Softmax, {0}, false};
        Position q(qs.rank());
        Position k(ks.rank());
        Position v(vs.rank());
        std::vector<double> scores(keys);
        std::vector<double> score_errors(keys);
        std::vector<double> weights;
        std::vector<double> weight_errors;
        Position row_of_weights;  // the batch and row the weights were computed for
        std::size_t offset = 0;
        detail::for_each_position(error.box, [&](const Position& position) {
            const std::size_t rank = position.size();
            if (row_of_weights.empty() || !std::equal(position.begin(), position.end() - 1, row_of_weights.begin())) {
                row_of_weights.assign(position.begin(), position.end() - 1);
                detail::broadcast_position(position, qs, q.data());
                detail::broadcast_position(position, ks, k.data());
                q[q.size() - 2] = position[rank - 2];
                for (std::uint32_t j = 0; j < keys; ++j) {
                    k[k.size() - 2] = j;
                    double score = 0;
                    double moved = 0;
                    for (std::uint32_t c = 0; c < depth; ++c) {
                        q[q.size() - 1] = c;
                        k[k.size() - 1] = c;
                        const double kv = key.at(k.data());
                        const double ke = key_error.at(k.data());
                        score += query.at(q.data()) * kv;
                        moved += std::abs(query.at(q.data())) * ke + query_error.at(q.data()) * (std::abs(kv) + ke);
                    }
                    scores[j] = score * scale;
                    score_errors[j] = moved * scale;
                }
                graph::apply_row(softmax, scores, weights);
                graph::row_error(softmax, scores, score_errors, weight_errors);
            }
            detail::broadcast_position(position, vs, v.data());
            v[v.size() - 1] = position[rank - 1];
            double moved = 0;
            for (std::uint32_t j = 0; j < keys; ++j) {
                v[v.size() - 2] = j;
                const double e = value_error.at(v.data());
                moved += weight_errors[j] * (std::abs(value.at(v.data())) + e) + weights[j] * e;
            }
            error.data[offset++] = moved;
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
            Step step{whole_zeros(target->tensor_type.shape), whole_zeros(target->tensor_type.shape),
                      *errors_[from.index()], std::nullopt, std::nullopt};
            detail::convert(*values_[from.index()], target->tensor_type.shape,
                            Rounder{target->tensor_type.format.precision, {}}, step.out, &step.rounding);
            values_[to.index()] = std::make_shared<Patch>(std::move(step.out));
            errors_[to.index()] = std::move(step).errors();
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
            std::vector<std::pair<std::shared_ptr<Patch>, Errors>> yielded;
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId yield = body.yields[i];
                if (find(yield) == nullptr || !values_[yield.index()]) return std::unexpected(invalid("unknown yield"));
                yielded.emplace_back(values_[yield.index()], *errors_[yield.index()]);
            }
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId argument = body.arguments[i];
                if (shape_of(*yielded[i].first) != graph_.values[argument.index()].tensor_type.shape) {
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
    // Shared: a conversion that changes no element holds its operand's values.
    std::vector<std::shared_ptr<Patch>> values_;
    std::vector<std::optional<Errors>> errors_;
};

std::expected<PlannedEvaluation, SimError> run_planned(const mid::MidGraph& graph, const TensorMap& inputs) {
    // Each value is held with its error bound (the other figures are held only where it is not 0).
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
    return evaluation;
}

}  // namespace

std::expected<PlannedValues, SimError> evaluate_planned(const mid::MidGraph& graph, const TensorMap& inputs) {
    CODEGEN_TRY(evaluation, run_planned(graph, inputs));
    return std::move(evaluation).finish();
}

namespace detail {

std::expected<PlannedForCheck, SimError> evaluate_planned_for_check(const mid::MidGraph& graph, const TensorMap& inputs) {
    CODEGEN_TRY(evaluation, run_planned(graph, inputs));
    return std::move(evaluation).finish_for_check();
}

}  // namespace detail

}  // namespace codegen::sim
