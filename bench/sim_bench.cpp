// Simulating the lowered road example at growing tile counts: time, and memory against the size
// of the program's shards.
#include <benchmark/benchmark.h>

#include "memory.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include "codegen/low.hpp"
#include "codegen/sim.hpp"
#include "mid_fixtures.hpp"

namespace {

using codegen::bench::peak_resident_bytes;
using codegen::bench::reset_peak_resident;

// The bytes the program's shards occupy on the tiles: every shard's padded elements at its
// precision.
std::uint64_t shard_bytes(const codegen::low::LowProgram& program) {
    std::uint64_t bytes = 0;
    for (const codegen::low::LowShard& shard : program.shards) {
        std::uint64_t elements = 1;
        for (const auto& extent : shard.extents) elements *= extent.physical_end - extent.start;
        bytes += elements * shard.tensor_type->format.precision.bytes();
    }
    return bytes;
}

void simulate_road(benchmark::State& state) {
    const auto tiles = static_cast<std::uint16_t>(state.range(0));
    const codegen::mid::MidGraph graph = codegen::low::fixtures::road_mid_graph(tiles);
    auto program = codegen::low::lower_to_tiles(graph, codegen::low::LowLoweringConfig{tiles});
    if (!program) {
        state.SkipWithError(to_string(program.error()).c_str());
        return;
    }
    const codegen::sim::TensorMap inputs =
        codegen::sim::random_inputs({{"x", {64, 128}}, {"w", {128, 256}}}, 0);
    reset_peak_resident();
    for (auto _ : state) {
        auto simulation = codegen::sim::simulate(*program, inputs);
        if (!simulation) {
            state.SkipWithError(to_string(simulation.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(simulation->outputs.data());
    }
    const std::uint64_t shards = shard_bytes(*program);
    state.counters["shards"] = static_cast<double>(program->shards.size());
    state.counters["shard_MiB"] = static_cast<double>(shards) / (1024.0 * 1024.0);
    // The whole process: the lowered program and the simulation's storage.
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_resident_bytes()) / (1024.0 * 1024.0);
}

BENCHMARK(simulate_road)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
