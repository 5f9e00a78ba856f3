// The step budget of a run.
#include "vekc/work_budget.hpp"

#include <string>

#include "codegen/sim/work.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/text.hpp"
#include "vekc/memory_guard.hpp"

namespace vekc {

// Falls back to default_max_steps when the invocation sets no step limit; the failure text below
// reports this same value.
std::uint64_t step_budget(const Invocation& invocation) { return invocation.max_steps.value_or(default_max_steps); }

// Memory is checked before steps, so when both would fail only the memory error is returned;
// success is an empty expected.
std::expected<void, io::Failure> check_budgets(const Invocation& invocation, const codegen::graph::ComputeGraph& graph) {
    const auto elements = codegen::sim::evaluation_elements(graph);
    if (!elements) return std::unexpected(io::library_failure(io::Stage::check, elements.error()));
    // Saturating, so an enormous element count becomes the largest uint64 rather than wrapping to
    // a small byte count that would pass the check.
    const std::uint64_t bytes = codegen::support::saturating_mul(*elements, check_bytes_per_element);
    // An explicit max_memory wins; otherwise the machine's available memory is used, and if that
    // is unknown too the memory check is skipped.
    const std::optional<std::uint64_t> memory = invocation.max_memory ? invocation.max_memory : available_memory();
    if (memory && bytes > *memory) {
        return std::unexpected(io::Failure{
            io::Stage::check, "the check would take about " + std::to_string(bytes) + " bytes (" +
                                  std::to_string(*elements) + " elements in the graph's values), more than the memory budget of " +
                                  std::to_string(*memory) + " bytes"});
    }
    const codegen::sim::EvaluationWork work = codegen::sim::evaluation_work(graph);
    // The exact reference, the planned reference and the simulator.
    const std::uint64_t steps = codegen::support::saturating_mul(work.steps, 3);
    const std::uint64_t budget = step_budget(invocation);
    if (steps <= budget) return {};
    std::string text = "the check would take about " + std::to_string(steps) + " steps, more than the budget of " +
                       std::to_string(budget);
    // The loop is named only when it takes at least half the steps: with 1000 steps in all, a loop
    // of 600 is named and one of 400 is not.
    if (work.loop && work.loop_steps >= work.steps / 2) {
        text += ": the loop " + codegen::text::to_string(*work.loop) + " runs " + std::to_string(work.iterations) +
                (work.iterations == 1 ? " time" : " times") + " and takes most of them";
    }
    return std::unexpected(io::Failure{io::Stage::check, text + "; raise the budget with --max-steps"});
}

}  // namespace vekc
