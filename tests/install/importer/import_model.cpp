// Imports the ONNX model named on the command line, plans and lowers it for four tiles with its
// inputs in their own precisions, replicated, and checks the lowered program's numbers, its
// parameters holding the model's values and its host inputs random ones.
#include <codegen/codegen.hpp>
#include <codegen/onnx/import.hpp>
#include <codegen/sim.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Exits with 2 on wrong usage, with 1 when any stage fails or the check does not pass, and with 0
// only when the check passes.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: import_model MODEL.onnx\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    // The whole file is read as raw bytes, opened in binary mode so that no newline translation
    // alters the model data.
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto model = codegen::onnx::import_model(bytes);
    if (!model) {
        std::cerr << "import: " << model.error().message << "\n";
        return 1;
    }

    constexpr std::uint16_t tiles = 4;
    codegen::mid::LoweringConfig config(tiles);
    // The result of with_input is assigned back to config, so each arriving format is added onto
    // the config built so far.
    for (const auto& [value, format] : codegen::onnx::arriving_formats(*model, tiles)) {
        config = config.with_input(value, format);
    }
    const auto planned = codegen::mid::lower(model->graph, config, codegen::mid::ToyCostModel{});
    if (!planned) {
        std::cerr << "plan: " << planned.error() << "\n";
        return 1;
    }
    const auto program = codegen::low::lower_to_tiles(*planned, codegen::low::LowLoweringConfig{tiles});
    if (!program) {
        std::cerr << "tiles: " << program.error() << "\n";
        return 1;
    }

    // Every input first gets random values of its graph shape from a fixed seed, so runs repeat
    // exactly; inputs that carry data in the model then have that data put in their place.
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    for (const auto& input : model->inputs) shapes.emplace_back(input.name, *model->graph.value_shape(input.value));
    codegen::sim::TensorMap inputs = codegen::sim::random_inputs(shapes, /*seed=*/0);
    for (const auto& input : model->inputs) {
        if (input.data) inputs[input.name] = codegen::sim::HostTensor{codegen::graph::TensorShape(input.data->shape), input.data->values};
    }
    // The check is given the source graph, the plan and the tile program together with the same
    // inputs, and its passed flag alone decides the exit code.
    const auto report = codegen::sim::check(model->graph, *planned, *program, inputs);
    if (!report) {
        std::cerr << "check: " << report.error() << "\n";
        return 1;
    }
    std::cout << "imported " << model->inputs.size() << " inputs and " << model->outputs.size() << " outputs\n"
              << "lowered to " << program->shards.size() << " shards\n"
              << "check passed: " << (report->passed ? "true" : "false") << "\n";
    return report->passed ? 0 : 1;
}
