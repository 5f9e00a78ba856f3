// Tile lowering of the road graph, timed call by call: the C++ side of the comparison with the
// Python module (bench/python_lowering.py times the same calls from Python).
//
// Usage: road_lowering [TILES [RUNS]] (default 256 tiles, 50 runs). After one untimed call, prints
// the fastest and the median time of one lower_to_tiles call in milliseconds (the program being
// freed untimed), then every time in run order on a line of its own, for bench/python_lowering.py.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codegen/codegen.hpp"

namespace {

using namespace codegen;

// The road graph, planned with ToyCostModel exactly as vekc plans examples/road.graph.json.
mid::MidGraph planned_road(std::uint16_t tiles) {
    graph::ComputeGraph g;
    const graph::ValueId x = *g.host_input("x", {64, 128});
    const graph::ValueId w = *g.parameter("w", {128, 256});
    const graph::ValueId z = *g.gelu(*g.gemm(x, w));
    (void)g.set_outputs({z});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)};
    const auto config = mid::LoweringConfig(tiles).with_input(x, rows).with_input(w, rows);
    auto planned = mid::lower(g, config, mid::ToyCostModel{});
    if (!planned) {
        std::fprintf(stderr, "planning failed: %s\n", text::to_string(planned.error()).c_str());
        std::exit(1);
    }
    return std::move(*planned);
}

}  // namespace

int main(int argc, char** argv) {
    const auto tiles = static_cast<std::uint16_t>(argc > 1 ? std::stoul(argv[1]) : 256);
    const int runs = argc > 2 ? std::stoi(argv[2]) : 50;
    const mid::MidGraph planned = planned_road(tiles);
    const low::LowLoweringConfig config{tiles};
    // One untimed call first, so that every timed call finds the heap as warm as a long-lived
    // Python process finds it.
    (void)low::lower_to_tiles(planned, config);
    std::vector<double> times;
    std::size_t shards = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto program = low::lower_to_tiles(planned, config);
        const auto stop = std::chrono::steady_clock::now();
        if (!program) {
            std::fprintf(stderr, "lowering failed: %s\n", text::to_string(program.error()).c_str());
            return 1;
        }
        shards = program->shards.size();
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::vector<double> in_order = times;
    std::sort(times.begin(), times.end());
    std::printf("C++     road graph, %u tiles, %zu shards, %d runs: fastest %.3f ms, median %.3f ms\n",
                static_cast<unsigned>(tiles), shards, runs, times.front(), times[times.size() / 2]);
    std::printf("times_ms:");
    for (const double time : in_order) std::printf(" %.3f", time);
    std::printf("\n");
}
