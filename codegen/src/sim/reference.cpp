// Reference evaluation of compute graphs (exact) and of planned graphs (with the plan's precisions).
#include "codegen/sim/reference.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "codegen/graph/shape_inference.hpp"
#include "kernels.hpp"
#include "reference_support.hpp"

namespace codegen::sim {

using detail::Box;
using detail::Patch;
using detail::Position;
using detail::Rounder;

namespace detail {

// Takes the dimensions from the box's upper corner alone, so it gives the tensor's shape for
// patches whose box starts at the origin, as the patches built here with Box::whole do.
TensorShape shape_of(const Patch& patch) {
    TensorShape shape;
    shape.dimensions.assign(patch.box.hi.begin(), patch.box.hi.end());
    return shape;
}

// The patch is a const reference, so the HostTensor gets its own copy of the data vector.
HostTensor to_host(const Patch& patch) { return HostTensor{shape_of(patch), patch.data}; }

// Fails with MissingInput when no tensor has this name. It fails with InputShape when the shape
// differs, or when the shape matches but the data length is not the shape's element count.
// Otherwise it wraps the data in a patch that covers the whole shape.
std::expected<Patch, SimError> input_patch(const TensorMap& inputs, const std::string& name, const TensorShape& shape) {
    const auto found = inputs.find(name);
    if (found == inputs.end()) return std::unexpected(SimError(SimError::MissingInput{name}));
    const HostTensor& tensor = found->second;
    if (tensor.shape != shape || tensor.data.size() != shape.elements()) {
        return std::unexpected(SimError(SimError::InputShape{name, shape, tensor.shape, tensor.data.size()}));
    }
    return Patch{Box::whole(shape), tensor.data};
}

// Checks the single tensor against its own limit before adding it, so an oversized tensor reports
// its own size rather than the running sum. The running total is changed even when the cumulative
// check then fails. For example, with a cumulative limit of 100 and total at 90, a 20-element
// tensor passes the first check but raises total to 110 and fails the second.
std::expected<void, SimError> reserve_elements(const TensorShape& shape, std::uint64_t& total) {
    const std::uint64_t elements = shape.elements();  // saturates rather than wraps
    if (elements > max_tensor_elements) return std::unexpected(SimError(SimError::TooLarge{elements, max_tensor_elements}));
    total += elements;
    if (total > max_total_elements) return std::unexpected(SimError(SimError::TooLarge{total, max_total_elements}));
    return {};
}

}  // namespace detail

namespace {

using detail::shape_of;

// Every structural problem in this file is reported as InvalidGraph with a readable reason.
SimError invalid(std::string reason) { return SimError::InvalidGraph{std::move(reason)}; }

// All result and error buffers start as zeros covering the whole shape, and the kernels fill them.
Patch whole_zeros(const TensorShape& shape) { return Patch::zeros(Box::whole(shape)); }

// Checks the operand count for each kind, and that GEMM and attention operands have at least two
// axes, since those paths index the last two axes. Any other kind, Repeat included, gives false;
// region handles Repeat before it calls this.
bool valid_rank(const graph::OperationKind& kind, const std::vector<const Patch*>& in) {
    if (kind.is<graph::OperationKind::Gelu>()) return in.size() == 1;
    if (kind.is<graph::OperationKind::Add>()) return in.size() == 2;
    if (kind.is<graph::OperationKind::Gemm>()) {
        return in.size() == 2 && in[0]->box.rank() >= 2 && in[1]->box.rank() >= 2;
    }
    if (kind.is<graph::OperationKind::FlashAttention>()) {
        return in.size() == 3 && in[0]->box.rank() >= 2 && in[1]->box.rank() >= 2 && in[2]->box.rank() >= 2;
    }
    return false;
}

// ---- The exact reference ----

// Values of one scope of a compute graph; a loop body's scope sees its enclosing scopes.
struct Scope {
    // Null for the top-level scope; a loop body points at the scope that holds the loop.
    const Scope* parent = nullptr;
    // A body's own entries shadow the parent's, because find checks the innermost scope first.
    std::map<graph::ValueId, Patch> values;

