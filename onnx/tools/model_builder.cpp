// Writing small ONNX models through the message API.
#include "model_builder.hpp"

#include <cstring>
#include <fstream>
#include <iostream>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace codegen::onnx::tools {

namespace {

::onnx::AttributeProto& attribute(::onnx::NodeProto& node, std::string_view name,
                                  ::onnx::AttributeProto::AttributeType type) {
    ::onnx::AttributeProto& added = *node.add_attribute();
    // Every call appends a new attribute, so setting the same name twice on one node leaves two
    // attributes rather than replacing the first.
    added.set_name(std::string(name));
    added.set_type(type);
    return added;
}

}  // namespace

::onnx::ValueInfoProto value_info(std::string_view name, std::vector<Dimension> shape, std::int32_t element_type) {
    ::onnx::ValueInfoProto info;
    info.set_name(std::string(name));
    auto& tensor = *info.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(element_type);
    // Creating the shape through mutable_shape makes it exist even for an empty list, so an empty
    // list declares a rank-0 scalar rather than a value of unknown rank.
    auto& declared = *tensor.mutable_shape();
    for (const Dimension& dimension : shape) {
        auto& added = *declared.add_dim();
        // A negative extent, which the const char* Dimension constructor sets to -1, becomes a
        // named dynamic dimension: {"batch", 4, 16} declares dim_param batch, then dim_value 4 and
        // 16. An extent of zero stays a fixed extent.
        if (dimension.extent >= 0) {
            added.set_dim_value(dimension.extent);
        } else {
            added.set_dim_param(dimension.name);
        }
    }
    return info;
}

::onnx::TensorProto float_tensor(std::string_view name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    ::onnx::TensorProto tensor;
    tensor.set_name(std::string(name));
    tensor.set_data_type(::onnx::TensorProto::FLOAT);
    for (const std::int64_t extent : shape) tensor.add_dims(extent);
    // The floats' bytes are copied as they lie in memory, four per value, so three values give
    // twelve bytes. The shape is not checked against the number of values.
    std::string raw(values.size() * sizeof(float), '\0');
    // Skipping memcpy when there are no values keeps a possibly null data() pointer out of the
    // call.
    if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
    tensor.set_raw_data(std::move(raw));
    return tensor;
}

ModelBuilder::ModelBuilder(std::int64_t opset) {
    model_.set_ir_version(8);
    model_.set_producer_name("codegen model builder");
    model_.mutable_graph()->set_name("graph");
    // this-> is needed because the parameter named opset hides the member function; the empty
    // domain is the default ONNX operator domain.
    this->opset("", opset);
}

ModelBuilder& ModelBuilder::opset(std::string_view domain, std::int64_t version) {
    // Each call appends an import, so repeating a domain adds a second entry instead of updating
    // the first.
    auto& added = *model_.add_opset_import();
    added.set_domain(std::string(domain));
    added.set_version(version);
    return *this;
}

ModelBuilder& ModelBuilder::input(std::string_view name, std::vector<Dimension> shape, std::int32_t element_type) {
    *graph().add_input() = value_info(name, std::move(shape), element_type);
    return *this;
}

ModelBuilder& ModelBuilder::initializer(std::string_view name, std::vector<std::int64_t> shape,
                                        std::vector<float> values) {
    *graph().add_initializer() = float_tensor(name, std::move(shape), values);
    return *this;
}

ModelBuilder& ModelBuilder::int64_initializer(std::string_view name, std::vector<std::int64_t> values) {
    ::onnx::TensorProto& tensor = *graph().add_initializer();
    tensor.set_name(std::string(name));
    tensor.set_data_type(::onnx::TensorProto::INT64);
    // The tensor is always one-dimensional, with as many elements as values, and is stored in
    // int64_data rather than raw bytes. A caller that needs a scalar must clear the dims
    // afterwards, as transformer_model does for the trip count.
    tensor.add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t value : values) tensor.add_int64_data(value);
    return *this;
}

ModelBuilder& ModelBuilder::output(std::string_view name) {
    // Only the name is set; a type and shape, if needed, must be written over this entry
    // afterwards.
    graph().add_output()->set_name(std::string(name));
    return *this;
}

::onnx::NodeProto& ModelBuilder::node(std::string_view op_type, std::initializer_list<std::string_view> inputs,
                                      std::initializer_list<std::string_view> outputs, std::string_view name) {
    ::onnx::NodeProto& added = *graph().add_node();
    added.set_op_type(std::string(op_type));
    added.set_name(std::string(name));
    for (const std::string_view input : inputs) added.add_input(std::string(input));
    for (const std::string_view output : outputs) added.add_output(std::string(output));
    return added;
}

std::string ModelBuilder::bytes() const {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Deterministic mode fixes the order in which map fields are written, so equal models give
        // equal bytes.
        coded.SetSerializationDeterministic(true);
        model_.SerializeToCodedStream(&coded);
    }
    return bytes;
}

void set_int(::onnx::NodeProto& node, std::string_view name, std::int64_t value) {
    attribute(node, name, ::onnx::AttributeProto::INT).set_i(value);
}

void set_float(::onnx::NodeProto& node, std::string_view name, float value) {
    attribute(node, name, ::onnx::AttributeProto::FLOAT).set_f(value);
}

void set_ints(::onnx::NodeProto& node, std::string_view name, std::vector<std::int64_t> values) {
    auto& added = attribute(node, name, ::onnx::AttributeProto::INTS);
    for (const std::int64_t value : values) added.add_ints(value);
}

void set_string(::onnx::NodeProto& node, std::string_view name, std::string_view value) {
    attribute(node, name, ::onnx::AttributeProto::STRING).set_s(std::string(value));
}

void set_tensor(::onnx::NodeProto& node, std::string_view name, const ::onnx::TensorProto& tensor) {
    *attribute(node, name, ::onnx::AttributeProto::TENSOR).mutable_t() = tensor;
}

void set_graph(::onnx::NodeProto& node, std::string_view name, const ::onnx::GraphProto& graph) {
    *attribute(node, name, ::onnx::AttributeProto::GRAPH).mutable_g() = graph;
}

int write_model_main(int argc, char** argv, std::string_view program, std::string_view what, const ModelBuilder& model) {
    const std::string usage = "usage: " + std::string(program) + " FILE\nWrites the example " + std::string(what) + " to FILE.\n";
    // With any count other than one argument, the argument is empty, so -h is recognised only when
    // it is the sole argument. For example, `prog out.onnx extra` fails the check below and exits
    // 2.
    const std::string_view argument = argc == 2 ? argv[1] : "";
    if (argument == "-h" || argument == "--help") {
        std::cout << usage;
        return 0;
    }
    // An option is never a file name: only FILE, which may not start with '-', is taken.
    if (argc != 2 || argument.empty() || argument.starts_with('-')) {
        std::cerr << usage;
        return 2;
    }
    // Opening does not throw on failure; the single check after close covers both a file that
    // could not be opened and a write that failed.
    std::ofstream file(argv[1], std::ios::binary);
    file << model.bytes();
    // Closing before the test flushes the buffer, so an error during that last write also sets the
    // failure state.
    file.close();
    if (!file) {
        std::cerr << program << ": cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}

}  // namespace codegen::onnx::tools
