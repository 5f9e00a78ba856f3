// vekc check on model files: parameters take the model's own values, and an ONNX test data set
// gives the host inputs and the outputs the model is expected to compute.
#include "vekc/model_check.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include "codegen/io/model_file.hpp"
#include "codegen/io/test_data.hpp"
#include "codegen/sim/check.hpp"
#include "codegen/sim/simulator.hpp"
#include "codegen/support/text.hpp"
#include "vekc/check.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;

namespace sim = codegen::sim;

namespace {

sim::HostTensor host_tensor(const codegen::onnx::TensorData& data) {
    return sim::HostTensor{codegen::graph::TensorShape(data.shape), data.values};
}

std::string real_text(double value) {
    std::string text;
    codegen::text::write_real(text, value);
    return text;
}

}  // namespace

std::optional<std::string> compare_expected(const std::vector<sim::HostTensor>& simulated,
                                            const std::vector<codegen::onnx::TensorData>& expected,
                                            const sim::CheckReport& report, const std::vector<std::string>& names) {
    if (expected.size() != simulated.size()) {
        return "the test data has " + std::to_string(expected.size()) + " outputs; the model has " +
               std::to_string(simulated.size());
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string output = "output " + std::to_string(i) + " (\"" + (i < names.size() ? names[i] : "") + "\")";
        const std::vector<std::uint32_t> shape(simulated[i].shape.dimensions.begin(), simulated[i].shape.dimensions.end());
        if (expected[i].shape != shape) {
            return output + " has shape " + io::shape_text(shape) + ", the expected one " +
                   io::shape_text(expected[i].shape);
        }
        // The rule of the check itself: the largest difference within the output's tolerance, and
        // an element that is not a number never passes.
        const double tolerance = i < report.outputs.size() ? report.outputs[i].tolerance : 0;
        double worst = 0;
        std::size_t at = 0;
        for (std::size_t k = 0; k < expected[i].values.size(); ++k) {
            double difference = std::abs(simulated[i].data[k] - expected[i].values[k]);
            if (!std::isfinite(difference)) difference = std::numeric_limits<double>::infinity();
            if (difference > worst) {
                worst = difference;
                at = k;
            }
        }
        if (!(worst <= tolerance)) {
            return output + ": element " + std::to_string(at) + " is " + real_text(simulated[i].data[at]) +
                   ", the test data expects " + real_text(expected[i].values[at]) + ", beyond the tolerance " +
                   real_text(tolerance);
        }
    }
    return std::nullopt;
}

std::expected<CommandOutput, Problem> check_model_command(const Invocation& invocation, std::string_view source) {
    auto model = io::import_model_file(source, invocation.model);
    if (!model) return std::unexpected(std::move(model.error()));
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto program = lower_planned_graph(*planned, invocation.max_memory, invocation.exchange);
    if (!program) return std::unexpected(std::move(program.error()));

    // A test data set gives the host inputs and the expected outputs; otherwise the inputs are
    // random or from a tensor file, and parameters keep the model's values unless that file
    // gives them.
    std::error_code not_a_directory;
    std::optional<io::TestData> data;
    sim::TensorMap inputs;
    if (invocation.inputs && std::filesystem::is_directory(*invocation.inputs, not_a_directory)) {
        auto read = io::read_test_data(*invocation.inputs);
        if (!read) return std::unexpected(std::move(read.error()));
        auto values = io::input_values(*model, *read);
        if (!values) return std::unexpected(std::move(values.error()));
        for (const auto& input : model->inputs) inputs.emplace(input.name, host_tensor(values->at(input.value)));
        data = std::move(*read);
    } else {
        auto given = check_inputs(invocation, planned->built.graph);
        if (!given) return std::unexpected(std::move(given.error()));
        inputs = std::move(*given);
        if (!invocation.inputs) {
            for (const auto& input : model->inputs) {
                if (input.data) inputs.insert_or_assign(input.name, host_tensor(*input.data));
            }
        }
    }

    auto report = sim::check(planned->built.graph, planned->planned, *program, inputs);
    if (!report) return std::unexpected(library_failure(Stage::check, report.error()));
    if (!report->passed) return std::unexpected(library_failure(Stage::check, *report));
    if (data) {
        auto simulation = sim::simulate(*program, inputs);
        if (!simulation) return std::unexpected(library_failure(Stage::check, simulation.error()));
        if (auto mismatch = compare_expected(simulation->outputs, data->outputs, *report, model->outputs)) {
            return std::unexpected(Failure{Stage::check, std::move(*mismatch)});
        }
    }
    return printed(std::move(*report), invocation.format);
}

}  // namespace vekc
