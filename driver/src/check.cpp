// vekc check: plan, lower and simulate a graph file, and compare the numbers.
#include <sstream>

#include "codegen/io/model_file.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/tensor_file.hpp"
#include "codegen/sim/check.hpp"
#include "vekc/check.hpp"
#include "vekc/machine_check.hpp"
#ifdef CODEGEN_IO_MODEL_FILES
#include "vekc/model_check.hpp"
#endif
#include "vekc/pipeline.hpp"
#include "vekc/work_budget.hpp"

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;

// Collects each graph input's name and shape. Without --inputs the values are drawn at random from
// --seed, or from 0 when no seed is given. Otherwise they are read from the named tensor file and
// held to those names and shapes.
std::expected<codegen::sim::TensorMap, Failure> check_inputs(const Invocation& invocation,
                                                             const codegen::graph::ComputeGraph& graph) {
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> inputs;
    for (const codegen::graph::GraphInput& input : graph.inputs()) inputs.emplace_back(input.name, input.shape);
    if (!invocation.inputs) return codegen::sim::random_inputs(inputs, invocation.seed.value_or(0));
    // The parser refuses '-' for --inputs because standard input holds the graph, so read_source
    // is given an empty stream here rather than std::cin.
    std::istringstream no_input;
    auto text = io::read_source(*invocation.inputs, no_input);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = io::parse_source(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    // A failure in the inputs file's content carries that file's name first, at the input stage,
    // so it reads apart from a failure of the graph file itself.
    const auto inputs_failure = [&](const io::InputError& error) {
        return Failure{Stage::input, *invocation.inputs + ": " + error.text};
    };
    auto tensors = io::read_tensor_file(*document);
    if (!tensors) return std::unexpected(inputs_failure(tensors.error()));
    if (auto matched = io::match_inputs(*tensors, inputs); !matched) return std::unexpected(inputs_failure(matched.error()));
    return std::move(*tensors);
}

std::expected<CommandOutput, Problem> check_command(const Invocation& invocation, std::string_view source) {
#ifdef CODEGEN_IO_MODEL_FILES
    if (io::is_model_file(invocation.file)) return check_model_command(invocation, source);
#endif
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    // Budgets are judged before lowering and before any input is made, so a check too large to
    // wait for or to hold is refused before anything is computed or allocated.
    if (auto within = check_budgets(invocation, planned->built.graph); !within) {
        return std::unexpected(std::move(within.error()));
    }
    auto program = lower_planned_graph(*planned, invocation.max_memory, invocation.exchange);
    if (!program) return std::unexpected(std::move(program.error()));
    auto inputs = check_inputs(invocation, planned->built.graph);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto report = codegen::sim::check(planned->built.graph, planned->planned, *program, *inputs);
    if (!report) return std::unexpected(library_failure(Stage::check, report.error()));
    // A check that ran but whose numbers fell outside their tolerance is also a failure; it
    // carries the whole report rather than a text.
    if (!report->passed) return std::unexpected(CheckFailure{std::move(*report)});
    return check_output(invocation, *program, *inputs, std::move(*report));
}

}  // namespace vekc
