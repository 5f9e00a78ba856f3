// The exact reference: a compute graph evaluated in doubles, without rounding.
#include <map>
#include <string>
#include <utility>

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
using detail::Rounder;
using detail::shape_of;
using detail::whole_zeros;

namespace {

// Checks only the operand count and, for Gemm and FlashAttention, that every operand has at least
// two axes; any kind not listed is rejected.
bool valid_rank(const graph::OperationKind& kind, const std::vector<const Patch*>& in) {
    // A function family's operands are checked by its shape rule.
    if (graph::has_function(kind)) return true;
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

// Values of one scope of a compute graph; a loop body's scope sees its enclosing scopes.
struct Scope {
    // Non-null only for a loop body's scope, where it points to the scope that encloses the loop.
    const Scope* parent = nullptr;
    std::map<graph::ValueId, Patch> values;

    // Searches the innermost scope first, so a body value hides an enclosing value with the same
    // id; returns null when no scope holds the id.
    const Patch* find(graph::ValueId id) const {
        for (const Scope* scope = this; scope != nullptr; scope = scope->parent) {
            const auto found = scope->values.find(id);
            if (found != scope->values.end()) return &found->second;
        }
        return nullptr;
    }
};

// Evaluates a graph's operations in order into scopes, with a default-constructed Rounder for
// every kernel and no rounding or error outputs.
class ExactEvaluation {
public:
    explicit ExactEvaluation(const graph::ComputeGraph& graph) : graph_(graph) {}

    // The operands of each operation are resolved before anything else, and a missing one stops
    // the evaluation. A Repeat goes to loop. Any other operation needs a single result and valid
    // operands, and must not read elements its operands lack. Results are stored with
    // insert_or_assign, so a second definition of an id replaces the first.
    std::expected<void, SimError> region(const std::vector<graph::Operation>& operations, Scope& scope) {
        for (const graph::Operation& operation : operations) {
            std::vector<const Patch*> in;
            for (const graph::ValueId input : operation.inputs) {
                const Patch* value = scope.find(input);
                if (value == nullptr) return std::unexpected(invalid("unknown value " + to_string(input)));
                in.push_back(value);
            }
            if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
                CODEGEN_CHECK(loop(operation, repeat->repeat, in, scope));
                continue;
            }
            if (operation.results.size() != 1 || !valid_rank(operation.kind, in)) {
                return std::unexpected(invalid("operation " + to_string(operation.id) + " has the wrong operands"));
            }
            std::vector<TensorShape> shapes;
            for (const Patch* patch : in) shapes.push_back(shape_of(*patch));
            // Reads of missing elements are checked only when a shape can be inferred; a failed
            // inference is reported later by compute.
            if (const auto result = result_shape(operation.kind, in);
                result && graph::reads_missing_elements(operation.kind, shapes, *result)) {
                return std::unexpected(invalid(detail::missing_elements_reason(operation.id)));
            }
            CODEGEN_TRY(result, compute(operation.kind, in));
            scope.values.insert_or_assign(operation.results[0], std::move(result));
        }
        return {};
    }

private:
    // Gelu and Add work out their own result shapes, Add by broadcasting its operands. Every other
    // kind takes its shape from shape inference. Because region has already checked the operands,
    // the last branch is reached only by FlashAttention.
    std::expected<Patch, SimError> compute(const graph::OperationKind& kind, const std::vector<const Patch*>& in) {
        const Rounder exact;
        if (kind.is<graph::OperationKind::Gelu>()) {
            Patch out = whole_zeros(shape_of(*in[0]));
            detail::gelu(*in[0], shape_of(out), exact, out, nullptr);
            return out;
        }
        if (kind.is<graph::OperationKind::Add>()) {
            auto shape = graph::broadcast(shape_of(*in[0]).dimensions, shape_of(*in[1]).dimensions);
            if (!shape) return std::unexpected(invalid("operands of an addition cannot be broadcast"));
            Patch out = whole_zeros(*shape);
            detail::add(*in[0], shape_of(*in[0]), *in[1], shape_of(*in[1]), *shape, exact, out, nullptr);
            return out;
        }
        CODEGEN_TRY(shape, result_shape(kind, in));
        Patch out = whole_zeros(shape);
        if (graph::has_function(kind)) {
            std::vector<TensorShape> shapes;
            for (const Patch* patch : in) shapes.push_back(shape_of(*patch));
            detail::function_kernel(kind, in, shapes, shape, exact, out, nullptr);
        } else if (kind.is<graph::OperationKind::Gemm>()) {
            const TensorShape left = shape_of(*in[0]);
            // The contraction runs from 0 to the left operand's last dimension in one step; for a
            // left operand of shape [2, 3, 5] that is 0 to 5.
            detail::gemm_step(*in[0], left, *in[1], shape_of(*in[1]), shape, 0, left.dimensions[left.rank() - 1],
                              nullptr, exact, exact, out, nullptr);
        } else {
            detail::attention(*in[0], shape_of(*in[0]), *in[1], shape_of(*in[1]), *in[2], shape_of(*in[2]), shape,
                              exact, out, nullptr);
        }
        return out;
    }

    // The operands are renumbered as value ids 0 to n-1, so inference sees only their shapes: two
    // operands become ids 0 and 1.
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

    std::expected<void, SimError> loop(const graph::Operation& operation, const graph::Repeat& repeat,
                                       const std::vector<const Patch*>& in, Scope& scope) {
        const std::size_t carried = repeat.carried_inputs;
        const std::size_t invariant = repeat.invariant_inputs;
        // Operands are the carried and then the invariant inputs, results match the carried ones,
        // and the body takes carried, invariant and then iterated arguments, in that order.
        if (in.size() != carried + invariant || operation.results.size() != carried ||
            repeat.body.arguments.size() != carried + invariant + repeat.iterated_inputs.size() ||
            repeat.body.yields.size() != carried) {
            return std::unexpected(invalid("loop " + to_string(operation.id) + " has inconsistent counts"));
        }
        std::vector<const std::vector<graph::ValueId>*> sequences;
        for (const graph::ValueSequenceId id : repeat.iterated_inputs) {
            if (id.index() >= graph_.sequences().size() ||
                graph_.sequences()[id.index()].values.size() < repeat.count) {
                return std::unexpected(invalid("loop " + to_string(operation.id) + " iterates a short sequence"));
            }
            sequences.push_back(&graph_.sequences()[id.index()].values);
        }
        std::vector<Patch> state;
        for (std::size_t i = 0; i < carried; ++i) state.push_back(*in[i]);
        for (std::uint32_t iteration = 0; iteration < repeat.count; ++iteration) {
            // Each iteration gets a fresh body scope whose parent is the enclosing scope, so
            // values from the previous iteration do not survive into the next.
            Scope body{&scope, {}};
            for (std::size_t i = 0; i < carried; ++i) body.values.insert_or_assign(repeat.body.arguments[i], state[i]);
            for (std::size_t i = 0; i < invariant; ++i) {
                body.values.insert_or_assign(repeat.body.arguments[carried + i], *in[carried + i]);
            }
            for (std::size_t j = 0; j < sequences.size(); ++j) {
                // Sequence elements are looked up from the enclosing scope, not from the body.
                const Patch* element = scope.find((*sequences[j])[iteration]);
                if (element == nullptr) return std::unexpected(invalid("unknown sequence element"));
                body.values.insert_or_assign(repeat.body.arguments[carried + invariant + j], *element);
            }
            CODEGEN_CHECK(region(repeat.body.operations, body));
            // All yields are read before the next iteration builds its scope; they become the next
            // carried state.
            for (std::size_t i = 0; i < carried; ++i) {
                const Patch* yielded = body.find(repeat.body.yields[i]);
                if (yielded == nullptr) return std::unexpected(invalid("unknown yield"));
                state[i] = *yielded;
            }
        }
        // With a count of 0 the loop's results are copies of its carried inputs.
        for (std::size_t i = 0; i < carried; ++i) scope.values.insert_or_assign(operation.results[i], std::move(state[i]));
        return {};
    }

    const graph::ComputeGraph& graph_;
};

// Adds the element counts of every value shape in each loop body, recursing into nested loops; a
// body's shapes are counted once, not once per iteration.
std::expected<void, SimError> reserve_region(const std::vector<graph::Operation>& operations, std::uint64_t& total) {
    for (const graph::Operation& operation : operations) {
        if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
            for (const auto& [id, shape] : repeat->repeat.body.value_shapes) {
                CODEGEN_CHECK(detail::reserve_elements(shape, total));
            }
            CODEGEN_CHECK(reserve_region(repeat->repeat.body.operations, total));
        }
    }
    return {};
}

