// The working state of one tile lowering: the shard table, the phase list and every lowering step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codegen/low/program.hpp"
#include "residency.hpp"
#include "step_plan.hpp"
#include "codegen/support/list_view.hpp"

namespace codegen::low {

// Positions [start, end) of the axis at position `axis`: one restriction of a narrowed view.
struct AxisRange {
    std::size_t axis = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

// The shard table and phase list that one call of lower_to_tiles builds, with the steps that fill
// them. It is unrelated to format planning's mid::LoweringState.
//
// `shards[i].id` is i; `canonical[v]` lists the canonical shards of the value with id v in tile
// order, the shard at position t lying on tile t; exchange copies never enter `canonical`.
// Shards and phases are only ever appended, and on success they move into the LowProgram.
//
// The steps are grouped by the file that holds them: the shard table (shard_table.cpp),
// residency and phases (residency.cpp), conversions (conversion.cpp), pointwise kernels
// (pointwise.cpp), blocked GEMM (blocked_gemm.cpp) and the region, operator and repeat driver
// (lower_to_tiles.cpp). Each step is planned first (step_plan.hpp) and built from its plan; the
// size prediction counts the same plans. Every `tiles` argument is the work lists of the region
// being lowered, the list of tile t at position t.
//
// Every handle the state holds (types, extents, kernels, requirements) was made by this lowering,
// and no other thread sees one before the program is returned. So the steps copy handles with
// local_copy, which counts a reference without synchronising; millions of copies are made.
struct LoweringState {
    LowLoweringConfig config;
    std::vector<LowShard> shards;
    std::vector<std::vector<LowShardId>> canonical;
    std::vector<ExchangePhase> phases;
    // Source indexes of values, made when a windowed step first asks: a cache, so not part of the
    // state's value (equality and the text form leave it out; the declared constructor below
    // says the record is more than its described fields).
    struct IndexCache {
        mutable std::map<std::uint32_t, SourceIndex> indexes;
        friend bool operator==(const IndexCache&, const IndexCache&) { return true; }
    } index_cache;

    LoweringState() = default;

    // ---- Shard table ----

    // A state holding the canonical shards of every value of `graph`, value by value and tile by
    // tile, so that the canonical shard of the value at position v on tile t is v x tile_count + t.
    // The table is reserved for `expected_shards` (lowering passes the count its plans predict),
    // so that millions of shards are never moved by regrowth. Fails at the first value, in value order, whose layout
    // is tiled for another tile count (TileCountMismatch) or cannot hold its shape (Layout), or
    // whose id is not a position of the value list (UnknownValue).
    static std::expected<LoweringState, LowLoweringError> create(const MidGraph& graph, LowLoweringConfig config,
                                                                 std::uint64_t expected_shards = 0);

    // Appends `shard` with its id set to its position; IdOverflow, dropping it, past 2^32 shards.
    std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);
    // The canonical shards of `value` in tile order; UnknownValue for a value without shards.
    std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(MidValueId value) const;
    // The canonical shard of `value` on `tile`; UnknownValue if there is none.
    std::expected<LowShardId, LowLoweringError> local_shard(MidValueId value, std::uint16_t tile) const;
    // The tile, extents and type of a shard the table holds: the lookups plans make.
    std::uint16_t tile_of(LowShardId shard) const { return shards[shard.index()].tile; }
    const ShardExtents& extents_of(LowShardId shard) const { return shards[shard.index()].extents; }
    const TensorType& type_of(LowShardId shard) const { return *shards[shard.index()].tensor_type; }
    std::uint16_t tile_count() const { return config.tile_count; }
    ExchangeMode exchange() const { return config.exchange; }
    const SourceIndex& source_index(MidValueId value) const {
        return cached_source_index(*this, value, index_cache.indexes);
    }
    // A view of the whole shard, with the shard's own extents. A shard the table does not hold
    // gives a view without extents.
    ShardView full_view(LowShardId shard) const;
    // The full view restricted, range by range and each against the extent as narrowed so far, to
    // [start, end) on the range's axis; `logical_end` keeps marking where real elements stop.
    // InvalidOperatorPlan for an axis the shard lacks, an empty range, or one outside the extent.
    std::expected<ShardView, LowLoweringError> narrow_view(LowShardId shard, support::ListView<AxisRange> ranges) const;

