// Counting a lowered program for its summary.
#include "codegen/io/summary.hpp"

#include <algorithm>
#include <vector>

namespace codegen::io {

namespace {

namespace low = codegen::low;

// Adds the kernel runs of `work` and their views to `summary`, descending into loop bodies once.
void count_runs(const std::vector<low::TileWork>& work, TileSummary& summary) {
    // Counts each kernel run with one view for its output and one for each view of each input: a
    // kernel whose two inputs have 1 and 3 views adds 5. A repeat's body is counted once, whatever
    // its count.
    for (const low::TileWork& entry : work) {
        if (const auto* kernel = entry.get_if<low::TileWork::Kernel>()) {
            ++summary.kernel_runs;
            std::uint64_t views = 1;  // the output
            for (const low::KernelOperand& input : kernel->run.inputs) views += input.views.size();
            summary.views += views;
        } else if (const auto* repeat = entry.get_if<low::TileWork::Repeat>()) {
            count_runs(repeat->run.body->work, summary);
        }
    }
}

}  // namespace

TileSummary summarize(const low::LowProgram& program, const codegen::mid::MidGraph& planned) {
    TileSummary summary;
    summary.tile_count = program.tile_count;
    summary.shards = program.shards.size();
    summary.exchange_phases = program.exchange_phases.size();
    for (const low::ExchangePhase& phase : program.exchange_phases) {
        // Each destination of a transfer counts as one copy.
        for (const low::LogicalExchange& transfer : phase.transfers) summary.exchange_copies += transfer.destinations.size();
    }
    std::vector<std::uint64_t> entries;
    entries.reserve(program.tiles.size());
    for (const low::TileWorkList& tile : program.tiles) {
        // Counts only top-level entries, so a repeat is one entry however large its body is.
        entries.push_back(tile.work.size());
        count_runs(tile.work, summary);
    }
    // With no tiles, work_entries keeps its default values.
    if (!entries.empty()) {
        // Takes the lower median: for [1, 5, 2, 8] the index is 1 and the value is 2. nth_element
        // only reorders, so min and max can still be taken afterwards.
        const auto middle = entries.begin() + static_cast<std::ptrdiff_t>((entries.size() - 1) / 2);
        std::nth_element(entries.begin(), middle, entries.end());
        summary.work_entries.median = *middle;
        const auto [least, most] = std::minmax_element(entries.begin(), entries.end());
        summary.work_entries.min = *least;
        summary.work_entries.max = *most;
    }
    summary.estimated_cost = planned.estimated_cost;
    const low::ExchangeTraffic traffic = low::exchange_traffic(program);
    summary.exchanged_bytes = traffic.exchanged_bytes;
    summary.max_received_bytes = traffic.max_received_bytes;
    summary.lower_bound_bytes = traffic.lower_bound_bytes;
    return summary;
}

}  // namespace codegen::io
