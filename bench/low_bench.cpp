// Tile lowering of the road example at growing tile counts: time, shards and views made, memory.
#include <benchmark/benchmark.h>

#include "memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codegen/low.hpp"
#include "codegen/place.hpp"
#include "mid_fixtures.hpp"
#include "vekc/memory_warmup.hpp"
#include "vekc/pipeline.hpp"

namespace {

using codegen::bench::peak_resident_bytes;
using codegen::bench::reset_peak_resident;

using codegen::low::LowProgram;
using codegen::low::TileWork;
using codegen::low::TileWorkList;

// Every view of every run's operands and output; runs inside loop bodies count once each.
std::size_t count_views(const TileWorkList& list) {
    std::size_t views = 0;
    for (const TileWork& work : list.work) {
        if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
            for (const auto& operand : kernel->run.inputs) views += operand.views.size();
            views += 1;
        } else if (const auto* repeat = work.get_if<TileWork::Repeat>()) {
            views += count_views(*repeat->run.body);
        }
    }
    return views;
}

std::size_t count_views(const LowProgram& program) {
    std::size_t views = 0;
    for (const TileWorkList& list : program.tiles) views += count_views(list);
    return views;
}

// Lowers `graph` for `tiles` tiles once per iteration and reports its counters; with `warm`,
// each lowering runs beside a MemoryWarmup of the predicted program's bytes, as vekc runs it.
void lower(benchmark::State& state, const codegen::mid::MidGraph& graph, std::uint16_t tiles, bool warm = false) {
    const codegen::low::LowLoweringConfig config{tiles};
    const std::uint64_t predicted_bytes = codegen::low::predict_program_size(graph, tiles).bytes;
    reset_peak_resident();
    std::size_t shards = 0;
    std::size_t views = 0;
    for (auto _ : state) {
        std::optional<vekc::MemoryWarmup> warmup;
        if (warm) warmup.emplace(predicted_bytes);
        auto program = codegen::low::lower_to_tiles(graph, config);
        warmup.reset();
        state.PauseTiming();
        if (!program) {
            state.SkipWithError(to_string(program.error()).c_str());
            break;
        }
        shards = program->shards.size();
        views = count_views(*program);
        { const auto discarded = std::move(program); }  // freed outside the measured time
        state.ResumeTiming();
    }
    state.counters["shards"] = static_cast<double>(shards);
    state.counters["views"] = static_cast<double>(views);
    state.counters["time_per_shard"] = benchmark::Counter(static_cast<double>(shards),
                                                          benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_resident_bytes()) / (1024.0 * 1024.0);
}

void lower_road(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    lower(state, codegen::low::fixtures::road_mid_graph(tiles), tiles);
}

BENCHMARK(lower_road)->Arg(4)->Arg(64)->Arg(256)->Arg(1472)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One lowering with the memory warmup, page faults included: meaningful only as the first
// lowering of a process, so run each size in a process of its own (--benchmark_filter).
void first_lowering_road(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    lower(state, codegen::low::fixtures::road_mid_graph(tiles), tiles, true);
}

BENCHMARK(first_lowering_road)->Arg(64)->Arg(256)->Arg(1472)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The layer stack at realistic sizes (bench/graphs/layer_stack_large.graph.json): a 12-layer
// MLP as one repeat over [1024, 768] x [768, 3072] and [3072, 768] weights, and attention on
// [1, 12, 1024, 64] head-sharded, planned with the toy cost model as vekc plans it.
std::optional<codegen::mid::MidGraph> planned_layer_stack(std::uint16_t tiles) {
    vekc::Invocation invocation;
    invocation.command = "tiles";
    invocation.file = CODEGEN_SOURCE_DIR "/bench/graphs/layer_stack_large.graph.json";
    invocation.tiles = tiles;
    std::ifstream file(invocation.file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto planned = vekc::plan_graph_file(invocation, text);
    if (!planned) return std::nullopt;
    return std::move(planned->planned);
}

void lower_layer_stack(benchmark::State& state, bool warm) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const auto planned = planned_layer_stack(tiles);
    if (!planned) {
        state.SkipWithError("the layer stack graph does not plan");
        return;
    }
    lower(state, *planned, tiles, warm);
}

void lower_layer_stack(benchmark::State& state) { lower_layer_stack(state, false); }
void first_lowering_layer_stack(benchmark::State& state) { lower_layer_stack(state, true); }

