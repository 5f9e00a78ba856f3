// Reading ONNX models into compute graphs, and ONNX tensor files into host values.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/mid/tensor_type.hpp"

namespace codegen::onnx {

// A tensor's values on the host: its shape, outermost first, and its elements in row-major order.
struct TensorData {
    std::vector<std::uint32_t> shape;
    std::vector<double> values;

    friend bool operator==(const TensorData&, const TensorData&) = default;
};

// One input of the imported graph, in the graph's input order.
struct ImportedInput {
    // The model's own name for the value.
    std::string name;
    graph::ValueId value;
    // Host for a graph input of the model, Parameter for an initializer or a constant.
    graph::GraphInputKind kind = graph::GraphInputKind::Host;
    // The precision of the model's element type: float is F32, float16 is F16.
    mid::Precision precision;
    // The values of a parameter; none for a host input.
    std::optional<TensorData> data;

    friend bool operator==(const ImportedInput&, const ImportedInput&) = default;
};

struct ImportedModel {
    graph::ComputeGraph graph;
    std::vector<ImportedInput> inputs;
    // The model's names of the graph outputs, in output order.
    std::vector<std::string> outputs;
    // The names of the model's graph inputs that are not initializers, in the model's order: the
    // inputs a test data set gives, in its order. Each is a host input of `inputs` unless its
    // value was given (ImportOptions::values) and it is not float or float16.
    std::vector<std::string> model_inputs;

    friend bool operator==(const ImportedModel&, const ImportedModel&) = default;
};

// The format each input arrives in unless the caller says otherwise: its own precision, in the
// replicated layout for `tile_count` tiles.
std::map<graph::ValueId, mid::TensorFormat> arriving_formats(const ImportedModel& model, std::uint16_t tile_count);

struct ImportOptions {
    // Fixed shapes for model inputs, by name: they replace the declared shape (and so its
    // dynamic dimensions) and must keep its rank.
    std::map<std::string, std::vector<std::uint32_t>> shapes;
    // Values of model inputs, by name (a test data set gives them all). Where an operator needs
    // one as a constant (Clip's bounds, a reduction's axes, Dropout's training mode), the value
    // is folded into the operation; an input of another element type than float and float16
    // takes its value here and is no input of the graph. Every other input stays a host input.
    std::map<std::string, TensorData> values;
};

struct ImportError {
    enum class Kind : std::uint8_t {
        // The bytes are not a readable model or tensor.
        Unreadable,
        // The model was read but cannot be expressed as a compute graph.
        Unsupported,
    };
    Kind kind = Kind::Unsupported;
    std::string message;

    friend bool operator==(const ImportError&, const ImportError&) = default;
};

// Builds the compute graph of a serialized ModelProto. Graph inputs that are not initializers
// become host inputs, in the model's order; initializers and constants become parameters, under
// their model names, as operations first use them; the graph outputs keep their order.
//
// Recognised: the operators of the importer's table (docs/driver.md lists them with what each
// becomes): MatMul and Gemm, Add, the functions of the elementwise and row-wise families under
// their ONNX names, LayerNormalization, the patterns exporters write for GELU, attention and layer
// normalization, Identity, Constant, Dropout in inference, Transpose, Reshape, Squeeze and
// Unsqueeze of constants, which are folded, and Loop and Scan as repeats. Every other operator
// ends the import with one error listing each unsupported operator type, how many nodes use it
// and the first of them, and the model's opset imports.
std::expected<ImportedModel, ImportError> import_model(std::string_view bytes, const ImportOptions& options = {});

// The names of a serialized model's graph inputs that are not initializers, in the model's order:
// the inputs a test data set gives values for, in its order.
std::expected<std::vector<std::string>, ImportError> input_names(std::string_view bytes);

// The values of a serialized TensorProto (the files of ONNX test data sets); float, float16,
// double and integer element types are read, widened to double.
std::expected<TensorData, ImportError> read_tensor(std::string_view bytes);

}  // namespace codegen::onnx
