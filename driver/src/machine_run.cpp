// vekc run DIR: reading what compile wrote back into a machine image, and running it.
#include "vekc/work_budget.hpp"
#include "vekc/machine_run.hpp"

#include <cstdio>
#include <filesystem>
#include <span>
#include <sstream>

#include "codegen/io/json_form.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/tensor_file.hpp"
#include "codegen/place/formats.hpp"
#include "codegen/place/manifest.hpp"
#ifdef CODEGEN_IO_MODEL_FILES
#include "codegen/io/test_data.hpp"
#endif

namespace vekc {

using io::Failure;
using io::Stage;

namespace {

namespace place = codegen::place;

// Rebuilds a machine image from the directory that compile writes, then runs it.
// read_compiled_directory parses manifest.json and checks it against its machine and the exact
// file list compile produces. It reads each file at its recorded size, compares its SHA-256,
// splits the contents into each tile's code, rows and data, checks the host run tables in that
// data, and parses host.json. load_compiled_directory supplies the file reader.
// run_directory_command takes inputs from ONNX test data, a tensor JSON file or a seeded random
// draw, runs the image and prints the outputs.
std::string path_in(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

// Pads to at least eight upper-case hex digits, so 4096 gives "0x00001000"; the buffer also fits
// the sixteen digits of a full 64-bit value.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

std::expected<io::Json, Failure> read_json_file(const std::string& path) {
    std::istringstream no_input;
    auto text = io::read_source(path, no_input);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = io::parse_source(*text);
    // Parse failures are prefixed with the path; read failures pass on read_source's own error
    // unchanged.
    if (!document) return std::unexpected(Failure{Stage::input, path + ": " + document.error().text});
    return std::move(*document);
}

std::expected<io::Json, Failure> parse_file(const std::string& path, const std::string& text) {
    auto document = io::parse_source(text);
    if (!document) return std::unexpected(Failure{Stage::input, path + ": " + document.error().text});
    return std::move(*document);
}

// The manifest's tiles against the machine it describes and the files it lists: each fault is
// named by its place in the manifest, since run loads every file where the machine says.
std::optional<std::string> manifest_fault(const place::Manifest& manifest) {
    // Returns the first fault in check order, or nothing when every check passes.
    // read_compiled_directory indexes the file contents by the layout checked here.
    const place::MachineDescription& machine = manifest.machine;
    if (auto valid = machine.check(); !valid) return "machine: " + valid.error();
    const place::MemoryRegion data = machine.data();
    // The files compile writes, in the order it writes them, with the sizes the tiles record.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> expected;
    // Each tile must sit at its own index and fit the machine's regions: code, row and table
    // starts must equal the region starts, and sizes may not exceed the region sizes.
    for (std::size_t t = 0; t < manifest.tiles.size(); ++t) {
        const place::ManifestTile& tile = manifest.tiles[t];
        const std::string at = "tiles[" + std::to_string(t) + "]";
        if (tile.tile != t) return at + ".tile: " + std::to_string(tile.tile) + " where tile " + std::to_string(t) + " belongs";
        const auto differs = [&](const char* field, std::uint64_t found, std::uint64_t wanted, const char* what) {
            return at + "." + field + ": " + hex(found) + " where " + what + " " + hex(wanted);
        };
        if (tile.code_address != machine.code_address()) {
            return differs("code_address", tile.code_address, machine.code_address(), "the machine's code region starts at");
        }
        if (tile.code_bytes > machine.code_bytes) {
            return differs("code_bytes", tile.code_bytes, machine.code_bytes, "the machine's code region holds");
        }
        if (tile.rows.start != machine.rows().start) {
            return differs("rows.start", tile.rows.start, machine.rows().start, "the machine's row region starts at");
        }
        if (tile.rows.size > machine.row_bytes) {
            return differs("rows.size", tile.rows.size, machine.row_bytes, "the machine's row region holds");
        }
        if (tile.tables.start != data.start) {
            return differs("tables.start", tile.tables.start, data.start, "the machine's data region starts at");
        }
        if (tile.tables.size > data.size) {
            return differs("tables.size", tile.tables.size, data.size, "the machine's data region holds");
        }
        if (tile.stack_address != machine.stack_address()) {
            return differs("stack_address", tile.stack_address, machine.stack_address(), "the machine's stack starts at");
        }
        // Each tile contributes three files in the order code, rows, data. Two tiles therefore
        // expect tile-0.code, tile-0.rows, tile-0.data, tile-1.code, tile-1.rows and tile-1.data,
        // then host.json, seven files in all.
        const std::string base = "tile-" + std::to_string(t);
        expected.emplace_back(base + ".code", tile.code_bytes);
        expected.emplace_back(base + ".rows", tile.rows.size);
        expected.emplace_back(base + ".data", tile.tables.size);
    }
    for (std::size_t v = 0; v < manifest.values.size(); ++v) {
        const place::ManifestValue& value = manifest.values[v];
        const std::string at = "values[" + std::to_string(v) + "]";
        // Each value must also sit at its own index. A shard must name a tile the manifest holds,
        // and a shard with an address must fit wholly inside the data region at a multiple of the
        // machine's alignment.
        if (value.value.index() != v) return at + ".value: " + std::to_string(value.value.index()) + " where value " + std::to_string(v) + " belongs";
        for (std::size_t s = 0; s < value.shards.size(); ++s) {
            const place::ManifestShard& shard = value.shards[s];
            const std::string shard_at = at + ".shards[" + std::to_string(s) + "]";
            if (shard.tile >= manifest.tiles.size()) {
                return shard_at + ".tile: " + std::to_string(shard.tile) + ", a tile the manifest does not hold";
            }
            if (shard.address && (!data.holds(*shard.address, shard.bytes) || *shard.address % machine.alignment != 0)) {
                return shard_at + ".address: " + hex(*shard.address) + " holds " + std::to_string(shard.bytes) +
                       " bytes where the machine's data region is " + hex(data.start) + " to " + hex(data.end()) +
                       ", aligned to " + std::to_string(machine.alignment);
            }
        }
    }
    // host.json comes last and has no tile-recorded size, so its size is only capped at the JSON
    // reader's byte limit.
    expected.emplace_back("host.json", std::nullopt);
    if (manifest.files.size() != expected.size()) {
        return "files: " + std::to_string(manifest.files.size()) + " files where compile writes " +
               std::to_string(expected.size()) + " for " + std::to_string(manifest.tiles.size()) + " tiles";
    }
    for (std::size_t f = 0; f < expected.size(); ++f) {
        const place::ManifestFile& file = manifest.files[f];
        const std::string at = "files[" + std::to_string(f) + "]";
        if (file.name != expected[f].first) {
            std::string shown;
            // write_json_string quotes and escapes the name that was found, so unusual characters
            // show plainly in the message.
            io::write_json_string(shown, file.name);
            return at + ".name: " + shown + " where compile writes \"" + expected[f].first + "\"";
        }
        if (expected[f].second && file.bytes != *expected[f].second) {
            return at + ".bytes: " + std::to_string(file.bytes) + " where the tile records " +
                   std::to_string(*expected[f].second);
        }
        if (!expected[f].second && file.bytes > io::JsonLimits{}.max_bytes) {
            return at + ".bytes: " + std::to_string(file.bytes) + ", more than a JSON file may hold (" +
                   std::to_string(io::JsonLimits{}.max_bytes) + ")";
        }
        // The checksum must be exactly 64 lower-case hex digits, the form it is later compared
        // against as text.
        if (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return at + ".sha256: not 64 lower-case hexadecimal digits";
        }
    }
    return std::nullopt;
}

// The host phases of every tile against the run tables its tables hold: an active phase needs
// one, and each names the phase's shard and the direction of its list.
std::optional<std::string> host_fault(const place::Manifest& manifest, const std::vector<vek_emulator::MachineTile>& tiles) {
    // Reads run tables from each tile's data bytes, so it runs only after those bytes are loaded
    // into tiles, which are indexed like manifest.tiles.
    for (std::size_t t = 0; t < manifest.tiles.size(); ++t) {
        const place::ManifestTile& tile = manifest.tiles[t];
        const std::vector<std::uint8_t>& data = tiles[t].data;
        // Assembles a little-endian 32-bit word from the four bytes at offset in the tile's data.
        const auto word = [&](std::uint64_t offset) {
            return std::uint32_t{data[offset]} | (std::uint32_t{data[offset + 1]} << 8) |
                   (std::uint32_t{data[offset + 2]} << 16) | (std::uint32_t{data[offset + 3]} << 24);
        };
        const std::pair<const char*, const std::vector<codegen::HostPhase>*> lists[] = {
            {"initialize", &tile.host.initialize}, {"inputs", &tile.host.inputs}, {"outputs", &tile.host.outputs}};
        for (const auto& [list, phases] : lists) {
            // Output phases move data from tile to host; initialize and input phases move it from
            // host to tile.
            const std::uint32_t direction = phases == &tile.host.outputs ? place::tile_to_host : place::host_to_tile;
            for (std::size_t p = 0; p < phases->size(); ++p) {
                const codegen::HostPhase& phase = (*phases)[p];
                const std::string at = "tiles[" + std::to_string(t) + "].host." + list + "[" + std::to_string(p) + "]";
                if (!phase.run_table) {
                    if (phase.active) return at + ".run_table: an active phase needs one";
                    continue;
                }
                const std::uint64_t table = *phase.run_table;
                // A run table is 24 bytes at a 4-byte-aligned address wholly inside the tile's
                // tables, and this range check keeps the reads at offsets 0 and 8 within the
                // tables.
                if (table < tile.tables.start || table + 24 > tile.tables.end() || table % 4 != 0) {
                    return at + ".run_table: " + hex(table) + " lies outside the tile's tables at " + hex(tile.tables.start);
                }
                const std::uint64_t offset = table - tile.tables.start;
                // The first word holds the direction and the word at offset 8 holds the shard
                // address. For tables starting at 0x1000, a table at 0x1010 has its direction in
                // bytes 16 to 19 and its address in bytes 24 to 27 of data.
                if (word(offset) != direction || word(offset + 8) != phase.address) {
                    return at + ": the run table at " + hex(table) + " moves the shard at " + hex(word(offset + 8)) +
                           (word(offset) == place::host_to_tile ? " to the tile" : " to the host") + ", not the phase's at " +
                           hex(phase.address) + (direction == place::host_to_tile ? " to the tile" : " to the host");
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<vek_emulator::MachineImage, Failure> read_compiled_directory(const std::string& directory,
                                                                         const DirectoryFileReader& read) {
    const std::string manifest_path = path_in(directory, "manifest.json");
    auto manifest_text = read("manifest.json", std::nullopt);
    if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
    auto manifest_document = parse_file(manifest_path, *manifest_text);
    if (!manifest_document) return std::unexpected(std::move(manifest_document.error()));
    // An object with tiles but no files list is refused here, with a message to compile again,
    // before the full manifest is read.
    if (manifest_document->is(io::Json::Kind::Object) && manifest_document->find("files") == nullptr &&
        manifest_document->find("tiles") != nullptr) {
        return std::unexpected(Failure{Stage::input, manifest_path + ": it lists no files with their checksums, as "
                                                     "manifests of an earlier vekc do not: compile the program again"});
    }
    auto manifest = io::from_json<place::Manifest>(*manifest_document, io::Place::root());
    if (!manifest) return std::unexpected(Failure{Stage::input, manifest_path + ": " + manifest.error().text});
    // Every structural check passes before any listed file is read.
    if (auto fault = manifest_fault(*manifest)) return std::unexpected(Failure{Stage::input, manifest_path + ": " + *fault});

    // Every file is read whole at the size the manifest records and checked against its SHA-256.
    std::vector<std::string> contents;
    contents.reserve(manifest->files.size());
    for (const place::ManifestFile& file : manifest->files) {
        auto bytes = read(file.name, file.bytes);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        const std::string sum = place::sha256_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        if (sum != file.sha256) {
            return std::unexpected(Failure{Stage::input, "\"" + path_in(directory, file.name) +
                                                             "\" is not the file the manifest lists: its SHA-256 is " +
                                                             sum + ", the manifest records " + file.sha256 +
                                                             "; the file was changed or damaged: compile the program again"});
        }
        contents.push_back(std::move(*bytes));
    }
    std::vector<vek_emulator::MachineTile> tiles;
    tiles.reserve(manifest->tiles.size());
    for (std::size_t t = 0; t < manifest->tiles.size(); ++t) {
        vek_emulator::MachineTile tile;
        tile.tile = manifest->tiles[t].tile;
        // The file order checked in manifest_fault puts tile t's code, rows and data at 3t, 3t+1
        // and 3t+2. After each copy the string is swapped with an empty one to release its memory,
        // leaving only host.json's text.
        for (const auto& [index, bytes] : {std::pair{0, &tile.code}, std::pair{1, &tile.rows}, std::pair{2, &tile.data}}) {
            const std::string& from = contents[3 * t + static_cast<std::size_t>(index)];
            bytes->assign(from.begin(), from.end());
            std::string().swap(contents[3 * t + static_cast<std::size_t>(index)]);
        }
        tiles.push_back(std::move(tile));
    }
    if (auto fault = host_fault(*manifest, tiles)) return std::unexpected(Failure{Stage::input, manifest_path + ": " + *fault});

    const std::string host_path = path_in(directory, "host.json");
    // contents.back() is host.json, the last file the manifest must list.
    auto host_document = parse_file(host_path, contents.back());
    if (!host_document) return std::unexpected(std::move(host_document.error()));
    auto host = io::from_json<vek_emulator::MachineHost>(*host_document, io::Place::root());
    if (!host) return std::unexpected(Failure{Stage::input, host_path + ": " + host.error().text});
    return vek_emulator::machine_image(*manifest, std::move(*host), std::move(tiles));
}

std::expected<vek_emulator::MachineImage, Failure> load_compiled_directory(const std::string& directory) {
    // When no size is recorded, as for manifest.json itself, the JSON byte limit serves as the
    // bound; a recorded size is passed along as well.
    return read_compiled_directory(directory, [&](const std::string& name, std::optional<std::uint64_t> bytes) {
        return io::read_regular_file(path_in(directory, name), bytes.value_or(io::JsonLimits{}.max_bytes), bytes);
    });
}

std::expected<CommandOutput, Problem> run_directory_command(const Invocation& invocation) {
    auto image = load_compiled_directory(invocation.file);
    if (!image) return std::unexpected(std::move(image.error()));
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    // Input names and shapes come from the image, in the order the machine takes its inputs.
    for (const vek_emulator::HostTensorType& input : image->inputs) shapes.emplace_back(input.name, input.shape);
    codegen::sim::TensorMap tensors;
    std::error_code not_a_directory;
    // The error_code overload returns false instead of throwing when the path cannot be inspected,
    // so a missing path falls to the file branch, whose read reports it.
    if (invocation.inputs && std::filesystem::is_directory(*invocation.inputs, not_a_directory)) {
#ifdef CODEGEN_IO_MODEL_FILES
        // An ONNX test data set: input_N.pb is the program's input N.
        auto data = io::read_test_data(*invocation.inputs);
        if (!data) return std::unexpected(std::move(data.error()));
        // Test data files are matched to inputs by position, so their count and every shape must
        // agree exactly.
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
        // A tensor file is matched to the image's inputs by name, using the names and shapes
        // gathered above.
        if (auto matched = io::match_inputs(*read, shapes); !matched) return std::unexpected(inputs_failure(matched.error()));
        tensors = std::move(*read);
    } else {
        // With no inputs given, tensors are drawn at random from the invocation's seed, or from 0
        // when none is set.
        tensors = codegen::sim::random_inputs(shapes, invocation.seed.value_or(0));
    }
    std::vector<codegen::sim::HostTensor> inputs;
    // Tensors are put in the image's input order, whatever order the map holds them in.
    for (const auto& [name, shape] : shapes) inputs.push_back(tensors.at(name));
    vek_emulator::MachineOptions options;
    options.step_limit = step_budget(invocation);
    auto run = vek_emulator::run_machine(*image, inputs, options);
    if (!run) return std::unexpected(Failure{Stage::run, "the machine: " + vek_emulator::to_string(run.error())});
    std::vector<std::string> names;
    // Outputs are printed under the image's output names, in the order the machine returns them.
    for (const vek_emulator::HostTensorType& output : image->outputs) names.push_back(output.name);
    return text_output(io::tensor_file_text(names, run->outputs));
}

}  // namespace vekc
