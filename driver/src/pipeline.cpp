// The stages a command runs on its input file, in order, each with its own failure.
#include "vekc/pipeline.hpp"

#include <utility>

#include "codegen/io/model_file.hpp"
#include "codegen/io/planning_policy.hpp"
#include "codegen/low/program_size.hpp"
#include "vek_emulator/emulator.hpp"
#include "vekc/memory_guard.hpp"
#include "vekc/memory_warmup.hpp"
#include "vekc/planning_notes.hpp"

namespace vekc {

namespace mid = codegen::mid;
using io::Failure;
using io::Stage;
using io::library_failure;

// The failure reported when a stage runs out of memory; its text is the same for every stage, so
// only the stage tells where it happened.
Failure out_of_memory(Stage stage) { return Failure{stage, "out of memory"}; }

// Chooses the reader by the input's name: model files go through the importer with the
// invocation's model options, and anything else is read as a graph file.
std::expected<io::GraphFile, Problem> load_graph(const Invocation& invocation, std::string_view source) {
    if (io::is_model_file(invocation.file)) {
        return within_memory(Stage::import, [&] { return io::load_model_file(source, invocation.model); });
    }
    auto file = within_memory(Stage::input, [&] { return io::load_graph_file(source); });
    // A successful read, or a failure on a named file, is returned unchanged; only a failed read
    // of standard input ("-") gets looked at further.
    if (file || invocation.file != "-") return file;
    // A model piped in is read as JSON and fails on its first byte, which no JSON text starts
    // with; say what happened.
    const std::size_t start = source.find_first_not_of(" \t\r\n");
    // Input that is empty, all whitespace, or starts with a character that can open JSON text
    // (object, array, string, number, true, false, null) failed as real JSON, so its error stands
    // alone; for example "  {" keeps the plain error, while "abc" gets the extra note.
    if (start == std::string_view::npos ||
        std::string_view("{[\"-0123456789tfn").find(source[start]) != std::string_view::npos) {
        return file;
    }
    // The explanation keeps the reader's own stage and text and only adds a note.
    return std::unexpected(ExplainedFailure{
        file.error().stage, std::move(file.error().text),
        {"standard input is read as a graph file, and this is no JSON text; a model file is read from its path, "
         "whose name ends in .onnx (vekc tiles model.onnx --tiles N)"}});
}

// The command line wins over the file: --tiles 4 with "tile_count": 8 in the file gives 4, and the
// file's count is used only when --tiles is absent.
std::expected<std::uint16_t, UsageMistake> tile_count(const Invocation& invocation, const io::GraphFile& file) {
    if (invocation.tiles) return *invocation.tiles;
    if (file.tile_count) return *file.tile_count;
    return std::unexpected(UsageMistake{"no tile count: give --tiles N or set \"tile_count\" in the graph file"});
}

// Runs the graph build under the graph stage's memory guard and turns the library's error into a
// failure of that stage.
std::expected<io::BuiltGraph, Failure> build(const io::GraphFile& file) {
    return within_memory(Stage::graph, [&]() -> std::expected<io::BuiltGraph, Failure> {
        auto built = io::build_graph(file);
        if (!built) return std::unexpected(library_failure(Stage::graph, built.error()));
        return std::move(*built);
    });
}

namespace {

// The steps before planning: reads, checks and builds the file into `result`, fixing its tile count.
std::expected<void, Problem> prepare_graph_file(const Invocation& invocation, std::string_view source,
                                                PlannedGraph& result) {
    // The order matters: the tile count can fall back to the loaded file, and the build reads that
    // file; any failure returns at once, leaving `result` only partly filled.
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

// Prepares first, so that a planning failure can be explained from the loaded file, the built
// graph and the tile count.
std::expected<PlannedGraph, Problem> plan_graph_file(const Invocation& invocation, std::string_view source) {
    PlannedGraph result;
    if (auto prepared = prepare_graph_file(invocation, source, result); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    return within_memory(Stage::plan, [&]() -> std::expected<PlannedGraph, Problem> {
        auto planned = mid::lower(result.built.graph,
                                  io::lowering_config(result.file, result.built, result.tiles, invocation.catalogue,
                                                      invocation.precision),
                                  mid::ToyCostModel{});
        // planning_failure reads `result`, which is why it is filled before planning starts and
        // captured by reference.
        if (!planned) return std::unexpected(planning_failure(result, invocation, planned.error()));
        result.planned = std::move(*planned);
        // The lambda owns nothing, so `result` is moved out into the returned value.
        return std::move(result);
    });
}

// Prepares and configures exactly as plan_graph_file does, so the decisions it returns describe
// the same run; it returns those decisions rather than the plan.
std::expected<std::vector<mid::PlanDecision>, Problem> explain_graph_file(const Invocation& invocation,
                                                                           std::string_view source) {
    PlannedGraph prepared;
    if (auto done = prepare_graph_file(invocation, source, prepared); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return within_memory(Stage::plan, [&]() -> std::expected<std::vector<mid::PlanDecision>, Problem> {
        auto decisions = mid::explain_plans(prepared.built.graph,
                                            io::lowering_config(prepared.file, prepared.built, prepared.tiles,
                                                                invocation.catalogue, invocation.precision),
                                            mid::ToyCostModel{});
        if (!decisions) return std::unexpected(planning_failure(prepared, invocation, decisions.error()));
        return std::move(*decisions);
    });
}

namespace {

// A process-wide switch, set by warm_memory_for_lowerings and never cleared, so it applies to
// every lowering after it is set.
bool warm_memory = false;

// The lowering of lower_planned_graph, refused before it starts when its predicted program does
// not fit the budget.
std::expected<codegen::low::LowProgram, Failure> lower_within_budget(const PlannedGraph& planned,
                                                                     std::optional<std::uint64_t> max_memory,
                                                                     codegen::low::ExchangeMode exchange) {
    // The prediction and the lowering share one config, so the size that is checked is the size of
    // the program being lowered.
    const codegen::low::LowLoweringConfig config{planned.tiles, exchange};
    const codegen::low::ProgramSize size = codegen::low::predict_program_size(planned.planned, config);
    // Without an explicit budget, the available memory is used; if that is unknown too, no budget
    // check runs.
    if (!max_memory) max_memory = available_memory();
    if (max_memory) {
        // The check comes before any lowering, so a program predicted too large is refused before
        // it is ever built.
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
    // The warm-up, sized to the predicted bytes, lives only around lower_to_tiles: it is emplaced
    // just before and destroyed by reset just after, whether the lowering succeeded or failed.
    std::optional<MemoryWarmup> warmup;
    if (warm_memory) warmup.emplace(size.bytes);
    auto program = codegen::low::lower_to_tiles(planned.planned, config);
    warmup.reset();
    // A lowering error is reported under the tiles stage, even though the input was a plan.
    if (!program) return std::unexpected(library_failure(Stage::tiles, program.error()));
#ifndef NDEBUG
    if (auto verified = codegen::low::verify(*program); !verified) {
        return std::unexpected(library_failure(Stage::tiles, verified.error()));
    }
#endif
    return std::move(*program);
}

}  // namespace

// One-way: once called, every later lowering warms memory first.
void warm_memory_for_lowerings() { warm_memory = true; }

std::expected<codegen::low::LowProgram, Failure> lower_planned_graph(const PlannedGraph& planned,
                                                                     std::optional<std::uint64_t> max_memory,
                                                                     codegen::low::ExchangeMode exchange) {
    // Prediction, the budget check, verification and lowering all run under the tiles stage's
    // memory guard.
    return within_memory(Stage::tiles, [&] { return lower_within_budget(planned, max_memory, exchange); });
}

// Emits the tile file's program and then runs it in the emulator, each step under its own stage,
// so a failure names the step that failed.
std::expected<vek_emulator::Trace, Failure> run_tile_file(const io::TileFile& file) {
    auto generated = within_memory(Stage::emit, [&] { return io::emit_tile_file(file); });
    if (!generated) return std::unexpected(std::move(generated.error()));
    return within_memory(Stage::run, [&]() -> std::expected<vek_emulator::Trace, Failure> {
        vek_emulator::RunOptions options;
        options.code_address = file.options.code_address;
        // The code address comes from the file's options, the kernel registers come from its
        // program, and symbols are resolved from the file.
        options.kernel_registers = vek_emulator::kernel_registers(file.program);
        auto trace = vek_emulator::run(*generated, file.symbols, options);
        if (!trace) return std::unexpected(library_failure(Stage::run, trace.error()));
        return std::move(*trace);
    });
}

}  // namespace vekc
