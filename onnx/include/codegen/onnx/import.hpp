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

    friend bool operator==(const ImportedModel&, const ImportedModel&) = default;
};

// The format each input arrives in unless the caller says otherwise: its own precision, in the
// replicated layout for `tile_count` tiles.
std::map<graph::ValueId, mid::TensorFormat> arriving_formats(const ImportedModel& model, std::uint16_t tile_count);

struct ImportOptions {
    // Fixed shapes for model inputs, by name: they replace the declared shape (and so its
    // dynamic dimensions) and must keep its rank.
    std::map<std::string, std::vector<std::uint32_t>> shapes;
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
// Recognised: MatMul, Gemm (transposes and scales folded into constant operands), Add, GELU
// (the operator, and its erf decomposition), scaled dot-product attention written as
// MatMul-scale-Softmax-MatMul, Identity, Constant, and Transpose, Reshape, Squeeze and Unsqueeze
// of constants, which are folded. Every other operator ends the import with one error listing
// each unsupported operator type, how many nodes use it and the first of them, and the model's
// opset imports.
std::expected<ImportedModel, ImportError> import_model(std::string_view bytes, const ImportOptions& options = {});

// The values of a serialized TensorProto (the files of ONNX test data sets); float, float16,
// double and integer element types are read, widened to double.
std::expected<TensorData, ImportError> read_tensor(std::string_view bytes);

}  // namespace codegen::onnx
