// vekc compile and vekc memory: a graph file placed on the machine of the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/place.hpp"
#include "vekc/command_output.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {

// The least, the median (the lower middle value) and the most of a figure over the tiles.
struct TileRange {
    std::uint64_t min = 0;
    std::uint64_t median = 0;
    std::uint64_t max = 0;

    friend bool operator==(const TileRange&, const TileRange&) = default;
};

// "1 234 567": digits in groups of three, which are harder to misread in a column of figures.
std::string grouped(std::uint64_t value, std::string_view separator = " ");

// The least, median and most of `values` (not empty).
TileRange range_of(std::vector<std::uint64_t> values);

// The graph file planned and lowered as `tiles` does.
std::expected<std::pair<PlannedGraph, codegen::low::LowProgram>, Problem> plan_and_lower(const Invocation& invocation,
                                                                                          std::string_view source);

// What `vekc compile` prints once it has written its directory: the tiles, each tile's code
// bytes and the data bytes each tile needs (its tables and shards at their peak).
struct CompileSummary {
    std::uint64_t tile_count = 0;
    std::string directory;
    TileRange code_bytes;
    TileRange memory;

    friend bool operator==(const CompileSummary&, const CompileSummary&) = default;
};

// Plans and lowers the graph file as `tiles` does, places the program on the invocation's
// machine, and writes into the -o directory, for every tile N, `tile-N.code` (the code, for the
// code address), `tile-N.rows` (the rows, one after another from the row region's start) and
// `tile-N.data` (the tables, for the data region's start), then `host.json` and `manifest.json`,
// which lists every other file with its size and SHA-256. A placement failure is a `place`
// failure; a directory that cannot be written, or that holds what compile did not write, an
// `output` failure. The files go into a fresh directory that takes the place of the -o one only
// when all are written (see DirectoryWriter), so a failure leaves it as it was. Checked builds
// verify the placement and the manifest first.
std::expected<CommandOutput, Problem> compile_command(const Invocation& invocation, std::string_view source);

// Plans and lowers the graph file, then prints the memory plan of the invocation's machine:
// every tile's tables, peak, live peak, fragmentation, needed and available bytes, and the
// largest shards live at its peak. Tiles that do not fit are shown, not refused, and make the
// exit status 1.
std::expected<CommandOutput, Problem> memory_command(const Invocation& invocation, std::string_view source);

// The memory plan as a table for people, with the figures over all tiles first.
std::string memory_plan_text(const codegen::place::MemoryPlan& plan);

}  // namespace vekc

CODEGEN_DESCRIBE_RECORD(vekc::TileRange, min, median, max)
CODEGEN_DESCRIBE_RECORD(vekc::CompileSummary, tile_count, directory, code_bytes, memory)
