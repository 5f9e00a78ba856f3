// Writes the example transformer encoder layer (examples/encoder_layer.onnx) the way a training
// framework's exporter writes one: a fused QKV projection split three ways, head reshapes whose
// targets come from the input's shape, an additive attention mask as a model input, residual
// additions, layer normalization and a GELU MLP.
#include "transformer_model.hpp"

int main(int argc, char** argv) {
    using namespace codegen::onnx::tools;
    return write_model_main(argc, argv, "write_encoder_model", "transformer encoder layer model",
                            transformer_model(TransformerOptions{}));
}
