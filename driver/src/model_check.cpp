// vekc check on model files: parameters take the model's own values, and an ONNX test data set
// gives the host inputs and the outputs the model is expected to compute.
#include "vekc/model_check.hpp"

#include <filesystem>
#include <utility>

#include "codegen/io/model_file.hpp"
#include "codegen/io/test_data.hpp"
#include "codegen/sim/check.hpp"
#include "vekc/check.hpp"
#include "vekc/machine_check.hpp"
#include "vekc/pipeline.hpp"
#include "vekc/work_budget.hpp"

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;

namespace sim = codegen::sim;

namespace {

sim::HostTensor host_tensor(const codegen::onnx::TensorData& data) {
    return sim::HostTensor{codegen::graph::TensorShape(data.shape), data.values};
}

// The tensor's values move: a model's weights are held once.
sim::HostTensor host_tensor(codegen::onnx::TensorData&& data) {
    return sim::HostTensor{codegen::graph::TensorShape(data.shape), std::move(data.values)};
}

}  // namespace

std::expected<std::vector<sim::HostTensor>, std::string> expected_outputs(
    const codegen::graph::ComputeGraph& graph, const std::vector<codegen::onnx::TensorData>& expected,
    const std::vector<std::string>& names) {
    if (expected.size() != graph.outputs().size()) {
        return std::unexpected("the test data has " + std::to_string(expected.size()) + " outputs; the model has " +
                               std::to_string(graph.outputs().size()));
    }
    std::vector<sim::HostTensor> tensors;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string output = "output " + std::to_string(i) + " (\"" + (i < names.size() ? names[i] : "") + "\")";
        const auto dimensions = graph.value_shape(graph.outputs()[i]).value_or(codegen::graph::TensorShape{}).dimensions;
        const std::vector<std::uint32_t> shape(dimensions.begin(), dimensions.end());
        if (expected[i].shape != shape) {
            return std::unexpected(output + " has shape " + io::shape_text(shape) + ", the expected one " +
                                   io::shape_text(expected[i].shape));
        }
        tensors.push_back(host_tensor(expected[i]));
    }
    return tensors;
}

std::expected<CommandOutput, Problem> check_model_command(const Invocation& command, std::string_view source) {
    // A test data set gives the host inputs and the expected outputs; the import folds the inputs
    // an operator needs as constants (Clip's bounds, a reduction's axes) from it. Otherwise the
    // inputs are random or from a tensor file, and parameters keep the model's values unless that
    // file gives them.
    std::error_code not_a_directory;
    std::optional<io::TestData> data;
    Invocation invocation = command;
    if (command.inputs && std::filesystem::is_directory(*command.inputs, not_a_directory)) {
        auto read = io::read_test_data(*command.inputs);
        if (!read) {
            // A model that cannot be imported is the failure to report first.
            auto model = io::import_model_file(source, command.model);
            if (!model) return std::unexpected(std::move(model.error()));
            return std::unexpected(std::move(read.error()));
        }
        auto values = io::given_values(source, *read);
        if (!values) return std::unexpected(std::move(values.error()));
        invocation.model.values = std::move(*values);
        data = std::move(*read);
    } else if (command.absolute_tolerance || command.relative_tolerance) {
        return std::unexpected(UsageMistake{std::string(command.absolute_tolerance ? "option --atol" : "option --rtol") +
                                            " holds expected outputs, which only an ONNX test data set has: --inputs \"" +
                                            command.inputs.value_or("") + "\" is no directory"});
    }

    auto model = io::import_model_file(source, invocation.model);
    if (!model) return std::unexpected(std::move(model.error()));
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (auto within = check_budgets(invocation, planned->built.graph); !within) {
        return std::unexpected(std::move(within.error()));
    }
    auto program = lower_planned_graph(*planned, invocation.max_memory, invocation.exchange);
    if (!program) return std::unexpected(std::move(program.error()));

    sim::TensorMap inputs;
    if (data) {
        auto values = io::input_values(*model, *data);
        if (!values) return std::unexpected(std::move(values.error()));
        for (const auto& input : model->inputs) inputs.emplace(input.name, host_tensor(std::move(values->at(input.value))));
    } else {
        auto given = check_inputs(invocation, planned->built.graph);
        if (!given) return std::unexpected(std::move(given.error()));
        inputs = std::move(*given);
        if (!invocation.inputs) {
            for (auto& input : model->inputs) {
                if (input.data) inputs.insert_or_assign(input.name, host_tensor(std::move(*input.data)));
            }
        }
    }

    std::expected<sim::CheckReport, sim::SimError> report;
    if (data) {
        // The expected outputs are another implementation's: held to ONNX's own tolerance, or
        // the one --atol and --rtol give, beside the plan's bound.
        auto expected = expected_outputs(planned->built.graph, data->outputs, model->outputs);
        if (!expected) return std::unexpected(Failure{Stage::check, std::move(expected.error())});
        const sim::CloseRule rule{invocation.absolute_tolerance.value_or(sim::CloseRule{}.absolute),
                                  invocation.relative_tolerance.value_or(sim::CloseRule{}.relative)};
        report = sim::check(planned->built.graph, planned->planned, *program, inputs, *expected, rule);
    } else {
        report = sim::check(planned->built.graph, planned->planned, *program, inputs);
    }
    if (!report) return std::unexpected(library_failure(Stage::check, report.error()));
    if (!report->passed) return std::unexpected(CheckFailure{std::move(*report)});
    return check_output(invocation, *program, inputs, std::move(*report));
}

}  // namespace vekc
