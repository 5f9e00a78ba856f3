// vekc run DIR: reading what compile wrote back into a machine image, and running it.
#include "vekc/machine_run.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codegen/io/json_reader.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/tensor_file.hpp"
#include "codegen/place/manifest.hpp"
#ifdef CODEGEN_IO_MODEL_FILES
#include "codegen/io/test_data.hpp"
#endif

namespace vekc {

using io::Failure;
using io::Stage;

namespace {

std::string path_in(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

std::expected<std::vector<std::uint8_t>, Failure> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(Failure{Stage::input, "cannot open \"" + path + "\""});
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::unexpected(Failure{Stage::input, "cannot read \"" + path + "\""});
    return bytes;
}

std::expected<io::Json, Failure> read_json_file(const std::string& path) {
    std::istringstream no_input;
    auto text = io::read_source(path, no_input);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = io::parse_source(*text);
    if (!document) return std::unexpected(Failure{Stage::input, path + ": " + document.error().text});
    return std::move(*document);
}

template <class T>
std::expected<T, Failure> read_document(const std::string& path) {
    auto document = read_json_file(path);
    if (!document) return std::unexpected(std::move(document.error()));
    auto value = io::from_json<T>(*document, io::Place::root());
    if (!value) return std::unexpected(Failure{Stage::input, path + ": " + value.error().text});
    return std::move(*value);
}

void append_number(std::string& out, double value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
}

// The outputs as a tensor file: {"NAME": {"shape": [...], "data": [...]}, ...}.
std::string tensor_file_text(const std::vector<vek_emulator::HostTensorType>& types,
                             const std::vector<codegen::sim::HostTensor>& tensors) {
    std::string text = "{";
    for (std::size_t o = 0; o < tensors.size(); ++o) {
        text += (o ? ",\n " : "") + std::string("\"") + types[o].name + "\": {\"shape\": [";
        for (std::size_t a = 0; a < tensors[o].shape.rank(); ++a) {
            text += (a ? ", " : "") + std::to_string(tensors[o].shape.dimensions[a]);
        }
        text += "], \"data\": [";
        for (std::size_t e = 0; e < tensors[o].data.size(); ++e) {
            if (e) text += ", ";
            append_number(text, tensors[o].data[e]);
        }
        text += "]}";
    }
    return text + "}\n";
}

}  // namespace

std::expected<vek_emulator::MachineImage, Failure> load_compiled_directory(const std::string& directory) {
    auto manifest = read_document<codegen::place::Manifest>(path_in(directory, "manifest.json"));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto host = read_document<vek_emulator::MachineHost>(path_in(directory, "host.json"));
    if (!host) return std::unexpected(std::move(host.error()));
    std::vector<vek_emulator::MachineTile> tiles;
    for (const codegen::place::ManifestTile& described : manifest->tiles) {
        vek_emulator::MachineTile tile;
        tile.tile = described.tile;
        const std::string base = "tile-" + std::to_string(described.tile);
        for (const auto& [suffix, bytes] : {std::pair{".code", &tile.code}, std::pair{".rows", &tile.rows},
                                            std::pair{".data", &tile.data}}) {
            auto read = read_bytes(path_in(directory, base + suffix));
            if (!read) return std::unexpected(std::move(read.error()));
            *bytes = std::move(*read);
        }
        tiles.push_back(std::move(tile));
    }
    return vek_emulator::machine_image(*manifest, std::move(*host), std::move(tiles));
}

std::expected<CommandOutput, Problem> run_directory_command(const Invocation& invocation) {
    auto image = load_compiled_directory(invocation.file);
    if (!image) return std::unexpected(std::move(image.error()));
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    for (const vek_emulator::HostTensorType& input : image->inputs) shapes.emplace_back(input.name, input.shape);
    codegen::sim::TensorMap tensors;
    std::error_code not_a_directory;
    if (invocation.inputs && std::filesystem::is_directory(*invocation.inputs, not_a_directory)) {
#ifdef CODEGEN_IO_MODEL_FILES
        // An ONNX test data set: input_N.pb is the program's input N.
        auto data = io::read_test_data(*invocation.inputs);
        if (!data) return std::unexpected(std::move(data.error()));
        if (data->inputs.size() != shapes.size()) {
            return std::unexpected(Failure{Stage::input, *invocation.inputs + ": the test data has " +
                                                             std::to_string(data->inputs.size()) +
                                                             " inputs; the compiled program has " +
                                                             std::to_string(shapes.size())});
        }
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const codegen::graph::TensorShape shape(data->inputs[i].shape);
            if (shape != shapes[i].second) {
                return std::unexpected(Failure{Stage::input, *invocation.inputs + ": input_" + std::to_string(i) +
                                                                 ".pb has shape " + codegen::text::to_string(shape) +
                                                                 ", input \"" + shapes[i].first + "\" of the program " +
                                                                 codegen::text::to_string(shapes[i].second)});
            }
            tensors.emplace(shapes[i].first, codegen::sim::HostTensor{shape, data->inputs[i].values});
        }
#else
        return std::unexpected(Failure{Stage::input, *invocation.inputs +
                                                         ": ONNX test data needs the importer, which this vekc was "
                                                         "built without"});
#endif
    } else if (invocation.inputs) {
        auto document = read_json_file(*invocation.inputs);
        if (!document) return std::unexpected(std::move(document.error()));
        const auto inputs_failure = [&](const io::InputError& error) {
            return Failure{Stage::input, *invocation.inputs + ": " + error.text};
        };
        auto read = io::read_tensor_file(*document);
        if (!read) return std::unexpected(inputs_failure(read.error()));
        if (auto matched = io::match_inputs(*read, shapes); !matched) return std::unexpected(inputs_failure(matched.error()));
        tensors = std::move(*read);
    } else {
        tensors = codegen::sim::random_inputs(shapes, invocation.seed.value_or(0));
    }
    std::vector<codegen::sim::HostTensor> inputs;
    for (const auto& [name, shape] : shapes) inputs.push_back(tensors.at(name));
    auto run = vek_emulator::run_machine(*image, inputs);
    if (!run) return std::unexpected(Failure{Stage::run, "the machine: " + vek_emulator::to_string(run.error())});
    return text_output(tensor_file_text(image->outputs, run->outputs));
}

}  // namespace vekc
