// The stages a command runs on its input file, each refusing with the failure of its own stage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codegen/emit.hpp"
#include "codegen/io/failure.hpp"
#include "codegen/io/graph_file.hpp"
#include "codegen/io/tile_file.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "vek_emulator/trace.hpp"
#include "vekc/command_line.hpp"

namespace vekc {

namespace io = codegen::io;

// The graph of the run's file: a model file (*.onnx) is imported with the run's model options
// and written as a graph file; any other file is read as a graph file.
std::expected<io::GraphFile, io::Failure> load_graph(const Invocation& invocation, std::string_view source);

// --tiles, else the file's "tile_count"; with neither the run is a usage mistake.
std::expected<std::uint16_t, UsageMistake> tile_count(const Invocation& invocation, const io::GraphFile& file);

// The graph file applied to a new compute graph; a refusal is a `graph` failure.
std::expected<io::BuiltGraph, io::Failure> build(const io::GraphFile& file);

// A graph file carried through format planning with ToyCostModel.
struct PlannedGraph {
    io::GraphFile file;
    io::BuiltGraph built;
    std::uint16_t tiles = 0;
    codegen::mid::MidGraph planned;
};

// Reads, checks, builds and plans the graph file in `source`, in that order, stopping at the
// first failure: `input`, then a usage mistake for a missing tile count, `graph`, then `plan`.
std::expected<PlannedGraph, Problem> plan_graph_file(const Invocation& invocation, std::string_view source);

// Reads, checks and builds the graph file as plan_graph_file does, then explains its planning
// with ToyCostModel: every operator's usable plans and the one chosen.
std::expected<std::vector<codegen::mid::PlanDecision>, Problem> explain_graph_file(const Invocation& invocation,
                                                                                    std::string_view source);

// Makes every later lower_planned_graph of this process get its memory ready on a second thread
// while it lowers (MemoryWarmup), which changes the process's C allocator for good.
// For the vekc program only, which runs one lowering and exits.
void warm_memory_for_lowerings();

// A planned graph lowered to tiles for the same tile count; a refusal is a `tiles` failure. A
// lowering whose predicted program takes more than `max_memory` bytes (without it, more than the
// memory available) is refused before it starts. Checked builds verify the planned graph and the
// program.
std::expected<codegen::low::LowProgram, io::Failure> lower_planned_graph(
    const PlannedGraph& planned, std::optional<std::uint64_t> max_memory = {},
    codegen::low::ExchangeMode exchange = codegen::low::ExchangeMode::Design);

// The file's program emitted as io::emit_tile_file does, then run in the emulator at the file's code
// address; an emulator error is a `run` failure.
std::expected<vek_emulator::Trace, io::Failure> run_tile_file(const io::TileFile& file);

}  // namespace vekc
