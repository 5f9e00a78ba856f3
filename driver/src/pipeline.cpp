// The stages a command runs on its input file, in order, each with its own failure.
#include "vekc/pipeline.hpp"

#include <utility>

#include "codegen/low/program_size.hpp"
#include "vek_emulator/emulator.hpp"
#include "vekc/model_file.hpp"
#include "vekc/memory_guard.hpp"
#include "vekc/memory_warmup.hpp"
#include "vekc/source.hpp"

namespace vekc {

namespace mid = codegen::mid;

std::expected<GraphFile, Failure> load_graph_file(std::string_view source) {
    auto document = parse_source(source);
    if (!document) return std::unexpected(std::move(document.error()));
    auto file = read_graph_file(*document);
    if (!file) return std::unexpected(Failure{Stage::input, std::move(file.error().text)});
    return std::move(*file);
}

std::expected<GraphFile, Failure> load_graph(const Invocation& invocation, std::string_view source) {
    if (is_model_file(invocation.file)) return load_model_file(source, invocation.model);
    return load_graph_file(source);
}

std::expected<std::uint16_t, UsageMistake> tile_count(const Invocation& invocation, const GraphFile& file) {
    if (invocation.tiles) return *invocation.tiles;
    if (file.tile_count) return *file.tile_count;
    return std::unexpected(UsageMistake{"no tile count: give --tiles N or set \"tile_count\" in the graph file"});
}

std::expected<BuiltGraph, Failure> build(const GraphFile& file) {
    auto built = build_graph(file);
    if (!built) return std::unexpected(library_failure(Stage::graph, built.error()));
    return std::move(*built);
}

mid::LoweringConfig lowering_config(const GraphFile& file, const BuiltGraph& built, std::uint16_t tiles,
                                    Catalogue catalogue) {
    mid::LoweringConfig config(tiles);
    if (catalogue == Catalogue::Extended) config.operator_candidates = mid::extended_operator_candidates(tiles);
    config.inputs = input_formats(file, built, tiles);
    if (file.operator_candidates) config.operator_candidates = *file.operator_candidates;
    return config;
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
    auto planned = mid::lower(result.built.graph, lowering_config(result.file, result.built, result.tiles, invocation.catalogue),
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
                                        lowering_config(prepared.file, prepared.built, prepared.tiles,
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

std::expected<TileFile, Failure> load_tile_file(std::string_view source) {
    auto document = parse_source(source);
    if (!document) return std::unexpected(std::move(document.error()));
    auto file = read_tile_file(*document);
    if (!file) return std::unexpected(Failure{Stage::input, std::move(file.error().text)});
    return std::move(*file);
}

std::expected<codegen::GeneratedProgram, Failure> emit_tile_file(const TileFile& file) {
    auto generated = codegen::emit(file.program, file.symbols, file.host, file.options);
    if (!generated) return std::unexpected(library_failure(Stage::emit, generated.error()));
    return std::move(*generated);
}

std::expected<vek_emulator::Trace, Failure> run_tile_file(const TileFile& file) {
    auto generated = emit_tile_file(file);
    if (!generated) return std::unexpected(std::move(generated.error()));
    vek_emulator::RunOptions options;
    options.code_address = file.options.code_address;
    options.kernel_registers = vek_emulator::kernel_registers(file.program);
    auto trace = vek_emulator::run(*generated, file.symbols, options);
    if (!trace) return std::unexpected(library_failure(Stage::run, trace.error()));
    return std::move(*trace);
}

}  // namespace vekc