    // ---- Residency and exchange phases ----

    // A shard on `tile` that holds the whole of `source`: the source itself when it lies there,
    // else the region's earlier copy, else a new copy, recorded in `resident` and appended to the
    // list of `source` in `transfers`. So a shard is copied onto a tile at most once per region.
    // IdOverflow when the copy's id would pass 32 bits; InvalidOperatorPlan for a source the table
    // does not hold.
    std::expected<LowShardId, LowLoweringError> ensure_resident(LowShardId source, std::uint16_t tile,
                                                                ResidentCopies& resident, ShardTransfers& transfers);
    // A shard on `tile` holding `window` of `source`: the region's earlier copy of that window,
    // else a new copy holding the window alone, recorded in `copies` and in `transfers` under the
    // window. IdOverflow when the copy's id would pass 32 bits.
    std::expected<LowShardId, LowLoweringError> ensure_window(LowShardId source, const ShardExtents& window,
                                                              std::uint16_t tile, WindowCopies& copies,
                                                              ViewTransfers& transfers);
    // The views of one planned operand on `tile`: whole shards made resident, windows on the tile
    // read in place, windows from other tiles through ensure_window.
    std::expected<KernelOperand, LowLoweringError> read_operand(const PlannedOperand& operand, std::uint16_t tile,
                                                                ResidentCopies& resident, ShardTransfers& whole,
                                                                WindowCopies& copies, ViewTransfers& windows);
    // One phase of both kinds of transfers: whole-shard transfers alone as below, else every
    // transfer keyed by its source window, whole shards by their full views.
    std::expected<void, LowLoweringError> append_phase(ShardTransfers whole, ViewTransfers windows,
                                                       std::span<TileWorkList> tiles);
    // Turns the transfers into one phase, one transfer per key in key order, and appends its
    // Exchange entry to every list of `tiles`, whether or not the tile sends or receives: all
    // tiles take part in every exchange. No transfers make no phase; IdOverflow past 2^32 phases.
    std::expected<void, LowLoweringError> append_phase(ViewTransfers transfers, std::span<TileWorkList> tiles);
    // The same for a conversion's transfers, each source read through its full view.
    std::expected<void, LowLoweringError> append_phase(ShardTransfers transfers, std::span<TileWorkList> tiles);

    // ---- Pointwise kernels and conversions ----

    // One run of `kernel` per tile, writing the result's canonical shard there whole. An operand
    // is the input's canonical shard on that tile, whole, when that shard holds every element the
    // run reads (always, unless the input is broadcast along an axis its layout splits). Otherwise
    // the operand lists, in tile order, the full views of the input's canonical shards that hold
    // any of those elements (one of identical replicas), each made resident on the tile through
    // `resident`; the copies form one phase, appended to every tile before the runs.
    // ResultArity unless there is one result; UnknownValue for an unknown result or input;
    // IdOverflow for copies or the phase.
    std::expected<void, LowLoweringError> lower_pointwise(const MidOperation& operation, const TileKernelSpec& kernel,
                                                          const OperatorRequirements& requirements,
                                                          ResidentCopies& resident, std::span<TileWorkList> tiles);
    // The same with a residency map of its own.
    std::expected<void, LowLoweringError> lower_pointwise(const MidOperation& operation, const TileKernelSpec& kernel,
                                                          const OperatorRequirements& requirements,
                                                          std::span<TileWorkList> tiles);
    // The runs of a pointwise plan, with the copies and the phase they need.
    std::expected<void, LowLoweringError> build_pointwise(const PointwisePlan& plan, ResidentCopies& resident,
                                                          WindowCopies& copies, std::span<TileWorkList> tiles);
    // A precision cast or rearrangement: a conversion may move any element anywhere, so every
    // tile first gathers every shard of the input (through `resident`, in at most one phase) and
    // then runs the conversion kernel into its own shard of the result. ResultArity unless there
    // is one result; UnknownValue for an unknown result or input; InvalidOperatorPlan for a kind
    // that is no conversion.
    std::expected<void, LowLoweringError> lower_conversion(const MidOperation& operation, const MidOperationKind& kind,
                                                           ResidentCopies& resident, std::span<TileWorkList> tiles);
    // The runs of a conversion plan, after the phase that gathers their inputs.
    std::expected<void, LowLoweringError> build_conversion(const ConversionPlan& plan, ResidentCopies& resident,
                                                           WindowCopies& copies, std::span<TileWorkList> tiles);