    // Returns a pointer into a std::map node. It stays valid while the scope lives, because
    // inserting other keys does not move existing nodes. Assigning to the same key does overwrite
    // the pointee.
    const Patch* find(graph::ValueId id) const {
        for (const Scope* scope = this; scope != nullptr; scope = scope->parent) {
            const auto found = scope->values.find(id);
            if (found != scope->values.end()) return &found->second;
        }
        return nullptr;
    }
};

// Interprets a compute graph with an exact Rounder and no error tracking. The graph reference is
// kept only so loops can look up the value sequences they iterate.
class ExactEvaluation {
public:
    explicit ExactEvaluation(const graph::ComputeGraph& graph) : graph_(graph) {}

    // Operations run in list order, so each input must already be defined in this scope or an
    // enclosing one. Results go into the current scope with insert_or_assign, so a repeated result
    // id replaces the earlier value.
    std::expected<void, SimError> region(const std::vector<graph::Operation>& operations, Scope& scope) {
        for (const graph::Operation& operation : operations) {
            std::vector<const Patch*> in;
            for (const graph::ValueId input : operation.inputs) {
                const Patch* value = scope.find(input);
                if (value == nullptr) return std::unexpected(invalid("unknown value " + to_string(input)));
                in.push_back(value);
            }
            // Loops are dispatched before the one-result check, because a loop has one result per
            // carried value.
            if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
                if (auto ok = loop(operation, repeat->repeat, in, scope); !ok) return ok;
                continue;
            }
            if (operation.results.size() != 1 || !valid_rank(operation.kind, in)) {
                return std::unexpected(invalid("operation " + to_string(operation.id) + " has the wrong operands"));
            }
            auto result = compute(operation.kind, in);
            if (!result) return std::unexpected(std::move(result.error()));
            // The operand pointers in `in` are no longer used at this point, so assigning into the
            // same map cannot disturb the computation.
            scope.values.insert_or_assign(operation.results[0], std::move(*result));
        }
        return {};
    }

private:
    // Gelu keeps its operand's shape, and Add uses the broadcast of both shapes. The remaining
    // kinds take their shape from graph shape inference. After valid_rank, anything that is
    // neither Gelu, Add nor Gemm is FlashAttention, which the final branch assumes.
    std::expected<Patch, SimError> compute(const graph::OperationKind& kind, const std::vector<const Patch*>& in) {
        const Rounder exact;
        if (kind.is<graph::OperationKind::Gelu>()) {
            Patch out = whole_zeros(shape_of(*in[0]));
            detail::gelu(*in[0], shape_of(out), exact, out, nullptr);
            return out;
        }
        if (kind.is<graph::OperationKind::Add>()) {
            auto shape = graph::broadcast(shape_of(*in[0]).dimensions, shape_of(*in[1]).dimensions);
            // This is checked here as well as by valid_rank, because valid_rank looks only at
            // operand counts for additions.
            if (!shape) return std::unexpected(invalid("operands of an addition cannot be broadcast"));
            Patch out = whole_zeros(*shape);
            detail::add(*in[0], shape_of(*in[0]), *in[1], shape_of(*in[1]), *shape, exact, out, nullptr);
            return out;
        }
        auto shape = result_shape(kind, in);
        if (!shape) return std::unexpected(std::move(shape.error()));
        Patch out = whole_zeros(*shape);
        if (kind.is<graph::OperationKind::Gemm>()) {
            const TensorShape left = shape_of(*in[0]);
            // The whole inner axis [0, last dimension of the left operand) is summed in one step.
            // There is no earlier accumulator, and both the accumulation and the stored result use
            // the exact rounder.
            detail::gemm_step(*in[0], left, *in[1], shape_of(*in[1]), *shape, 0, left.dimensions[left.rank() - 1],
                              nullptr, exact, exact, out, nullptr);
        } else {
            detail::attention(*in[0], shape_of(*in[0]), *in[1], shape_of(*in[1]), *in[2], shape_of(*in[2]), *shape,
                              exact, out, nullptr);
        }
        return out;
    }

    // Shape inference is keyed by ValueId, so operands get temporary ids 0..n-1 in a private map.
    // This lets the graph's own inference rules run on bare patches.
    static std::expected<TensorShape, SimError> result_shape(const graph::OperationKind& kind,
                                                             const std::vector<const Patch*>& in) {
        std::map<graph::ValueId, TensorShape> shapes;
        std::vector<graph::ValueId> ids;
        for (std::size_t i = 0; i < in.size(); ++i) {
            shapes.emplace(graph::ValueId(static_cast<std::uint32_t>(i)), shape_of(*in[i]));
            ids.emplace_back(static_cast<std::uint32_t>(i));
        }
        auto shape = graph::infer_shape(kind, ids, shapes);
        if (!shape) return std::unexpected(invalid("operation shapes do not fit: " + to_string(shape.error())));
        return std::move(*shape);
    }

