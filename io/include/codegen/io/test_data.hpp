// ONNX test data sets: a directory of input_N.pb tensors, in graph-input order, and the expected
// output_N.pb tensors, in output order.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "codegen/io/failure.hpp"
#include "codegen/onnx/import.hpp"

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

// The value of every input of `model`: host inputs from the data's inputs, in order, parameters
// from their own values. A data set with another number of inputs, or an input of another shape
// than the model's, is an `input` failure.
std::expected<std::map<codegen::graph::ValueId, codegen::onnx::TensorData>, Failure> input_values(
    const codegen::onnx::ImportedModel& model, const TestData& data);

}  // namespace codegen::io
