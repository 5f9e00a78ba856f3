// The stages a command runs on its input file, each refusing with the failure of its own stage.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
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

// The failure of a step of `stage` in which an allocation failed.
io::Failure out_of_memory(io::Stage stage);

// Runs `step`, a step of `stage` that returns a std::expected whose error a failure converts to.
// An allocation that fails in it (the memory ran out although the budget let the step start, or
// the step has no budget) ends the step as the failure of its stage instead of ending the process.
template <class Step>
auto within_memory(io::Stage stage, Step&& step) -> decltype(std::forward<Step>(step)()) {
    try {
        return std::forward<Step>(step)();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory(stage));
    }
}

// The graph of the run's file: a model file (*.onnx) is imported with the run's model options
// and written as a graph file (an allocation failure is an `import` failure); any other file is
// read as a graph file. Standard input is always read as a graph file: when it starts with what
// no JSON text starts with (as a model does), a note says so and how to give a model file.
std::expected<io::GraphFile, Problem> load_graph(const Invocation& invocation, std::string_view source);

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
// A planning failure that names an operation or an input is explained (planning_notes).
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