    // Inputs are the carried values followed by the invariant ones. Body arguments are carried,
    // then invariant, then one per iterated sequence, and there is one yield per carried value.
    // For example, 2 carried, 1 invariant and 1 iterated sequence need 3 inputs, 2 results, 4
    // arguments and 2 yields.
    std::expected<void, SimError> loop(const graph::Operation& operation, const graph::Repeat& repeat,
                                       const std::vector<const Patch*>& in, Scope& scope) {
        const std::size_t carried = repeat.carried_inputs;
        const std::size_t invariant = repeat.invariant_inputs;
        if (in.size() != carried + invariant || operation.results.size() != carried ||
            repeat.body.arguments.size() != carried + invariant + repeat.iterated_inputs.size() ||
            repeat.body.yields.size() != carried) {
            return std::unexpected(invalid("loop " + to_string(operation.id) + " has inconsistent counts"));
        }
        std::vector<const std::vector<graph::ValueId>*> sequences;
        // Each iterated sequence id must index the graph's sequence table and hold at least
        // `count` elements; any elements past `count` are ignored.
        for (const graph::ValueSequenceId id : repeat.iterated_inputs) {
            if (id.index() >= graph_.sequences().size() ||
                graph_.sequences()[id.index()].values.size() < repeat.count) {
                return std::unexpected(invalid("loop " + to_string(operation.id) + " iterates a short sequence"));
            }
            sequences.push_back(&graph_.sequences()[id.index()].values);
        }
        std::vector<Patch> state;
        // The carried values are copied, because state is replaced after every iteration while the
        // operands stay in the outer scope.
        for (std::size_t i = 0; i < carried; ++i) state.push_back(*in[i]);
        for (std::uint32_t iteration = 0; iteration < repeat.count; ++iteration) {
            // A fresh body scope each iteration keeps values from one iteration out of the next.
            // Its parent link lets the body read outer values.
            Scope body{&scope, {}};
            for (std::size_t i = 0; i < carried; ++i) body.values.insert_or_assign(repeat.body.arguments[i], state[i]);
            for (std::size_t i = 0; i < invariant; ++i) {
                body.values.insert_or_assign(repeat.body.arguments[carried + i], *in[carried + i]);
            }
            for (std::size_t j = 0; j < sequences.size(); ++j) {
                // Sequence elements are resolved in the loop's own scope and its parents, not in
                // the body, so they must be defined outside the loop.
                const Patch* element = scope.find((*sequences[j])[iteration]);
                if (element == nullptr) return std::unexpected(invalid("unknown sequence element"));
                body.values.insert_or_assign(repeat.body.arguments[carried + invariant + j], *element);
            }
            // Recursion through region lets bodies contain further loops, each with its own nested
            // scope.
            if (auto ok = region(repeat.body.operations, body); !ok) return ok;
            for (std::size_t i = 0; i < carried; ++i) {
                // Lookup goes through the body scope and its parents, so a yield may name a body
                // argument or an outer value. It is copied into state before the body scope is
                // destroyed.
                const Patch* yielded = body.find(repeat.body.yields[i]);
                if (yielded == nullptr) return std::unexpected(invalid("unknown yield"));
                state[i] = *yielded;
            }
        }
        // With a count of zero, the results are the carried inputs unchanged.
        for (std::size_t i = 0; i < carried; ++i) scope.values.insert_or_assign(operation.results[i], std::move(state[i]));
        return {};
    }

    // Held by reference, so the graph must outlive the evaluation.
    const graph::ComputeGraph& graph_;
};

// ---- The planned reference ----

constexpr double gelu_slope = 1.13;  // above the largest |d gelu / dx|, 1.1289 near x = 1.41

// An elementwise absolute copy, used for the |a| and |b| factors of the GEMM error bound.
Patch magnitude(const Patch& patch) {
    Patch out = patch;
    for (double& value : out.data) value = std::abs(value);
    return out;
}

// Walks the target's elements, so the addend needs at least as many. Every call in this file uses
// the default factor of 1.
void accumulate_into(Patch& target, const Patch& addend, double factor = 1.0) {
    for (std::size_t i = 0; i < target.data.size(); ++i) target.data[i] += factor * addend.data[i];
}

// Evaluates a planned graph with each value rounded to its planned precision. Alongside each value
// it keeps an elementwise bound on the distance from the exact result. values_ and errors_ are
// indexed by value index, and an empty optional means the value is not computed yet. Call inputs
// first, then region, then finish.
class PlannedEvaluation {
public:
    // One empty slot per graph value in each table, including the values of loop bodies.
    explicit PlannedEvaluation(const mid::MidGraph& graph)
        : graph_(graph), values_(graph.values.size()), errors_(graph.values.size()) {}

