// vekc compile and vekc memory: placement of a lowered graph file, its files and its figures.
#include "vekc/compile.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <sstream>

#include "vek_emulator/machine.hpp"
#include "vekc/output_files.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;
namespace place = codegen::place;

namespace {

// Every failure to create, write or commit the directory is reported under the output stage.
Failure output_failure(std::string text) { return Failure{Stage::output, std::move(text)}; }

std::vector<std::uint8_t> little_endian(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4 * words.size());
    for (const std::uint32_t word : words) {
        // Each word is written least significant byte first: 0x11223344 becomes 44 33 22 11.
        for (unsigned shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    return bytes;
}

// A JSON document and its newline, as the bytes of its file.
template <class T>
std::string json_file(const T& value) {
    std::ostringstream stream;
    {
        OutputSink out(stream);
        io::write_json(out, value);
        out.push_back('\n');
    }
    return std::move(stream).str();
}

// Writes every tile's code, rows and tables, then host.json, then the manifest listing them all
// with their checksums, into a fresh directory that then takes the place of `directory`.
std::expected<void, Failure> write_directory(const std::string& directory, const codegen::low::LowProgram& program,
                                             const place::Placement& placement, place::Manifest manifest) {
    // Files go into the writer's fresh directory. If any step below returns early, commit is never
    // reached.
    auto writer = DirectoryWriter::open(directory);
    if (!writer) return std::unexpected(output_failure(std::move(writer.error())));
    // The write lambda takes any container with data() and size(), views it as bytes, writes it,
    // and records its name and checksum in the local copy of the manifest. A failed write records
    // nothing.
    const auto write = [&](std::string name, auto bytes) -> std::expected<void, Failure> {
        const auto as_bytes = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (auto written = writer->write(name, as_bytes); !written) return std::unexpected(output_failure(written.error()));
        manifest.files.push_back(place::manifest_file(std::move(name), as_bytes));
        return {};
    };

    codegen::CodegenOptions options;
    options.code_address = placement.machine.code_address();
    std::optional<Failure> failed;
    // The callback cannot return an error, so the first failure is kept in `failed` and later
    // tiles are skipped. The library's own error from for_each_tile_data is checked first, below.
    auto data = place::for_each_tile_data(program, placement, [&](const place::TileData& tile) {
        if (failed) return;
        // A tile index from the data that lies beyond placement.tiles becomes a place failure
        // instead of an out-of-range read.
        if (tile.tile >= placement.tiles.size()) {
            failed = Failure{Stage::place, "tables for tile " + std::to_string(tile.tile) + ", which the placement does not hold"};
            return;
        }
        const place::PlacedTile& placed = placement.tiles[tile.tile];
        const std::string name = "tile-" + std::to_string(tile.tile);
        auto generated = codegen::emit(placed.program, placement.symbols, placed.host, options);
        if (!generated) {
            failed = library_failure(Stage::place, generated.error());
            return;
        }
        // The words of every row are concatenated in order, reserving exchange_row_words per row.
        std::vector<std::uint32_t> rows;
        rows.reserve(codegen::exchange_row_words * generated->exchange_rows.size());
        for (const codegen::PlacedExchangeRow& row : generated->exchange_rows) {
            rows.insert(rows.end(), row.words.begin(), row.words.end());
        }
        // Each tile gets three files: tile-N.code, tile-N.rows and tile-N.data. The else-if chain
        // stops at the first write that fails.
        if (auto written = write(name + ".code", std::span<const std::uint8_t>(generated->bytes)); !written) {
            failed = written.error();
        } else if (written = write(name + ".rows", std::span<const std::uint8_t>(little_endian(rows))); !written) {
            failed = written.error();
        } else if (written = write(name + ".data", std::span<const std::uint8_t>(tile.bytes)); !written) {
            failed = written.error();
        }
    });
    if (!data) return std::unexpected(library_failure(Stage::place, data.error()));
    if (failed) return std::unexpected(std::move(*failed));
    // What the host knows of the inputs and outputs, for running the directory on the machine.
    if (auto written = write("host.json", std::string_view(json_file(vek_emulator::machine_host(program)))); !written) {
        return written;
    }
    // manifest.json is written directly through the writer, so it is not listed in itself.
    if (auto written = writer->write("manifest.json", json_file(manifest)); !written) {
        return std::unexpected(output_failure(written.error()));
    }
    // The commit happens only after every file, including the manifest, has been written.
    if (auto committed = writer->commit(); !committed) return std::unexpected(output_failure(committed.error()));
    return {};
}

std::string buffer_text(const place::LiveBuffer& buffer) {
    // An unnamed buffer is shown by its value's text. The result reads as the name, the byte count
    // with grouped digits, the shard index, and the operation when there is one.
    std::string text = buffer.name.empty() ? codegen::text::to_string(buffer.value) : buffer.name;
    text += " " + grouped(buffer.bytes) + " bytes (shard " + std::to_string(buffer.shard.index());
    if (buffer.operation) text += ", for " + codegen::text::to_string(*buffer.operation);
    return text + ")";
}

}  // namespace

std::string grouped(std::uint64_t value, std::string_view separator) {
    std::string digits = std::to_string(value);
    // A separator goes before every third digit from the right. For 1234567, `at` goes 7 then 4,
    // giving 1234,567 and then 1,234,567; values of 999 or less are unchanged. Each insertion lies
    // left of those already made, so no earlier insertion is shifted.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, separator);
    return digits;
}

TileRange range_of(std::vector<std::uint64_t> values) {
    // The vector must be non-empty, because front and back read its ends. The median is the lower
    // middle value: for four sorted values it is index (4-1)/2 = 1.
    std::sort(values.begin(), values.end());
    return TileRange{values.front(), values[(values.size() - 1) / 2], values.back()};
}

std::expected<std::pair<PlannedGraph, codegen::low::LowProgram>, Problem> plan_and_lower(const Invocation& invocation,
                                                                                          std::string_view source) {
    // compile and memory share this path, and each failure passes through unchanged.
    auto planned = plan_graph_file(invocation, source);
    if (!planned) return std::unexpected(std::move(planned.error()));
    auto program = lower_planned_graph(*planned, invocation.max_memory, invocation.exchange);
    if (!program) return std::unexpected(std::move(program.error()));
    return std::pair{std::move(*planned), std::move(*program)};
}

std::expected<CommandOutput, Problem> compile_command(const Invocation& invocation, std::string_view source) {
    // `-o` is checked before any planning, so a missing directory fails fast with status 2.
    if (!invocation.output) return std::unexpected(UsageMistake{"command compile needs -o DIR, the directory to write"});
    auto lowering = plan_and_lower(invocation, source);
    if (!lowering) return std::unexpected(std::move(lowering.error()));
    const codegen::low::LowProgram& program = lowering->second;
    auto placement = place::place(program, invocation.machine);
    if (!placement) return std::unexpected(library_failure(Stage::place, placement.error()));
    // The manifest starts from the placement. write_directory appends an entry for each file to
    // its own copy.
    const place::Manifest manifest = place::make_manifest(program, *placement);
#ifndef NDEBUG
    // Checked builds verify what they are about to write.
    if (auto verified = place::verify_placement(program, *placement); !verified) {
        return std::unexpected(library_failure(Stage::place, verified.error()));
    }
    if (auto verified = place::verify_manifest(program, *placement, manifest); !verified) {
        return std::unexpected(library_failure(Stage::place, verified.error()));
    }
#endif
    if (auto written = write_directory(*invocation.output, program, *placement, manifest); !written) {
        return std::unexpected(std::move(written.error()));
    }

    // Each tile's code size and needed memory are collected so the summary can report their
    // minimum, median and maximum.
    std::vector<std::uint64_t> code;
    std::vector<std::uint64_t> memory;
    for (const place::PlacedTile& tile : placement->tiles) {
        code.push_back(tile.code_bytes);
        memory.push_back(tile.memory.needed);
    }
    return printed(CompileSummary{placement->tiles.size(), *invocation.output, range_of(code), range_of(memory)},
                   invocation.format);
}

std::expected<CommandOutput, Problem> memory_command(const Invocation& invocation, std::string_view source) {
    auto lowering = plan_and_lower(invocation, source);
    if (!lowering) return std::unexpected(std::move(lowering.error()));
    auto plan = place::plan_memory(lowering->second, invocation.machine);
    if (!plan) return std::unexpected(library_failure(Stage::place, plan.error()));
    // The plan fits only if every tile's needed bytes are at most its available bytes. Otherwise
    // the plan is still printed, but the status becomes 1.
    const bool fits = std::all_of(plan->tiles.begin(), plan->tiles.end(),
                                  [](const place::TileMemory& tile) { return tile.needed <= tile.available; });
    CommandOutput output = invocation.format == OutputFormat::Json ? printed(std::move(*plan), invocation.format)
                                                                   : text_output(memory_plan_text(*plan));
    output.status = fits ? 0 : 1;
    return output;
}

std::string memory_plan_text(const place::MemoryPlan& plan) {
    std::string text;
    // Values are right-aligned by left padding. A value wider than its column is not cut, and it
    // shifts the rest of that row.
    const auto cell = [](std::string value, std::size_t width) {
        return std::string(width > value.size() ? width - value.size() : 0, ' ') + value;
    };
    const place::MemoryRegion data = plan.machine.data();
    char start[16];
    // The data region's start is printed in lowercase hex without padding.
    std::snprintf(start, sizeof start, "0x%x", static_cast<unsigned>(data.start));
    text += "memory plan of " + std::to_string(plan.tiles.size()) + " tile" + (plan.tiles.size() == 1 ? "" : "s") +
            " of " + grouped(plan.machine.tile_memory) + " bytes, data region of " + grouped(data.size) +
            " bytes at " + start + "\n";
    if (!plan.tiles.empty()) {
        std::vector<std::uint64_t> tables, peak, live, fragmentation, needed;
        std::size_t over = 0;
        double worst = 0;
        for (const place::TileMemory& tile : plan.tiles) {
            tables.push_back(tile.tables);
            peak.push_back(tile.peak);
            live.push_back(tile.live_peak);
            fragmentation.push_back(tile.fragmentation);
            needed.push_back(tile.needed);
            if (tile.needed > tile.available) ++over;
            if (tile.live_peak > 0) {
                // Tiles with a live peak of 0 are skipped to avoid dividing by zero. For example,
                // 256 bytes of fragmentation over a live peak of 1024 gives 0.25, printed below as
                // 25.00%.
                worst = std::max(worst, static_cast<double>(tile.fragmentation) / static_cast<double>(tile.live_peak));
            }
        }
        text += cell("", 15) + cell("min", 14) + cell("median", 14) + cell("max", 14) + "\n";
        const auto row = [&](const char* name, std::vector<std::uint64_t> values) {
            const TileRange r = range_of(std::move(values));
            // The names pad to 15 columns; the longest, "fragmentation", has 13 characters.
            text += std::string(name) + std::string(15 - std::string_view(name).size(), ' ') + cell(grouped(r.min), 14) +
                    cell(grouped(r.median), 14) + cell(grouped(r.max), 14) + "\n";
        };
        row("needed", needed);
        row("tables", tables);
        row("peak", peak);
        row("live peak", live);
        row("fragmentation", fragmentation);
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.2f", 100 * worst);
        text += "fragmentation is at most " + std::string(percent) + "% of a tile's live peak; " +
                (over == 0 ? std::string("every tile fits")
                           : std::to_string(over) + " tile" + (over == 1 ? " does" : "s do") + " not fit") +
                "\n";
    }
    // The per-tile table's header is printed even when there are no tiles.
    text += "\n" + cell("tile", 6) + cell("tables", 14) + cell("peak", 14) + cell("live peak", 14) +
            cell("fragmentation", 14) + cell("needed", 14) + cell("available", 14) + "\n";
    for (const place::TileMemory& tile : plan.tiles) {
        text += cell(std::to_string(tile.tile), 6) + cell(grouped(tile.tables), 14) + cell(grouped(tile.peak), 14) +
                cell(grouped(tile.live_peak), 14) + cell(grouped(tile.fragmentation), 14) +
                cell(grouped(tile.needed), 14) + cell(grouped(tile.available), 14) +
                (tile.needed > tile.available ? "  does not fit" : "") + "\n";
    }
    text += "\nlargest shards live where each tile's live bytes peak:\n";
    for (const place::TileMemory& tile : plan.tiles) {
        text += cell(std::to_string(tile.tile), 6) + ":";
        // The first shard follows the tile's colon after a space, and each later shard is
        // separated by "; ".
        for (std::size_t i = 0; i < tile.largest.size(); ++i) text += (i ? "; " : " ") + buffer_text(tile.largest[i]);
        text += "\n";
    }
    return text;
}

}  // namespace vekc
