// What every lowering step will make, worked out before anything is made, and the counts the
// size prediction takes from it.
//
// Each step (conversion.cpp, pointwise.cpp, blocked_gemm.cpp, lower_to_tiles.cpp for loops)
// first plans: it checks the operation and decides which shards every run reads and which of
// them reach the run's tile through an exchange. Lowering builds the records from that plan;
// the size prediction (program_size.cpp) counts them from the same plan, without making any
// shard. The builder and the counter of a step stand side by side in the step's file; only the
// counter's arithmetic is its own, where following the plan copy by copy would cost the
// prediction as much as the lowering (a conversion's gather is counted per source, not per
// source and tile).
//
// Plans are computed against a table of canonical shards: the lowering's own state, or, for the
// prediction, a CanonicalTable that numbers shards as lowering does and works out a value's
// extents only when a plan asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/low/program.hpp"
#include "windows.hpp"

namespace codegen::low {

using mid::MidGraph;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::MidRepeat;
using mid::OperatorRequirements;
using mid::TileKernelSpec;

// The canonical shards of a mid-level graph for a tile count, as lowering numbers them (the
// value at position v on tile t is shard v x tiles + t), without making any shard: the lookups
// plans need, with each value's extents computed when first asked.
class CanonicalTable {
public:
    CanonicalTable(const MidGraph& graph, std::uint16_t tiles);

    // Whether lowering would make the canonical shards: every value has the configured tile count
    // and a layout that holds its shape. Plans are only asked of a usable table.
    bool usable() const noexcept { return usable_; }
    std::uint16_t tile_count() const noexcept { return tiles_; }

    std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(MidValueId value) const;
    std::expected<LowShardId, LowLoweringError> local_shard(MidValueId value, std::uint16_t tile) const;
    std::uint16_t tile_of(LowShardId shard) const noexcept {
        return static_cast<std::uint16_t>(shard.index() % tiles_);
    }
    const ShardExtents& extents_of(LowShardId shard) const;
    const TensorType& type_of(LowShardId shard) const;
    ExchangeMode exchange() const noexcept { return exchange_; }
    void set_exchange(ExchangeMode exchange) noexcept { exchange_ = exchange; }
    // The value's canonical shards arranged for finding those that meet a box.
    const SourceIndex& source_index(MidValueId value) const;

private:
    const MidGraph& graph_;
    std::uint16_t tiles_ = 0;
    bool usable_ = false;
    // Filled on first use, per value.
    mutable std::vector<std::vector<LowShardId>> ids_;
    mutable std::vector<std::vector<ShardExtents>> extents_;
    ExchangeMode exchange_ = ExchangeMode::Design;
    mutable std::map<std::uint32_t, SourceIndex> indexes_;
};

// The source index of `value` in `table`, made on first use and kept in `cache`.
template <class Table>
const SourceIndex& cached_source_index(const Table& table, MidValueId value,
                                       std::map<std::uint32_t, SourceIndex>& cache) {
    if (const auto found = cache.find(value.index()); found != cache.end()) return found->second;
    std::span<const LowShardId> shards;
    if (const auto listed = table.value_shards(value)) shards = *listed;
    std::vector<const ShardExtents*> extents;
    std::vector<std::uint16_t> tiles;
    for (const LowShardId shard : shards) {
        extents.push_back(&table.extents_of(shard));
        tiles.push_back(table.tile_of(shard));
    }
    return cache.emplace(value.index(), SourceIndex(shards, extents, tiles)).first->second;
}

// What one operand of a run reads: shards whole (each made resident on the run's tile through
// the region's residency map), then windows of shards (in windows mode; each window from another
// tile copied alone, once per region).
struct PlannedOperand {
    std::vector<LowShardId> whole;
    std::vector<Piece> windows;
};

// ---- Plans ----

// A precision cast or rearrangement: one run per result shard, in tile order. With Design
// exchanges each reads every shard of every input whole, made resident on the run's tile; with
// Windows exchanges `windowed` holds, per run and input, the windows of the input that hold the
// run's real result elements (the input's own shard on the tile when it needs none).
struct ConversionPlan {
    std::optional<OperationId> source;
    std::span<const LowShardId> results;
    std::vector<MidValueId> input_values;
    std::vector<std::span<const LowShardId>> inputs;
    TileKernel kernel;
    std::vector<std::vector<PlannedOperand>> windowed;
};

// One run of a pointwise operator: the result shard it writes whole and what it reads of each
// operand: the tile's own shard, unless the operand is broadcast along an axis its layout splits;
// then the whole shards holding part of what the run reads (Design) or their windows (Windows).
struct PointwiseRun {
    LowShardId result;
    std::vector<PlannedOperand> operands;
};

struct PointwisePlan {
    std::optional<OperationId> source;
    const TileKernelSpec* kernel = nullptr;
    const OperatorRequirements* requirements = nullptr;
    std::vector<MidValueId> input_values;
    std::vector<PointwiseRun> runs;
};

// A blocked GEMM whose shards allow its block steps: column blocks outer, inner blocks inner,
// every output shard's tile running each step, the right block of each column block read from
// `right_sources` and copied afresh onto every other tile of the step.
struct GemmPlan {
    const MidOperation* operation = nullptr;
    const TileKernelSpec* initialize = nullptr;
    const TileKernelSpec* accumulate = nullptr;
    const OperatorRequirements* requirements = nullptr;
    std::span<const LowShardId> left;
    std::span<const LowShardId> right;
    std::span<const LowShardId> output;
    std::size_t left_rank = 0;
    std::size_t output_rank = 0;
    std::uint32_t inner_extent = 0;
    std::uint32_t column_extent = 0;
    std::uint32_t inner_block = 0;
    std::uint32_t output_column_block = 0;
    // Per column block, the first right shard in tile order whose last extent covers it.
    std::vector<LowShardId> right_sources;
    // With Windows exchanges: each run reads the right operand's windows that hold the real
    // elements of its block (none for a tile without output rows), copied once per region, and
    // the real inner elements of its left rows; block steps without real inner elements are left out.
    bool windows = false;
    std::uint32_t inner_real = 0;   // the left's unpadded inner extent
    std::uint32_t column_real = 0;  // the output's unpadded column extent