    // Each input is rounded to its value's precision, and the rounding difference written by
    // convert becomes its initial error bound.
    std::expected<void, SimError> inputs(const TensorMap& tensors) {
        for (const mid::MidInput& input : graph_.inputs) {
            const mid::MidValue* value = find(input.value);
            if (value == nullptr) return std::unexpected(invalid("unknown input value " + to_string(input.value)));
            // The provided tensor is checked against the shape planned for that value.
            auto raw = detail::input_patch(tensors, input.name, value->tensor_type.shape);
            if (!raw) return std::unexpected(std::move(raw.error()));
            Patch rounded = whole_zeros(value->tensor_type.shape);
            Patch error = whole_zeros(value->tensor_type.shape);
            detail::convert(*raw, value->tensor_type.shape, Rounder{value->tensor_type.format.precision, {}}, rounded,
                            &error);
            values_[input.value.index()] = std::move(rounded);
            errors_[input.value.index()] = std::move(error);
        }
        return {};
    }

    // Operations run in list order, and each must find its inputs already computed. A result is
    // written at its value index, so re-running a loop body overwrites the previous iteration's
    // values.
    std::expected<void, SimError> region(const std::vector<mid::MidOperation>& operations) {
        for (const mid::MidOperation& operation : operations) {
            if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
                if (auto ok = loop(operation, repeat->repeat); !ok) return ok;
                continue;
            }
            // Loops are handled before this, since they have one result per carried value.
            if (operation.results.size() != 1) return std::unexpected(invalid("an operation without one result"));
            const mid::MidValue* result = find(operation.results[0]);
            if (result == nullptr) return std::unexpected(invalid("unknown result " + to_string(operation.results[0])));
            std::vector<std::size_t> in;
            for (const mid::MidValueId input : operation.inputs) {
                // find rejects ids that do not match the table. An empty slot means the value was
                // not produced by any earlier operation or binding.
                if (find(input) == nullptr || !values_[input.index()]) {
                    return std::unexpected(invalid("value " + to_string(input) + " is used before it is computed"));
                }
                in.push_back(input.index());
            }
            const TensorShape& shape = result->tensor_type.shape;
            // The Rounder rounds to the result's precision, and its second member stays empty
            // because a plain store has no accumulation format.
            const Rounder round{result->tensor_type.format.precision, {}};
            Patch out = whole_zeros(shape);
            Patch rounding = whole_zeros(shape);
            Patch error = whole_zeros(shape);
            // Casts and rearrangements must keep the shape. They round elementwise into the new
            // format, and the propagated error is the input's bound unchanged.
            if (operation.kind.is<mid::MidOperationKind::CastPrecision>() ||
                operation.kind.is<mid::MidOperationKind::Rearrange>()) {
                if (in.size() != 1 || shape_of(*values_[in[0]]) != shape) {
                    return std::unexpected(invalid("a conversion changes the shape"));
                }
                detail::convert(*values_[in[0]], shape, round, out, &rounding);
                error = *errors_[in[0]];
            } else {
                const auto* kind = operation.kind.get_if<mid::MidOperationKind::Operator>();
                if (auto ok = apply(*kind, operation, in, shape, round, out, rounding, error); !ok) return ok;
            }
            // The final bound is the propagated error plus this operation's own rounding, by the
            // triangle inequality. For example, an input error of 0.01 and a rounding of 0.002
            // give 0.012.
            accumulate_into(error, rounding);
            values_[result->id.index()] = std::move(out);
            errors_[result->id.index()] = std::move(error);
        }
        return {};
    }

