// Writing small ONNX models through the message API: what the tests and the example generator
// use to make models the way an exporter would, without model files made elsewhere.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/onnx_pb.h"

namespace codegen::onnx::tools {

// A dimension of a declared input: a fixed extent, or a named dynamic one.
struct Dimension {
    std::int64_t extent = 0;
    std::string name;

    Dimension(std::int64_t value) : extent(value) {}  // NOLINT(google-explicit-constructor)
    Dimension(const char* dynamic) : extent(-1), name(dynamic) {}  // NOLINT(google-explicit-constructor)
};

// A model with one graph and the default opset at `opset`.
class ModelBuilder {
public:
    explicit ModelBuilder(std::int64_t opset = 17);

    // A graph input, an initializer (float values, row-major), or a graph output.
    ModelBuilder& input(std::string_view name, std::vector<Dimension> shape,
                        std::int32_t element_type = ::onnx::TensorProto::FLOAT);
    ModelBuilder& initializer(std::string_view name, std::vector<std::int64_t> shape, std::vector<float> values);
    ModelBuilder& int64_initializer(std::string_view name, std::vector<std::int64_t> values);
    ModelBuilder& output(std::string_view name);
    // A node; attributes are added to the returned node.
    ::onnx::NodeProto& node(std::string_view op_type, std::initializer_list<std::string_view> inputs,
                            std::initializer_list<std::string_view> outputs, std::string_view name = "");
    ModelBuilder& opset(std::string_view domain, std::int64_t version);

    ::onnx::ModelProto& model() { return model_; }
    ::onnx::GraphProto& graph() { return *model_.mutable_graph(); }
    // The serialized model, deterministic for equal models.
    std::string bytes() const;

private:
    ::onnx::ModelProto model_;
};

// Attributes on a node.
void set_int(::onnx::NodeProto& node, std::string_view name, std::int64_t value);
void set_float(::onnx::NodeProto& node, std::string_view name, float value);
void set_ints(::onnx::NodeProto& node, std::string_view name, std::vector<std::int64_t> values);
void set_string(::onnx::NodeProto& node, std::string_view name, std::string_view value);
void set_tensor(::onnx::NodeProto& node, std::string_view name, const ::onnx::TensorProto& tensor);
void set_graph(::onnx::NodeProto& node, std::string_view name, const ::onnx::GraphProto& graph);

// A float tensor with raw little-endian data, as exporters write weights.
::onnx::TensorProto float_tensor(std::string_view name, std::vector<std::int64_t> shape, const std::vector<float>& values);

// The main function of a program that writes one example model to the file its one argument names:
// `--help` or `-h` prints "usage: PROGRAM FILE" and "Writes the example WHAT to FILE." and exits 0;
// any other option, or another number of arguments, prints that to the error stream and exits 2;
// a file that cannot be written exits 1 with "PROGRAM: cannot write FILE".
int write_model_main(int argc, char** argv, std::string_view program, std::string_view what, const ModelBuilder& model);

// A declared tensor value (for graph and body inputs and outputs).
::onnx::ValueInfoProto value_info(std::string_view name, std::vector<Dimension> shape,
                                  std::int32_t element_type = ::onnx::TensorProto::FLOAT);

}  // namespace codegen::onnx::tools
