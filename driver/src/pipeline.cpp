// The stages a command runs on its input file, in order, each with its own failure.
#include "vekc/pipeline.hpp"

#include <utility>

#include "codegen/io/model_file.hpp"
#include "codegen/low/program_size.hpp"
#include "vek_emulator/emulator.hpp"
#include "vekc/memory_guard.hpp"
#include "vekc/memory_warmup.hpp"

namespace vekc {

namespace mid = codegen::mid;
using io::Failure;
using io::Stage;
using io::library_failure;

std::expected<io::GraphFile, Failure> load_graph(const Invocation& invocation, std::string_view source) {
    if (io::is_model_file(invocation.file)) return io::load_model_file(source, invocation.model);
    return io::load_graph_file(source);
}

std::expected<std::uint16_t, UsageMistake> tile_count(const Invocation& invocation, const io::GraphFile& file) {
    if (invocation.tiles) return *invocation.tiles;
    if (file.tile_count) return *file.tile_count;
    return std::unexpected(UsageMistake{"no tile count: give --tiles N or set \"tile_count\" in the graph file"});
}

std::expected<io::BuiltGraph, Failure> build(const io::GraphFile& file) {
    auto built = io::build_graph(file);
    if (!built) return std::unexpected(library_failure(Stage::graph, built.error()));
    return std::move(*built);
}

namespace {

// The steps before planning: reads, checks and builds the file into `result`, fixing its tile count.
std::expected<void, Problem> prepare_graph_file(const Invocation& invocation, std::string_view source,
                                                PlannedGraph& result) {
    auto file = load_graph(invocation, source);
    if (!file) return std::unexpected(std::move(file.error()));
    result.file = std::move(*file);
    auto tiles = tile_count(invocation, result.file);
    if (!tiles) return std::unexpected(std::move(tiles.error()));
    result.tiles = *tiles;
    auto built = build(result.file);
    if (!built) return std::unexpected(std::move(built.error()));
    result.built = std::move(*built);
    return {};
}

}  // namespace

std::expected<PlannedGraph, Problem> plan_graph_file(const Invocation& invocation, std::string_view source) {
    PlannedGraph result;
    if (auto prepared = prepare_graph_file(invocation, source, result); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    auto planned = mid::lower(result.built.graph,
                              io::lowering_config(result.file, result.built, result.tiles, invocation.catalogue),
                              mid::ToyCostModel{});
    if (!planned) return std::unexpected(library_failure(Stage::plan, planned.error()));
    result.planned = std::move(*planned);
    return result;
}

std::expected<std::vector<mid::PlanDecision>, Problem> explain_graph_file(const Invocation& invocation,
                                                                           std::string_view source) {
    PlannedGraph prepared;
    if (auto done = prepare_graph_file(invocation, source, prepared); !done) {
        return std::unexpected(std::move(done.error()));
    }
    auto decisions = mid::explain_plans(prepared.built.graph,
                                        io::lowering_config(prepared.file, prepared.built, prepared.tiles,
                                                            invocation.catalogue),
                                        mid::ToyCostModel{});
    if (!decisions) return std::unexpected(library_failure(Stage::plan, decisions.error()));
    return std::move(*decisions);
}

namespace {

bool warm_memory = false;

}  // namespace

void warm_memory_for_lowerings() { warm_memory = true; }

std::expected<codegen::low::LowProgram, Failure> lower_planned_graph(const PlannedGraph& planned,
                                                                     std::optional<std::uint64_t> max_memory,
                                                                     codegen::low::ExchangeMode exchange) {
    const codegen::low::LowLoweringConfig config{planned.tiles, exchange};
    const codegen::low::ProgramSize size = codegen::low::predict_program_size(planned.planned, config);
    if (!max_memory) max_memory = available_memory();
    if (max_memory) {
        if (auto fits = check_memory_budget(size, *max_memory); !fits) {
            return std::unexpected(std::move(fits.error()));
        }
    }
#ifndef NDEBUG
    // Checked builds verify both graphs a lowering passes through, so that a broken promise
    // stops the run instead of reaching what it prints.
    if (auto verified = mid::verify(planned.planned); !verified) {
        return std::unexpected(library_failure(Stage::plan, verified.error()));
    }
#endif
    std::optional<MemoryWarmup> warmup;
    if (warm_memory) warmup.emplace(size.bytes);
    auto program = codegen::low::lower_to_tiles(planned.planned, config);
    warmup.reset();
    if (!program) return std::unexpected(library_failure(Stage::tiles, program.error()));
#ifndef NDEBUG
    if (auto verified = codegen::low::verify(*program); !verified) {
        return std::unexpected(library_failure(Stage::tiles, verified.error()));
    }
#endif
    return std::move(*program);
}

std::expected<vek_emulator::Trace, Failure> run_tile_file(const io::TileFile& file) {
    auto generated = io::emit_tile_file(file);
    if (!generated) return std::unexpected(std::move(generated.error()));
    vek_emulator::RunOptions options;
    options.code_address = file.options.code_address;
    options.kernel_registers = vek_emulator::kernel_registers(file.program);
    auto trace = vek_emulator::run(*generated, file.symbols, options);
    if (!trace) return std::unexpected(library_failure(Stage::run, trace.error()));
    return std::move(*trace);
}

}  // namespace vekc
