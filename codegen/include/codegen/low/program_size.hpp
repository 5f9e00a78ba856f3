// The size of a lowered program, known from the mid-level graph before lowering starts.
#pragma once

#include <cstdint>

#include "codegen/low/program.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::low {

// What lowering a graph will make: its shards (canonical shards and exchange copies), its views
// (every view of every kernel run and every transfer source) and the bytes the program's records
// take in memory. All counts saturate at 2^64 - 1.
struct ProgramSize {
    std::uint64_t shards = 0;
    std::uint64_t views = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const ProgramSize&, const ProgramSize&) = default;
};

// The size of the program that lower_to_tiles(graph, {tiles}) returns when it succeeds, counted
// from the plans of its steps (the plans lowering builds from) without making any shard, so that
// a caller can refuse a lowering that would not fit in memory before anything is allocated. Its
// time and memory grow with the graph times the tile count, not with the program. For a graph
// that lowering refuses, it counts what lowering makes before it stops. `shards` is exact; `views`
// is exact for the runs and transfers; `bytes` counts the records themselves and their lists (the
// requirements each planned run copies from its plan are not counted), so it is a lower bound.
ProgramSize predict_program_size(const mid::MidGraph& graph, std::uint16_t tiles);
// The same for lower_to_tiles(graph, config), in the configuration's exchange mode.
ProgramSize predict_program_size(const mid::MidGraph& graph, const LowLoweringConfig& config);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::ProgramSize, shards, views, bytes)
