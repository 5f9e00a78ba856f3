// Writes the example transformer encoder layer (examples/encoder_layer.onnx) the way a training
// framework's exporter writes one: a fused QKV projection split three ways, head reshapes whose
// targets come from the input's shape, an additive attention mask as a model input, residual
// additions, layer normalization and a GELU MLP.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>

#include "transformer_model.hpp"

int main(int argc, char** argv) {
    constexpr std::string_view usage =
        "usage: write_encoder_model FILE\nWrites the example transformer encoder layer model to FILE.\n";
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
    const codegen::onnx::tools::ModelBuilder model =
        codegen::onnx::tools::transformer_model(codegen::onnx::tools::TransformerOptions{});
    std::ofstream file(argv[1], std::ios::binary);
    file << model.bytes();
    file.close();
    if (!file) {
        std::cerr << "write_encoder_model: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