// Every value of the graph, loop bodies included, before anything is held.
std::expected<void, SimError> reserve_graph(const graph::ComputeGraph& graph) {
    // One running total is shared by the top-level values and every loop body, so the limit
    // applies to their sum.
    std::uint64_t total = 0;
    for (const auto& [id, shape] : graph.value_shapes()) {
        CODEGEN_CHECK(detail::reserve_elements(shape, total));
    }
    return reserve_region(graph.operations(), total);
}

}  // namespace

// The reservation comes first, so a graph that exceeds it fails before any input is copied. Inputs
// are matched by name and shape, and the outputs are returned in the graph's output order.
std::expected<std::vector<HostTensor>, SimError> evaluate(const graph::ComputeGraph& graph, const TensorMap& inputs) {
    CODEGEN_CHECK(reserve_graph(graph));
    Scope scope;
    for (const graph::GraphInput& input : graph.inputs()) {
        CODEGEN_TRY(patch, detail::input_patch(inputs, input.name, input.shape));
        scope.values.insert_or_assign(input.value, std::move(patch));
    }
    ExactEvaluation evaluation(graph);
    CODEGEN_CHECK(evaluation.region(graph.operations(), scope));
    std::vector<HostTensor> outputs;
    for (const graph::ValueId output : graph.outputs()) {
        const Patch* value = scope.find(output);
        if (value == nullptr) return std::unexpected(invalid("unknown output " + to_string(output)));
        outputs.push_back(detail::to_host(*value));
    }
    return outputs;
}

}  // namespace codegen::sim
