// Reading ONNX test data sets and matching them to a model's inputs.
#include "codegen/io/test_data.hpp"

#include <climits>
#include <filesystem>

#include "codegen/io/source.hpp"

#include "codegen/support/text.hpp"

namespace codegen::io {

// Formats a shape by wrapping it in a graph TensorShape and using that type's text form, so error
// messages print shapes the same way as the rest of the library.
std::string shape_text(const std::vector<std::uint32_t>& shape) {
    return codegen::text::to_string(codegen::graph::TensorShape(shape));
}

namespace {

// The tensors `prefix`_0.pb, `prefix`_1.pb, ... of `directory`.
std::expected<std::vector<codegen::onnx::TensorData>, Failure> read_tensors(const std::filesystem::path& directory,
                                                                           const std::string& prefix) {
    std::vector<codegen::onnx::TensorData> tensors;
    // Indices are tried from 0 upward, and the loop stops at the first missing file. A gap (for
    // example, no _1.pb) hides every later file, and a directory with no matching files gives an
    // empty vector.
    for (std::size_t i = 0;; ++i) {
        const std::filesystem::path path = directory / (prefix + "_" + std::to_string(i) + ".pb");
        std::error_code missing;
        // symlink_status does not follow links, and any error while checking counts as "absent"
        // because the error_code overload is used. A dangling link therefore exists here and is
        // left to read_regular_file to accept or refuse.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) return tensors;
        const std::string quoted = "\"" + path.string() + "\"";
        // A tensor's message holds at most 2 GiB; a directory, FIFO or device in its place is refused.
        auto content = read_regular_file(path.string(), INT_MAX);
        if (!content) return std::unexpected(std::move(content.error()));
        auto tensor = codegen::onnx::read_tensor(*content);
        // A parse failure is reported at the input stage, prefixed with the quoted file path so
        // the user can tell which file is bad.
        if (!tensor) return std::unexpected(Failure{Stage::input, quoted + ": " + tensor.error().message});
        tensors.push_back(std::move(*tensor));
    }
}

}  // namespace

// Inputs are read before outputs, and the first failure stops the read. Either list may come back
// empty.
std::expected<TestData, Failure> read_test_data(const std::string& directory) {
    TestData data;
    auto inputs = read_tensors(directory, "input");
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    data.inputs = std::move(*inputs);
    auto outputs = read_tensors(directory, "output");
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    data.outputs = std::move(*outputs);
    return data;
}

// Pairs names and tensors purely by position. Surplus names or surplus tensors are dropped without
// error, and if a name repeats, emplace keeps its first value.
std::expected<std::map<std::string, codegen::sim::HostTensor>, Failure> given_values(std::string_view model,
                                                                                    const TestData& data) {
    auto names = codegen::onnx::input_names(model);
    if (!names) return std::unexpected(Failure{Stage::input, std::move(names.error().message)});
    std::map<std::string, codegen::sim::HostTensor> values;
    for (std::size_t i = 0; i < names->size() && i < data.inputs.size(); ++i) {
        values.emplace((*names)[i], codegen::sim::HostTensor{codegen::graph::TensorShape(data.inputs[i].shape),
                                                             data.inputs[i].values});
    }
    return values;
}

// Parameters take their own stored data. Each host input takes the test tensor at its position in
// model_inputs, and its shape must match the graph's shape for it exactly.
std::expected<std::map<codegen::graph::ValueId, codegen::onnx::TensorData>, Failure> input_values(
    const codegen::onnx::ImportedModel& model, const TestData& data) {
    std::map<codegen::graph::ValueId, codegen::onnx::TensorData> values;
    // Keys are views into the names held by `model`, which outlives this map.
    std::map<std::string_view, const codegen::onnx::ImportedInput*> hosts;
    for (const auto& input : model.inputs) {
        if (input.data) {
            values.emplace(input.value, *input.data);
        } else {
            hosts.emplace(input.name, &input);
        }
    }
    // Positions count every entry in model_inputs, including those that are not host inputs. For
    // inputs [a, b, c] where b has no host entry, a takes input_0 and c takes input_2, and input_1
    // is read by nobody.
    const std::size_t count = model.model_inputs.size();
    for (std::size_t next = 0; next < count; ++next) {
        const auto host = hosts.find(model.model_inputs[next]);
        if (host == hosts.end()) continue;
        // Checked before indexing, so fewer test tensors than host positions ends here and never
        // reads past the vector.
        if (next >= data.inputs.size()) {
            return std::unexpected(Failure{Stage::input, "the test data has " + std::to_string(data.inputs.size()) +
                                                             " inputs; the model has more"});
        }
        const codegen::onnx::ImportedInput& input = *host->second;
        const auto shape = model.graph.value_shape(input.value);
        const std::vector<std::uint32_t> expected(shape->dimensions.begin(), shape->dimensions.end());
        // Rank and every extent must match: a tensor of shape [1,4] does not match an input of
        // shape [4].
        if (data.inputs[next].shape != expected) {
            return std::unexpected(Failure{Stage::input, "input_" + std::to_string(next) + ".pb has shape " +
                                                             shape_text(data.inputs[next].shape) + ", the input \"" +
                                                             input.name + "\" " + shape_text(expected)});
        }
        values.emplace(input.value, data.inputs[next]);
    }
    // Catches counts that the loop cannot see: surplus test tensors, or missing ones whose
    // positions are not host inputs. Three tensors for a two-input model give "has 3 inputs; the
    // model has 2".
    if (count != data.inputs.size()) {
        return std::unexpected(Failure{Stage::input, "the test data has " + std::to_string(data.inputs.size()) +
                                                         " inputs; the model has " + std::to_string(count)});
    }
    return values;
}

}  // namespace codegen::io