    std::uint64_t inner_steps() const { return inner_extent / inner_block; }
};

// A counted loop whose counts agree; its body is planned as a region of its own.
struct RepeatPlan {
    const MidOperation* operation = nullptr;
    const MidRepeat* repeat = nullptr;
};

// The plan of one operation of a region.
using StepPlan = std::variant<ConversionPlan, PointwisePlan, GemmPlan, RepeatPlan>;

// The step of `operation`, by its kind (operators by their plan's dispatch alone), planned
// against `table` (LoweringState or CanonicalTable). The errors are the step's own, in the order
// its lowering meets them before it makes anything: MissingOperatorPlan, ResultArity,
// UnknownValue, InvalidOperatorPlan, InvalidRepeat.
template <class Table>
std::expected<StepPlan, LowLoweringError> plan_step(const Table& table, const MidOperation& operation);

template <class Table>
std::expected<ConversionPlan, LowLoweringError> plan_conversion(const Table& table, const MidOperation& operation,
                                                                const MidOperationKind& kind);
template <class Table>
std::expected<PointwisePlan, LowLoweringError> plan_pointwise(const Table& table, const MidOperation& operation,
                                                              const TileKernelSpec& kernel,
                                                              const OperatorRequirements& requirements);
template <class Table>
std::expected<GemmPlan, LowLoweringError> plan_blocked_gemm(const Table& table, const MidOperation& operation,
                                                            const mid::OperatorDispatch::BlockedGemm& gemm,
                                                            const OperatorRequirements& requirements);
std::expected<RepeatPlan, LowLoweringError> plan_repeat(const MidOperation& operation, const MidRepeat& repeat);

// ---- Counting ----

// What the prediction counts; every field saturates.
struct SizeCounts {
    std::uint64_t copies = 0;          // exchange copies (shards beyond the canonical ones)
    std::uint64_t views = 0;           // views of runs and transfer sources
    std::uint64_t runs = 0;            // kernel runs
    std::uint64_t operands = 0;        // operands of kernel runs
    std::uint64_t phase_entries = 0;   // Exchange entries, one per phase and tile
    std::uint64_t shard_ids = 0;       // transfer destinations and loop bindings
    std::uint64_t repeat_entries = 0;  // Repeat entries and their bodies, one per loop and tile
};

// The copies one region holds, as the prediction follows them: the values a conversion has
// gathered onto every tile, the single shards pointwise runs fetched, and window copies.
struct CountedResidency {
    std::set<MidValueId> gathered;
    std::set<std::pair<LowShardId, std::uint16_t>> fetched;   // (source, tile)
    std::map<LowShardId, std::uint64_t> fetched_per_source;   // tiles a source was fetched onto
    WindowCopies windows;

    bool holds(MidValueId value, LowShardId source, std::uint16_t tile) const {
        return gathered.contains(value) || fetched.contains({source, tile});
    }
};

void count_conversion(const CanonicalTable& table, const ConversionPlan& plan, CountedResidency& resident, SizeCounts& counts);
void count_pointwise(const CanonicalTable& table, const PointwisePlan& plan, CountedResidency& resident, SizeCounts& counts);
void count_blocked_gemm(const CanonicalTable& table, const GemmPlan& plan, CountedResidency& resident, SizeCounts& counts);
// One operand of a run on `tile`, read by read: whole shards and windows from other tiles are
// copies unless the region holds them there; each new copy's source joins `sources`.
void count_operand(const CanonicalTable& table, const PlannedOperand& operand, MidValueId value, std::uint16_t tile,
                   CountedResidency& resident, SizeCounts& counts, std::set<ShardView>& sources);
void count_repeat_bindings(const RepeatPlan& plan, std::uint16_t tiles, SizeCounts& counts);

// Adds the counts of lowering `operations` as one region, its loop bodies included. The walk
// stops at the first step lowering would refuse, where lowering stops too, and then returns false.
bool count_region(const CanonicalTable& table, std::span<const MidOperation> operations, SizeCounts& counts);

}  // namespace codegen::low