    // Rvalue-qualified, so the evaluation is consumed. Outputs that were never computed are
    // skipped, so `outputs` can be shorter than the graph's output list. values and error_bounds
    // hold one entry per graph value, with nullopt where nothing was computed.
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
    // Returns null unless the index is in range and the value stored there carries this same id,
    // so the table must be ordered by id.
    const mid::MidValue* find(mid::MidValueId id) const {
        if (id.index() >= graph_.values.size() || graph_.values[id.index()].id != id) return nullptr;
        return &graph_.values[id.index()];
    }

    // Dispatches on the operator and its operand count. A Gelu whose shape changes, or any
    // unmatched combination, falls through to the final error.
    std::expected<void, SimError> apply(const mid::MidOperationKind::Operator& kind, const mid::MidOperation& operation,
                                        const std::vector<std::size_t>& in, const TensorShape& shape,
                                        const Rounder& round, Patch& out, Patch& rounding, Patch& error) {
        std::vector<const Patch*> operands;
        for (const std::size_t index : in) operands.push_back(&*values_[index]);
        const auto operand_shape = [&](std::size_t i) { return shape_of(*operands[i]); };
        const mid::MidOperator& op = kind.operator_;
        if (op.is<mid::MidOperator::Gelu>() && in.size() == 1 && operand_shape(0) == shape) {
            // The output error bound is the input bound times gelu_slope, because gelu moves by at
            // most that factor times the change in its input. For example, an input error of 0.1
            // becomes 0.113 before the rounding is added.
            detail::gelu(*operands[0], shape, round, out, &rounding);
            error = *errors_[in[0]];
            for (double& e : error.data) e *= gelu_slope;
            return {};
        }
        if (op.is<mid::MidOperator::Add>() && in.size() == 2) {
            auto broadcast = graph::broadcast(operand_shape(0).dimensions, operand_shape(1).dimensions);
            if (!broadcast || *broadcast != shape) return std::unexpected(invalid("an addition of the wrong shape"));
            detail::add(*operands[0], operand_shape(0), *operands[1], operand_shape(1), shape, round, out, &rounding);
            // The bound of a sum is the sum of the bounds, broadcast the same way as the values.
            // An empty Rounder leaves the bound itself unrounded.
            detail::add(*errors_[in[0]], operand_shape(0), *errors_[in[1]], operand_shape(1), shape, Rounder{}, error,
                        nullptr);
            return {};
        }
        if (const auto* gemm = op.get_if<mid::MidOperator::Gemm>(); gemm != nullptr && in.size() == 2) {
            return apply_gemm(*gemm, operation, in, shape, round, out, rounding, error);
        }
        if (op.is<mid::MidOperator::FlashAttention>() && in.size() == 3) {
            return apply_attention(in, shape, round, out, rounding, error);
        }
        return std::unexpected(invalid("operator " + to_string(op) + " does not fit its operands"));
    }