BENCHMARK(lower_layer_stack)->Arg(64)->Arg(256)->Arg(1472)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(first_lowering_layer_stack)->Arg(64)->Arg(256)->Arg(1472)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The size prediction alone, which vekc computes before every lowering (its memory budget and
// warmup) and lowering once more to reserve its shard table.
void predict(benchmark::State& state, const codegen::mid::MidGraph& graph, std::uint16_t tiles) {
    codegen::low::ProgramSize size;
    for (auto _ : state) {
        size = codegen::low::predict_program_size(graph, tiles);
        benchmark::DoNotOptimize(size);
    }
    state.counters["shards"] = static_cast<double>(size.shards);
}

void predict_road(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    predict(state, codegen::low::fixtures::road_mid_graph(tiles), tiles);
}

void predict_layer_stack(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const auto planned = planned_layer_stack(tiles);
    if (!planned) {
        state.SkipWithError("the layer stack graph does not plan");
        return;
    }
    predict(state, *planned, tiles);
}

BENCHMARK(predict_road)->Arg(256)->Arg(1472)->Unit(benchmark::kMicrosecond);
BENCHMARK(predict_layer_stack)->Arg(256)->Arg(1472)->Unit(benchmark::kMicrosecond);

// Placement of a lowered program, which is made once, outside the measured time. Counters: the
// program's shards and views, and what placement adds to the process's memory at its peak, in
// all and per shard and view (the program itself excluded).
void place(benchmark::State& state, const codegen::low::LowProgram& program,
           const codegen::place::MachineDescription& machine) {
    const std::uint64_t held = codegen::bench::resident_bytes();
    reset_peak_resident();
    for (auto _ : state) {
        auto placement = codegen::place::place(program, machine);
        state.PauseTiming();
        if (!placement) {
            state.SkipWithError(to_string(placement.error()).c_str());
            break;
        }
        { const auto discarded = std::move(placement); }
        state.ResumeTiming();
    }
    const std::uint64_t peak = peak_resident_bytes();
    const double shards = static_cast<double>(program.shards.size());
    const double views = static_cast<double>(count_views(program));
    const double added = peak > held ? static_cast<double>(peak - held) : 0.0;
    state.counters["shards"] = shards;
    state.counters["views"] = views;
    state.counters["placement_MiB"] = added / (1024.0 * 1024.0);
    state.counters["bytes_per_shard_and_view"] = added / (shards + views);
}

void place_road(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const auto program = codegen::low::lower_to_tiles(codegen::low::fixtures::road_mid_graph(tiles), {tiles});
    if (!program) {
        state.SkipWithError(to_string(program.error()).c_str());
        return;
    }
    place(state, *program, codegen::place::MachineDescription());
}

BENCHMARK(place_road)->Arg(4)->Arg(64)->Arg(256)->Arg(1472)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The layer stack lowered for the benchmark's tile count, or none with the benchmark skipped.
std::optional<codegen::low::LowProgram> lowered_layer_stack(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const auto planned = planned_layer_stack(tiles);
    if (!planned) {
        state.SkipWithError("the layer stack graph does not plan");
        return std::nullopt;
    }
    auto program = codegen::low::lower_to_tiles(*planned, {tiles});
    if (!program) {
        state.SkipWithError(to_string(program.error()).c_str());
        return std::nullopt;
    }
    return std::move(*program);
}

// The layer stack on tiles of 64 MiB, which hold what its lowering gathers.
void place_layer_stack(benchmark::State& state) {
    const auto program = lowered_layer_stack(state);
    if (program) place(state, *program, codegen::place::MachineDescription().with_tile_memory(64u << 20));
}

BENCHMARK(place_layer_stack)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The memory plan of every tile against the full layout of the tile whose plan peaks highest,
// one planning pass each, for the layer stack on tiles of 64 MiB; the program is made once.
void memory_layer_stack(benchmark::State& state, bool one_layout) {
    const auto program = lowered_layer_stack(state);
    if (!program) return;
    const auto machine = codegen::place::MachineDescription().with_tile_memory(64u << 20);
    const auto plan = codegen::place::plan_memory(*program, machine);
    if (!plan) {
        state.SkipWithError(to_string(plan.error()).c_str());
        return;
    }
    const auto highest = std::ranges::max_element(plan->tiles, {}, &codegen::place::TileMemory::peak);
    const std::vector<std::uint16_t> chosen{highest->tile};
    std::size_t buffers = 0;
    for (auto _ : state) {
        if (one_layout) {
            const auto layouts = codegen::place::tile_layouts(*program, machine, chosen);
            buffers = layouts ? layouts->front().buffers.size() : 0;
        } else {
            benchmark::DoNotOptimize(codegen::place::plan_memory(*program, machine));
        }
    }
    if (one_layout) state.counters["buffers"] = static_cast<double>(buffers);
}

void plan_memory_layer_stack(benchmark::State& state) { memory_layer_stack(state, false); }
void tile_layout_layer_stack(benchmark::State& state) { memory_layer_stack(state, true); }

BENCHMARK(plan_memory_layer_stack)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(tile_layout_layer_stack)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The machine's price for memory the process has not used before: the time to write one byte
// in every 4 KiB of a fresh block of this many MiB, about what the 1472-tile program occupies.
// Lowering cannot be cheaper than handing it the pages of its result.
void touch_fresh_pages(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        const auto block = std::make_unique_for_overwrite<char[]>(bytes);
        for (std::size_t at = 0; at < bytes; at += 4096) block[at] = 1;
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(touch_fresh_pages)->Arg(1320)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
