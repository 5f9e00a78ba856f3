// ONNX test data sets: a directory of input_N.pb tensors, in graph-input order, and the expected
// output_N.pb tensors, in output order.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/io/failure.hpp"
#include "codegen/onnx/import.hpp"
#include "codegen/sim/tensor.hpp"

namespace codegen::io {

struct TestData {
    std::vector<codegen::onnx::TensorData> inputs;
    std::vector<codegen::onnx::TensorData> outputs;

    friend bool operator==(const TestData&, const TestData&) = default;
};

// A shape as the library prints one: [8, 16].
std::string shape_text(const std::vector<std::uint32_t>& shape);

// Reads input_0.pb, input_1.pb, ... and output_0.pb, output_1.pb, ... of `directory`, each list
// up to its first missing number. A file that cannot be read or is no tensor is an `input`
// failure naming it.
std::expected<TestData, Failure> read_test_data(const std::string& directory);

// The data's inputs as values of the model's inputs, by name: input_N.pb is the value of the
// model's Nth graph input that is not an initializer (the import takes them where an operator
// needs an input as a constant). A model that is not readable is an `input` failure; a data set
// with another number of inputs is left for input_values to report.
std::expected<std::map<std::string, codegen::sim::HostTensor>, Failure> given_values(std::string_view model,
                                                                                    const TestData& data);

// The value of every input of `model`: host inputs from the data's inputs, paired with the
// model's graph inputs in order (an input that the import took as a constant takes its data
// set entry and is not in the graph), parameters from their own values. A data set with another
// number of inputs, or an input of another shape than the model's, is an `input` failure.
std::expected<std::map<codegen::graph::ValueId, codegen::onnx::TensorData>, Failure> input_values(
    const codegen::onnx::ImportedModel& model, const TestData& data);

}  // namespace codegen::io
