// The counts of a lowered program that tell its size at a glance, for `vekc tiles --summary`.
#pragma once

#include <cstdint>

#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

// How many top-level work entries the tiles hold: the least, the lower middle value and the most.
struct WorkEntryCounts {
    std::uint64_t min = 0;
    std::uint64_t median = 0;
    std::uint64_t max = 0;

    friend bool operator==(const WorkEntryCounts&, const WorkEntryCounts&) = default;
};

struct TileSummary {
    std::uint64_t tile_count = 0;
    std::uint64_t shards = 0;
    // Destinations of every transfer of every exchange phase.
    std::uint64_t exchange_copies = 0;
    std::uint64_t exchange_phases = 0;
    // Kernel runs and the views of their operands and outputs, a loop body's runs counted once.
    std::uint64_t kernel_runs = 0;
    std::uint64_t views = 0;
    // Each tile's top-level entries, a loop counting as one.
    WorkEntryCounts work_entries;
    // The planned graph's estimated cost.
    std::uint64_t estimated_cost = 0;
    // What the exchanges move and the least the runs need moved (codegen::low::exchange_traffic).
    std::uint64_t exchanged_bytes = 0;
    std::uint64_t max_received_bytes = 0;
    std::uint64_t lower_bound_bytes = 0;

    friend bool operator==(const TileSummary&, const TileSummary&) = default;
};

// One pass over the program; the work is linear in its size, and no record is copied.
TileSummary summarize(const codegen::low::LowProgram& program, const codegen::mid::MidGraph& planned);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::io

CODEGEN_DESCRIBE_RECORD(codegen::io::WorkEntryCounts, min, median, max)
CODEGEN_DESCRIBE_RECORD(codegen::io::TileSummary, tile_count, shards, exchange_copies, exchange_phases, kernel_runs, views,
                        work_entries, estimated_cost, exchanged_bytes, max_received_bytes, lower_bound_bytes)