    // The values are summed in blocks along the inner axis, in the accumulate format, so the
    // result follows the plan's blocked order. The block is the whole inner axis unless the plan
    // dispatches a blocked GEMM with a nonzero inner_block.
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
        // No storage precision, only the operator's accumulation format, for the partial sums
        // between blocks.
        const Rounder accumulate{std::nullopt, gemm.accumulate};
        // The condition also runs one step when the inner axis is empty, so out is still written.
        // For example, an inner axis of 10 with block 4 gives the ranges [0,4), [4,8) and [8,10).
        // The first step starts from nothing and later ones continue from out. Since lo < inner,
        // inner - lo cannot wrap and lo + block never passes inner.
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
        // The bound comes from ã b̃ - a b = a (b̃ - b) + (ã - a) b̃, with |b̃| at most |b| + e_b.
        Patch right_reach = magnitude(right);
        accumulate_into(right_reach, right_error);
        // A separate buffer is needed because the first gemm_step writes its term directly into
        // error, which region passed in as zeros.
        Patch second = whole_zeros(shape);
        const Rounder exact;
        // Both error terms are summed exactly over the full inner axis in one step, so the bound
        // gets no rounding of its own.
        detail::gemm_step(magnitude(left), left_shape, right_error, right_shape, shape, 0, inner, nullptr, exact, exact,
                          error, nullptr);
        detail::gemm_step(left_error, left_shape, right_reach, right_shape, shape, 0, inner, nullptr, exact, exact,
                          second, nullptr);
        accumulate_into(error, second);
        return {};
    }

    // Reuses graph shape inference with temporary ids 0 and 1 to check that the operand and result
    // shapes agree.
    static bool fits_gemm(const TensorShape& left, const TensorShape& right, const TensorShape& result) {
        std::map<graph::ValueId, TensorShape> shapes{{graph::ValueId(0), left}, {graph::ValueId(1), right}};
        auto shape = graph::infer_shape(graph::OperationKind::Gemm{}, {graph::ValueId(0), graph::ValueId(1)}, shapes);
        return shape && *shape == result;
    }

    // The shape is checked through the same inference as the exact path. The value is computed at
    // the planned precision, and its error bound is derived separately by attention_error.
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
        // The depth is the query's last axis and the key count is the key's second-to-last axis.
        // Score errors are scaled by 1/sqrt(depth); for example, a depth of 64 gives 0.125.
        const std::uint32_t depth = qs.dimensions[qs.rank() - 1];
        const std::uint32_t keys = ks.dimensions[ks.rank() - 2];
        const double scale = 1.0 / std::sqrt(static_cast<double>(depth));
        // The index buffers are reused across positions and keys to avoid allocating in the inner
        // loops.
        Position q(qs.rank());
        Position k(ks.rank());
        Position v(vs.rank());
        // This relies on for_each_position visiting positions in the same order that error.data
        // stores them.
        std::size_t offset = 0;
        detail::for_each_position(error.box, [&](const Position& position) {
            const std::size_t rank = position.size();
            // Leading axes are mapped from the output position to each operand by broadcasting.
            // The last two axes are then set by hand: the query row is the output row, the key row
            // is j and the shared column is c.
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
                    // This is the same product rule as the GEMM bound, applied to one query row
                    // against one key row.
                    sum += std::abs(query.at(q.data())) * ke + query_error.at(q.data()) * (kv + ke);
                }
                // Taking the maximum over keys gives one d that bounds every score's error for
                // this output row.
                score_error = std::max(score_error, sum * scale);
            }
            // The value column is the output column, and the loop below scans every key row of
            // that column.
            v[v.size() - 1] = position[rank - 1];
            double largest_value = 0;
            double largest_error = 0;
            for (std::uint32_t j = 0; j < keys; ++j) {
                v[v.size() - 2] = j;
                largest_value = std::max(largest_value, std::abs(value.at(v.data())));
                largest_error = std::max(largest_error, value_error.at(v.data()));
            }
            // expm1 keeps precision for small arguments. For example, a score error of 0.01, a
            // largest |v| of 2 and a largest value error of 0.001 give expm1(0.02) ≈ 0.0202, times
            // 2 is 0.0404, plus 0.001 is 0.0414. With no keys, the bound is zero.
            error.data[offset++] = largest_error + std::expm1(2 * score_error) * largest_value;
        });
    }

    // Body values live in the same tables as all other values, so each iteration reuses the same
    // slots and arguments are rebound by writing into them. The count checks match the exact loop;
    // here each iterated input is a list of value ids.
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
        // Rounds the source into the target's precision and adds that rounding to the source's
        // bound. The source must already be computed and its shape must equal the target's. The
        // target slot is overwritten.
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
        // Carried and invariant arguments are bound once, before the first iteration; after that,
        // only carried ones are replaced, from the yields.
        for (std::size_t i = 0; i < carried + invariant; ++i) {
            if (auto ok = bind(operation.inputs[i], body.arguments[i]); !ok) return ok;
        }
        for (std::uint32_t iteration = 0; iteration < repeat.count; ++iteration) {
            for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
                // Each iteration binds the element at that position of every iterated list.
                if (auto ok = bind(repeat.iterated_inputs[j][iteration], body.arguments[carried + invariant + j]); !ok) {
                    return ok;
                }
            }
            if (auto ok = region(body.operations); !ok) return ok;
            // Every yield is read before any argument is written: a yield may be an argument.
            std::vector<std::pair<Patch, Patch>> yielded;
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId yield = body.yields[i];
                if (find(yield) == nullptr || !values_[yield.index()]) return std::unexpected(invalid("unknown yield"));
                yielded.emplace_back(*values_[yield.index()], *errors_[yield.index()]);
            }
            // The yields are moved in as they are, without rounding to the argument's precision;
            // only the shape is compared.
            for (std::size_t i = 0; i < carried; ++i) {
                const mid::MidValueId argument = body.arguments[i];
                if (shape_of(yielded[i].first) != graph_.values[argument.index()].tensor_type.shape) {
                    return std::unexpected(invalid("a yield of the wrong shape"));
                }
                values_[argument.index()] = std::move(yielded[i].first);
                errors_[argument.index()] = std::move(yielded[i].second);
            }
        }
        // Results are bound from the last arguments and rounded to the result precision. With a
        // count of zero, they are the inputs rounded to the argument precision and then to the
        // result precision.
        for (std::size_t i = 0; i < carried; ++i) {
            if (auto ok = bind(body.arguments[i], operation.results[i]); !ok) return ok;
        }
        return {};
    }

    const mid::MidGraph& graph_;
    // Empty until an input, operation or loop binding writes the value.
    std::vector<std::optional<Patch>> values_;
    // Kept in step with values_: each slot is filled together with the matching value slot.
    std::vector<std::optional<Patch>> errors_;
};

}  // namespace

