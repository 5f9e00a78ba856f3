// The stages a command runs on its input file, each refusing with the failure of its own stage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codegen/emit.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "vek_emulator/trace.hpp"
#include "vekc/command_line.hpp"
#include "vekc/failure.hpp"
#include "vekc/graph_file.hpp"
#include "vekc/tile_file.hpp"

namespace vekc {

// The checked graph file in `source`; faults of the text or of the file are `input` failures.
std::expected<GraphFile, Failure> load_graph_file(std::string_view source);

// The graph of the run's file: a model file (*.onnx) is imported with the run's model options
// and written as a graph file; any other file is read as a graph file.
std::expected<GraphFile, Failure> load_graph(const Invocation& invocation, std::string_view source);

// --tiles, else the file's "tile_count"; with neither the run is a usage mistake.
std::expected<std::uint16_t, UsageMistake> tile_count(const Invocation& invocation, const GraphFile& file);

// The graph file applied to a new compute graph; a refusal is a `graph` failure.
std::expected<BuiltGraph, Failure> build(const GraphFile& file);

// The planning configuration of a file for `tiles` tiles: the chosen catalogue, or the file's own
// candidates in its place, and the format of every input that names one.
codegen::mid::LoweringConfig lowering_config(const GraphFile& file, const BuiltGraph& built, std::uint16_t tiles,
                                             Catalogue catalogue = Catalogue::Default);

// A graph file carried through format planning with ToyCostModel.
struct PlannedGraph {
    GraphFile file;
    BuiltGraph built;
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
std::expected<codegen::low::LowProgram, Failure> lower_planned_graph(
    const PlannedGraph& planned, std::optional<std::uint64_t> max_memory = {},
    codegen::low::ExchangeMode exchange = codegen::low::ExchangeMode::Design);

// The placed tile program file in `source`; faults of the text or of the file are `input` failures.
std::expected<TileFile, Failure> load_tile_file(std::string_view source);

// The file's tile program emitted with its symbols, host program and options; a refusal is an
// `emit` failure.
std::expected<codegen::GeneratedProgram, Failure> emit_tile_file(const TileFile& file);

// The file's program emitted as emit_tile_file does, then run in the emulator at the file's code
// address; an emulator error is a `run` failure.
std::expected<vek_emulator::Trace, Failure> run_tile_file(const TileFile& file);

}  // namespace vekc
