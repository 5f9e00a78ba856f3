// The work of evaluating a graph, from its shapes and its loops' counts.
#include "codegen/sim/work.hpp"

#include <algorithm>

#include "codegen/support/try.hpp"

#include "codegen/support/saturating.hpp"
#include "reference_support.hpp"

namespace codegen::sim {

namespace {

using support::saturating_add;
using support::saturating_mul;

// A step is about one multiplication of a matrix product. An element of any other operation
// (computed through a function or copied through a movement, its position worked out on the way)
// takes about as long as this many; a run's bookkeeping (its operands gathered, its result
// stored) as long as run_steps.
constexpr std::uint64_t element_steps = 32;
constexpr std::uint64_t run_steps = 64;

std::uint64_t elements(const std::map<graph::ValueId, graph::TensorShape>& shapes, graph::ValueId value) {
    const auto found = shapes.find(value);
    return found == shapes.end() ? 0 : found->second.elements();
}

class Counter {
public:
    explicit Counter(EvaluationWork& work) : work_(work) {}

    // The steps of one pass over `operations`, whose values have `shapes`.
    std::uint64_t region(const std::vector<graph::Operation>& operations,
                         const std::map<graph::ValueId, graph::TensorShape>& shapes) {
        std::uint64_t total = 0;
        for (const graph::Operation& operation : operations) {
            if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
                const std::uint64_t body = saturating_add(region(repeat->repeat.body.operations,
                                                                 repeat->repeat.body.value_shapes),
                                                          run_steps);
                const std::uint64_t steps = saturating_mul(body, repeat->repeat.count);
                if (!work_.loop || steps > work_.loop_steps) {
                    work_.loop = operation.id;
                    work_.iterations = repeat->repeat.count;
                    work_.loop_steps = steps;
                }
                total = saturating_add(total, steps);
                continue;
            }
            total = saturating_add(total, operation_steps(operation, shapes));
        }
        return total;
    }

private:
    static std::uint64_t operation_steps(const graph::Operation& operation,
                                         const std::map<graph::ValueId, graph::TensorShape>& shapes) {
        std::uint64_t result = 0;
        for (const graph::ValueId value : operation.results) result = saturating_add(result, elements(shapes, value));
        std::uint64_t read = 0;
        for (const graph::ValueId value : operation.inputs) read = saturating_add(read, elements(shapes, value));
        // Each result element of a matrix product sums over the inner axis; of attention, over
        // every key twice (its weights, then the values).
        const auto inner = [&](std::size_t input, std::size_t from_end) -> std::uint64_t {
            if (input >= operation.inputs.size()) return 1;
            const auto found = shapes.find(operation.inputs[input]);
            if (found == shapes.end() || found->second.rank() < from_end) return 1;
            return std::max<std::uint64_t>(1, found->second.dimensions[found->second.rank() - from_end]);
        };
        std::uint64_t steps = saturating_mul(std::max(result, read), element_steps);
        if (operation.kind.is<graph::OperationKind::Gemm>()) steps = saturating_mul(result, inner(0, 1));
        if (operation.kind.is<graph::OperationKind::FlashAttention>()) {
            steps = saturating_mul(saturating_mul(result, inner(1, 2)), 2);
        }
        return saturating_add(run_steps, steps);
    }

    EvaluationWork& work_;
};

}  // namespace

namespace {

std::expected<void, SimError> count_values(const std::map<graph::ValueId, graph::TensorShape>& shapes,
                                           const std::vector<graph::Operation>& operations, std::uint64_t& total) {
    for (const auto& [value, shape] : shapes) {
        const std::uint64_t elements = shape.elements();
        if (elements > detail::max_tensor_elements) {
            return std::unexpected(SimError(SimError::TooLarge{elements, detail::max_tensor_elements}));
        }
        total = saturating_add(total, elements);
    }
    for (const graph::Operation& operation : operations) {
        if (const auto* repeat = operation.kind.get_if<graph::OperationKind::Repeat>()) {
            CODEGEN_CHECK(count_values(repeat->repeat.body.value_shapes, repeat->repeat.body.operations, total));
        }
    }
    return {};
}

}  // namespace

std::expected<std::uint64_t, SimError> evaluation_elements(const graph::ComputeGraph& graph) {
    std::uint64_t total = 0;
    CODEGEN_CHECK(count_values(graph.value_shapes(), graph.operations(), total));
    return total;
}

EvaluationWork evaluation_work(const graph::ComputeGraph& graph) {
    EvaluationWork work;
    work.steps = Counter(work).region(graph.operations(), graph.value_shapes());
    return work;
}

}  // namespace codegen::sim