    // ---- Blocked GEMM ----

    // Block steps over column blocks (outer) and inner blocks (inner): in each, every tile
    // multiplies its rows of the left operand, restricted to the inner block, by the right
    // operand's block, which one phase first copies from its tile to every other, and writes
    // (`initialize`, first inner block) or adds into (`accumulate`) its rows of the output's
    // column block. InvalidOperatorPlan unless there are two inputs, for zero or non-dividing
    // blocks, ranks below 2, a left operand whose rows on some tile are not its output rows there,
    // no right shard covering a column block or a window outside a shard;
    // ResultArity unless there is one result; UnknownValue for unknown operands.
    std::expected<void, LowLoweringError> lower_blocked_gemm(const MidOperation& operation,
                                                             const TileKernelSpec& initialize,
                                                             const TileKernelSpec& accumulate, std::uint32_t inner_block,
                                                             std::uint32_t output_column_block,
                                                             const OperatorRequirements& requirements,
                                                             std::span<TileWorkList> tiles);
    // The block steps of a GEMM plan. InvalidOperatorPlan for a window outside a shard;
    // UnknownValue for a tile without a left shard.
    std::expected<void, LowLoweringError> build_blocked_gemm(const GemmPlan& plan, WindowCopies& copies,
                                                             std::span<TileWorkList> tiles);

    // ---- Regions, operators and repeats ----

    // The work lists of one region, one per tile in tile order, with a residency map of its own.
    std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(std::span<const MidOperation> operations);
    // An operator, by its plan's dispatch alone; MissingOperatorPlan without a plan.
    std::expected<void, LowLoweringError> lower_operator(const MidOperation& operation, ResidentCopies& resident,
                                                         std::span<TileWorkList> tiles);
    // The same with a residency map of its own.
    std::expected<void, LowLoweringError> lower_operator(const MidOperation& operation, std::span<TileWorkList> tiles);
    // A counted loop, not unrolled: its body is lowered once, and every tile gets one Repeat entry
    // with its share of the body and its canonical shards of every loop value. InvalidRepeat when
    // the counts of inputs, results, arguments, yields or sequence elements disagree.
    std::expected<void, LowLoweringError> lower_repeat(const MidOperation& operation, const MidRepeat& repeat,
                                                       std::span<TileWorkList> tiles);
    // The loop of a repeat plan: its body lowered as a region, then every tile's bindings.
    std::expected<void, LowLoweringError> build_repeat(const RepeatPlan& plan, std::span<TileWorkList> tiles);
    // Any step's plan, built.
    std::expected<void, LowLoweringError> build_step(const StepPlan& plan, ResidentCopies& resident,
                                                     WindowCopies& copies, std::span<TileWorkList> tiles);

    friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

// A copy of `view` made with local_copy (see LoweringState).
inline ShardView local_copy(const ShardView& view) { return ShardView{view.shard, view.extents.local_copy()}; }

// An operand of the single view `view`.
inline KernelOperand single_view(ShardView view) {
    KernelOperand operand;
    operand.views.reserve(1);
    operand.views.push_back(std::move(view));
    return operand;
}

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::AxisRange, axis, start, end)
CODEGEN_DESCRIBE_RECORD(codegen::low::LoweringState, config, shards, canonical, phases)
