// The image of a placed program: what compilation writes for every tile, and what the host knows.
#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "codegen/emit/tile_emission.hpp"
#include "codegen/place/manifest.hpp"
#include "vek_emulator/machine.hpp"

namespace vek_emulator {

namespace {

// Writes the word least significant byte first, the order load reads code words in. bytes must
// already hold at + 4 bytes.
void put_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t word) {
    for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// Shape and precision come from the tensor type of the first shard. With no shards, or a first
// index beyond program.shards, they keep HostTensorType's defaults.
HostTensorType host_type(const codegen::low::LowProgram& program, std::string name,
                         const std::vector<codegen::low::LowShardId>& shards) {
    HostTensorType type;
    type.name = std::move(name);
    if (!shards.empty() && shards.front().index() < program.shards.size()) {
        const auto& tensor = *program.shards[shards.front().index()].tensor_type;
        type.shape = tensor.shape;
        type.precision = tensor.format.precision;
    }
    return type;
}

void add_shards(MachineImage& image, const codegen::place::Manifest& manifest,
                const std::function<codegen::mid::Precision(std::uint32_t)>& precision) {
    for (const codegen::place::ManifestValue& value : manifest.values) {
        // Named values are shown as "input <name>", and unnamed ones as "value <index>".
        const std::string name =
            value.name.empty() ? "value " + std::to_string(value.value.index()) : "input " + value.name;
        for (const codegen::place::ManifestShard& shard : value.shards) {
            // A shard with no address has no bytes in a tile's memory, so it gets no entry.
            if (!shard.address) continue;
            image.shards.push_back(PlacedShard{shard.tile, *shard.address, shard.bytes, shard.shard.index(),
                                               precision(shard.shard.index()), name});
        }
    }
    // Sorting by tile, address and shard puts each tile's shards in address order for at_text's
    // scan.
    std::sort(image.shards.begin(), image.shards.end(), [](const PlacedShard& a, const PlacedShard& b) {
        return std::tie(a.tile, a.address, a.shard) < std::tie(b.tile, b.address, b.shard);
    });
}

}  // namespace

// One host tensor per program input, under the program's name, then one per output named "output
// 0", "output 1" and so on.
MachineHost machine_host(const codegen::low::LowProgram& program) {
    MachineHost host;
    for (const codegen::low::LowInput& input : program.inputs) host.inputs.push_back(host_type(program, input.name, input.shards));
    for (std::size_t i = 0; i < program.outputs.size(); ++i) {
        host.outputs.push_back(host_type(program, "output " + std::to_string(i), program.outputs[i].shards));
    }
    return host;
}

// Builds the image from an existing manifest and already emitted tiles. Every shard's precision
// here is F32.
MachineImage machine_image(const codegen::place::Manifest& manifest, MachineHost host, std::vector<MachineTile> tiles) {
    MachineImage image;
    image.machine = manifest.machine;
    image.symbols = manifest.symbols;
    image.tiles = std::move(tiles);
    image.inputs = std::move(host.inputs);
    image.outputs = std::move(host.outputs);
    add_shards(image, manifest, [](std::uint32_t) { return codegen::mid::Precision(codegen::mid::Precision::F32{}); });
    return image;
}

// Emits each tile's code and rows, then fills in tables, host tensors and shards. The first
// failure is returned as text.
std::expected<MachineImage, std::string> machine_image(const codegen::low::LowProgram& program,
                                                       const codegen::place::Placement& placement) {
    MachineImage image;
    image.machine = placement.machine;
    image.symbols = placement.symbols;
    const codegen::place::MemoryRegion rows = placement.machine.rows();
    codegen::CodegenOptions options;
    // Code is emitted for the machine's code address, which is where load places it.
    options.code_address = placement.machine.code_address();
    for (const codegen::place::PlacedTile& placed : placement.tiles) {
        auto generated = codegen::emit(placed.program, placement.symbols, placed.host, options);
        if (!generated) return std::unexpected("tile " + std::to_string(placed.program.tile) + ": " + to_string(generated.error()));
        MachineTile tile;
        tile.tile = placed.program.tile;
        tile.code = std::move(generated->bytes);
        for (const codegen::PlacedExchangeRow& row : generated->exchange_rows) {
            // A row must lie wholly in the row region: a row of 3 words at address A needs A
            // through A + 12 inside it.
            if (row.address < rows.start || !rows.holds(row.address, 4 * std::uint64_t{row.words.size()})) {
                return std::unexpected("tile " + std::to_string(tile.tile) + ": a row lies outside the row region");
            }
            // tile.rows begins at the row region's start, so a row at rows.start + 36 lands at
            // byte 36. Gaps left between rows are filled with zeros as the vector grows.
            const std::size_t at = row.address - rows.start;
            if (tile.rows.size() < at + 4 * row.words.size()) tile.rows.resize(at + 4 * row.words.size());
            for (std::size_t w = 0; w < row.words.size(); ++w) put_word(tile.rows, at + 4 * w, row.words[w]);
        }
        image.tiles.push_back(std::move(tile));
    }
    std::optional<std::string> failed;
    // The callback cannot return an error, so an out-of-range tile is kept in failed and reported
    // after the walk. Tiles are indexed by position here, and load later checks that position t
    // holds tile t.
    auto data = codegen::place::for_each_tile_data(program, placement, [&](const codegen::place::TileData& tables) {
        if (tables.tile >= image.tiles.size()) {
            failed = "tables for tile " + std::to_string(tables.tile) + ", which the placement does not hold";
            return;
        }
        image.tiles[tables.tile].data = tables.bytes;
    });
    // An error from the walk itself is reported before one the callback kept.
    if (!data) return std::unexpected(to_string(data.error()));
    if (failed) return std::unexpected(*failed);

    MachineHost host = machine_host(program);
    image.inputs = std::move(host.inputs);
    image.outputs = std::move(host.outputs);
    // Precision comes from the shard's tensor type, or is F32 for an index beyond program.shards.
    add_shards(image, codegen::place::make_manifest(program, placement), [&](std::uint32_t shard) {
        return shard < program.shards.size() ? program.shards[shard].tensor_type->format.precision
                                             : codegen::mid::Precision(codegen::mid::Precision::F32{});
    });
    return image;
}

}  // namespace vek_emulator
