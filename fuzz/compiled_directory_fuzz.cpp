// Fuzz target: damaged compiled directories through the reader of `vekc run DIR` and the whole
// machine. An input is a directory packed as a list of files; its first byte, when odd, asks for
// the manifest's checksums to be made right again first, so that damage inside the files gets
// past the checksums and reaches the manifest's checks and the machine.
//
// Packed form: a flags byte, then per file a name length (1 byte), the name, a content length
// (4 bytes, least significant first) and the content; a truncated record ends the list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "codegen/io/json_form.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/place/manifest.hpp"
#include "codegen/sim/tensor.hpp"
#include "oracle.hpp"
#include "vek_emulator/machine.hpp"
#include "vekc/machine_run.hpp"

namespace {

using Files = std::map<std::string, std::string>;

Files unpack(const std::uint8_t* data, std::size_t size) {
    Files files;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t name_size = data[at++];
        if (size - at < name_size + 4) break;
        std::string name(reinterpret_cast<const char*>(data + at), name_size);
        at += name_size;
        const std::size_t content_size = std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8) |
                                         (std::size_t{data[at + 2]} << 16) | (std::size_t{data[at + 3]} << 24);
        at += 4;
        if (size - at < content_size) break;
        files[std::move(name)] = std::string(reinterpret_cast<const char*>(data + at), content_size);
        at += content_size;
    }
    return files;
}

// The manifest with every listed file's size and SHA-256 made those of the packed file.
void reseal(Files& files) {
    const auto found = files.find("manifest.json");
    if (found == files.end()) return;
    auto document = fuzz::document(reinterpret_cast<const std::uint8_t*>(found->second.data()), found->second.size());
    if (!document) return;
    auto manifest = codegen::io::from_json<codegen::place::Manifest>(*document, codegen::io::Place::root());
    if (!manifest) return;
    for (codegen::place::ManifestFile& file : manifest->files) {
        const auto content = files.find(file.name);
        if (content == files.end()) continue;
        file = codegen::place::manifest_file(
            file.name, std::span(reinterpret_cast<const std::uint8_t*>(content->second.data()), content->second.size()));
    }
    found->second = codegen::io::to_json(*manifest) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Files files = unpack(data, size);
    if ((data[0] & 1) != 0) reseal(files);
    const auto image = vekc::read_compiled_directory(
        "fuzz", [&](const std::string& name, std::optional<std::uint64_t> bytes) -> std::expected<std::string, codegen::io::Failure> {
            const auto found = files.find(name);
            if (found == files.end()) return std::unexpected(codegen::io::Failure{codegen::io::Stage::input, "missing " + name});
            if (bytes && found->second.size() != *bytes) {
                return std::unexpected(codegen::io::Failure{codegen::io::Stage::input, "another size: " + name});
            }
            return found->second;
        });
    if (!image) {
        if (image.error().text.empty()) fuzz::finding("a refused directory", "the failure has no text");
        return 0;
    }
    // The machine holds every tile's memory and the host every tensor: keep both small.
    if (image->tiles.size() * std::uint64_t{image->machine.tile_memory} > (std::uint64_t{256} << 20)) return 0;
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    constexpr std::uint64_t most_elements = std::uint64_t{1} << 22;
    std::uint64_t elements = 0;
    const auto count = [&](const codegen::graph::TensorShape& shape) {
        std::uint64_t product = 1;
        for (const std::uint32_t extent : shape.dimensions) {
            if (extent != 0 && product > most_elements / extent) return most_elements + 1;
            product *= extent;
        }
        return product;
    };
    for (const vek_emulator::HostTensorType& input : image->inputs) {
        shapes.emplace_back(input.name, input.shape);
        elements += count(input.shape);
        if (elements > most_elements) return 0;
    }
    for (const vek_emulator::HostTensorType& output : image->outputs) {
        elements += count(output.shape);
        if (elements > most_elements) return 0;
    }
    codegen::sim::TensorMap tensors = codegen::sim::random_inputs(shapes, 1);
    std::vector<codegen::sim::HostTensor> inputs;
    for (const auto& [name, shape] : shapes) inputs.push_back(tensors.at(name));
    vek_emulator::MachineOptions options;
    options.step_limit = 200'000;
    (void)vek_emulator::run_machine(*image, inputs, options);
    return 0;
}