namespace {

// Only loops add anything here: the shapes of each body's values and, recursively, those of nested
// bodies. Other operations' values are already among the shapes the caller counted.
std::expected<void, SimError> reserve_region(const std::vector<graph::Operation>& operations, std::uint64_t& total) {
    for (const graph::Operation& operation : operations) {
        if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
            for (const auto& [id, shape] : repeat->repeat.body.value_shapes) {
                if (auto ok = detail::reserve_elements(shape, total); !ok) return ok;
            }
            if (auto ok = reserve_region(repeat->repeat.body.operations, total); !ok) return ok;
        }
    }
    return {};
}

// Every value of the graph, loop bodies included, before anything is held.
std::expected<void, SimError> reserve_graph(const graph::ComputeGraph& graph) {
    // One running total covers the graph and all nested bodies, so the cumulative limit applies to
    // all of them together. A body's values are counted once, not once per iteration.
    std::uint64_t total = 0;
    for (const auto& [id, shape] : graph.value_shapes()) {
        if (auto ok = detail::reserve_elements(shape, total); !ok) return ok;
    }
    return reserve_region(graph.operations(), total);
}

}  // namespace

// The size check runs before any input is copied. Inputs are then bound into the top scope, the
// operations are evaluated exactly, and the outputs are copied out in the graph's order.
std::expected<std::vector<HostTensor>, SimError> evaluate(const graph::ComputeGraph& graph, const TensorMap& inputs) {
    if (auto ok = reserve_graph(graph); !ok) return std::unexpected(std::move(ok.error()));
    Scope scope;
    for (const graph::GraphInput& input : graph.inputs()) {
        // Each input must match the shape the graph declares for it.
        auto patch = detail::input_patch(inputs, input.name, input.shape);
        if (!patch) return std::unexpected(std::move(patch.error()));
        scope.values.insert_or_assign(input.value, std::move(*patch));
    }
    ExactEvaluation evaluation(graph);
    if (auto ok = evaluation.region(graph.operations(), scope); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<HostTensor> outputs;
    for (const graph::ValueId output : graph.outputs()) {
        const Patch* value = scope.find(output);
        // An output id that no operation or input defined is reported rather than skipped.
        if (value == nullptr) return std::unexpected(invalid("unknown output " + to_string(output)));
        outputs.push_back(detail::to_host(*value));
    }
    return outputs;
}

std::expected<PlannedValues, SimError> evaluate_planned(const mid::MidGraph& graph, const TensorMap& inputs) {
    // Each value is held with its error bound: twice its elements.
    std::uint64_t total = 0;
    // Only graph.values is counted, because loop bodies here write into the same value table, so
    // their values are already in it.
    for (const mid::MidValue& value : graph.values) {
        for (int copy = 0; copy < 2; ++copy) {
            if (auto ok = detail::reserve_elements(value.tensor_type.shape, total); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
    }
    PlannedEvaluation evaluation(graph);
    if (auto ok = evaluation.inputs(inputs); !ok) return std::unexpected(std::move(ok.error()));
    // inputs must come first, because region fails on any value used before it is computed.
    if (auto ok = evaluation.region(graph.operations); !ok) return std::unexpected(std::move(ok.error()));
    for (const mid::MidValueId output : graph.outputs) {
        // Only the index range is checked; finish skips outputs that are in range but were never
        // computed.
        if (output.index() >= graph.values.size()) return std::unexpected(invalid("unknown output " + to_string(output)));
    }
    return std::move(evaluation).finish();
}

}  // namespace codegen::sim
