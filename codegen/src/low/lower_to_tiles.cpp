// The tile-lowering driver: regions walked in order, operators dispatched by plan, loops kept.
#include "codegen/low/lower_to_tiles.hpp"
#include "codegen/low/program_size.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "lowering_state.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/try.hpp"

namespace codegen::low {

namespace {

// The most entries reserved ahead in one tile's work list of a region.
constexpr std::uint64_t max_reserved_entries = 1 << 14;

// The last padded extent of a value's type, or 0 for a value without shards or a usable layout.
std::uint64_t last_padded_extent(const LoweringState& state, MidValueId value) {
    // The first canonical shard (the one on tile 0) stands for the whole value. An unknown value
    // gives 0 here rather than an error, because the result only sizes a reservation, and planning
    // reports the unknown value itself.
    const auto shards = state.value_shards(value);
    if (!shards) return 0;
    const TensorType& type = state.shards[shards->front().index()].tensor_type;
    const auto padded = type.format.layout.padded_shape(type.shape);
    if (!padded || padded->dimensions.empty()) return 0;
    return padded->dimensions.back();
}

// At most how many entries a region appends to each tile's work list: a conversion or a
// pointwise operator a phase and a run, a GEMM a phase and a run per block step, a loop one
// entry. Reserving them keeps the lists from regrowing entry by entry.
std::size_t region_entry_bound(const LoweringState& state, std::span<const MidOperation> operations) {
    // Each entry count is an upper estimate for one tile. Every tile gets the same reservation,
    // since each step appends to all tiles alike.
    std::uint64_t entries = 0;
    for (const MidOperation& operation : operations) {
        // A loop adds one Repeat entry to each tile. Its body goes into that entry's own list,
        // which the body's own lower_region reserves.
        if (operation.kind.is<MidOperationKind::Repeat>()) {
            entries += 1;
        } else if (!operation.kind.is<MidOperationKind::Operator>()) {
            entries += 2;
        } else if (operation.operator_plan) {
            const auto* gemm = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
            // Any dispatch other than a blocked GEMM is treated like pointwise: at most one phase
            // and one run.
            if (gemm == nullptr) {
                entries += 2;
            } else if (operation.inputs.size() == 2 && operation.results.size() == 1 && gemm->inner_block != 0 &&
                       gemm->output_column_block != 0) {
                // The number of block steps is the inner blocks times the column blocks. For
                // example, a left padded extent of 256 with inner_block 64 gives 4 inner blocks,
                // and an output extent of 128 with column block 32 gives 4 column blocks, so 16
                // steps and 32 entries. A GEMM with the wrong arity or a zero block adds nothing.
                const std::uint64_t inner = last_padded_extent(state, operation.inputs[0]) / gemm->inner_block;
                const std::uint64_t columns =
                    last_padded_extent(state, operation.results[0]) / gemm->output_column_block;
                entries += 2 * std::min(support::saturating_mul(inner, columns), max_reserved_entries);
            }
        }
        // Stopping at the cap keeps the sum from overflowing and keeps any reservation at most
        // 16384 entries.
        if (entries >= max_reserved_entries) return max_reserved_entries;
    }
    return static_cast<std::size_t>(entries);
}

}  // namespace

// Dispatch order matters. A Repeat is taken first, then any other non-operator kind becomes a
// conversion, then an operator needs a plan whose dispatch is pointwise or blocked GEMM, and any
// other dispatch is InvalidOperatorPlan. The function is templated on the table so that lowering
// (LoweringState) and size prediction (CanonicalTable) derive the same plans.
template <class Table>
std::expected<StepPlan, LowLoweringError> plan_step(const Table& table, const MidOperation& operation) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
        CODEGEN_TRY(plan, plan_repeat(operation, repeat->repeat));
        return StepPlan(plan);
    }
    if (!operation.kind.is<MidOperationKind::Operator>()) {
        CODEGEN_TRY(plan, plan_conversion(table, operation, operation.kind));
        return StepPlan(std::move(plan));
    }
    if (!operation.operator_plan) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
    const mid::OperatorPlan& plan = *operation.operator_plan;
    if (const auto* pointwise = plan.dispatch.get_if<mid::OperatorDispatch::Pointwise>()) {
        CODEGEN_TRY(planned, plan_pointwise(table, operation, pointwise->kernel, plan.requirements));
        return StepPlan(std::move(planned));
    }
    const auto* gemm = plan.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
    if (!gemm) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    CODEGEN_TRY(planned, plan_blocked_gemm(table, operation, *gemm, plan.requirements));
    return StepPlan(std::move(planned));
}

// Only these two tables are instantiated. A third table type needs its own line here.
template std::expected<StepPlan, LowLoweringError> plan_step(const LoweringState&, const MidOperation&);
template std::expected<StepPlan, LowLoweringError> plan_step(const CanonicalTable&, const MidOperation&);

std::expected<std::vector<TileWorkList>, LowLoweringError> LoweringState::lower_region(
    std::span<const MidOperation> operations) {
    // One list per tile, the list of tile t at position t, which later steps index by tile number.
    std::vector<TileWorkList> tiles(config.tile_count);
    const std::size_t entries = region_entry_bound(*this, operations);
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
        tiles[tile].tile = static_cast<std::uint16_t>(tile);
        tiles[tile].work.reserve(entries);
    }
    // The residency and window maps live for the whole region, so a shard or window copied onto a
    // tile by one step is reused by later steps of the same region instead of copied again.
    ResidentCopies resident(config.tile_count);
    WindowCopies copies;
    for (const MidOperation& operation : operations) {
        // Each operation is planned and then built before the next is planned, so a plan sees
        // every shard and phase appended by earlier steps. The first failure abandons the partly
        // built lists.
        CODEGEN_TRY(plan, plan_step(*this, operation));
        CODEGEN_CHECK(build_step(plan, resident, copies, tiles));
    }
    return tiles;
}

std::expected<void, LowLoweringError> LoweringState::build_step(const StepPlan& plan, ResidentCopies& resident,
                                                                WindowCopies& copies, std::span<TileWorkList> tiles) {
    if (const auto* conversion = std::get_if<ConversionPlan>(&plan)) {
        return build_conversion(*conversion, resident, copies, tiles);
    }
    if (const auto* pointwise = std::get_if<PointwisePlan>(&plan)) {
        return build_pointwise(*pointwise, resident, copies, tiles);
    }
    // A GEMM reads its right blocks through windows alone, so it takes no residency map.
    if (const auto* gemm = std::get_if<GemmPlan>(&plan)) return build_blocked_gemm(*gemm, copies, tiles);
    // A RepeatPlan is the only alternative left once the other three are ruled out.
    return build_repeat(std::get<RepeatPlan>(plan), tiles);
}

std::expected<void, LowLoweringError> LoweringState::lower_operator(const MidOperation& operation,
                                                                    std::span<TileWorkList> tiles) {
    // A fresh map means copies made here are not shared with any other call.
    ResidentCopies resident(config.tile_count);
    return lower_operator(operation, resident, tiles);
}

std::expected<void, LowLoweringError> LoweringState::lower_operator(const MidOperation& operation,
                                                                    ResidentCopies& resident,
                                                                    std::span<TileWorkList> tiles) {
    // Only operators are handled here: conversions and repeats go through plan_step, and this path
    // skips planning and calls the lowering functions directly.
    if (!operation.operator_plan) return std::unexpected(LowLoweringError::MissingOperatorPlan{});
    const mid::OperatorPlan& plan = *operation.operator_plan;
    if (const auto* pointwise = plan.dispatch.get_if<mid::OperatorDispatch::Pointwise>()) {
        return lower_pointwise(operation, pointwise->kernel, plan.requirements, resident, tiles);
    }
    const auto* gemm = plan.dispatch.get_if<mid::OperatorDispatch::BlockedGemm>();
    if (!gemm) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    return lower_blocked_gemm(operation, gemm->initialize, gemm->accumulate, gemm->inner_block,
                              gemm->output_column_block, plan.requirements, tiles);
}

namespace {

// Whether the loop's own counts agree: inputs are the carried then the invariant values, the body
// takes one argument per input and per sequence and yields one value per carried input, and
// every sequence holds one value per iteration.
bool consistent(const MidOperation& operation, const MidRepeat& repeat) {
    const std::size_t carried = repeat.carried_inputs;
    // The sum is checked before it is formed, so a huge invariant count is rejected rather than
    // wrapping around.
    if (repeat.invariant_inputs > std::numeric_limits<std::size_t>::max() - carried) return false;
    // Example: 2 carried and 1 invariant input need 3 operation inputs and 2 results. With one
    // sequence, the body needs 4 arguments (carried, then invariant, then one per sequence) and 2
    // yields, and each sequence holds exactly count values.
    const std::size_t expected_inputs = carried + repeat.invariant_inputs;
    if (operation.inputs.size() != expected_inputs) return false;
    if (operation.results.size() != carried) return false;
    if (repeat.body.arguments.size() != expected_inputs + repeat.iterated_inputs.size()) return false;
    if (repeat.body.yields.size() != carried) return false;
    for (const std::vector<MidValueId>& sequence : repeat.iterated_inputs) {
        if (sequence.size() != repeat.count) return false;
    }
    return true;
}

}  // namespace

std::expected<RepeatPlan, LowLoweringError> plan_repeat(const MidOperation& operation, const MidRepeat& repeat) {
    if (!consistent(operation, repeat)) return std::unexpected(LowLoweringError::InvalidRepeat{});
    // The plan keeps pointers, so the operation and the repeat must outlive it.
    return RepeatPlan{&operation, &repeat};
}

std::expected<void, LowLoweringError> LoweringState::lower_repeat(const MidOperation& operation,
                                                                  const MidRepeat& repeat,
                                                                  std::span<TileWorkList> tiles) {
    CODEGEN_TRY(plan, plan_repeat(operation, repeat));
    return build_repeat(plan, tiles);
}

std::expected<void, LowLoweringError> LoweringState::build_repeat(const RepeatPlan& plan,
                                                                  std::span<TileWorkList> tiles) {
    const MidOperation& operation = *plan.operation;
    const MidRepeat& repeat = *plan.repeat;
    // The body is lowered once as a region of its own, with its own residency map. Copies made
    // outside the loop are therefore not reused inside it, while its shards and phases still go
    // into this state's tables.
    CODEGEN_TRY(body, lower_region(repeat.body.operations));

    const std::size_t carried = repeat.carried_inputs;
    const std::size_t expected_inputs = operation.inputs.size();
    for (std::size_t position = 0; position < tiles.size(); ++position) {
        const auto tile = static_cast<std::uint16_t>(position);
        // The tile's canonical shard of each value named, in binding order; the first failing
        // lookup is the one reported.
        std::optional<LowLoweringError> error;
        auto shard = [&](MidValueId value) {
            auto found = local_shard(value, tile);
            if (!found && !error) error = found.error();
            // Shard 0 lets every binding be visited despite a failed lookup. The recorded error is
            // returned before any entry is appended.
            return found.value_or(LowShardId(0));
        };
        RepeatRun run;
        run.count = repeat.count;
        for (std::size_t i = 0; i < carried; ++i) {
            // Four shards per carried value: the loop input, the body argument, the body yield and
            // the loop result, all on this tile.
            run.carried.push_back(RepeatCarried{shard(operation.inputs[i]), shard(repeat.body.arguments[i]),
                                                shard(repeat.body.yields[i]), shard(operation.results[i])});
        }
        for (std::size_t i = carried; i < expected_inputs; ++i) {
            run.invariants.push_back(RepeatInvariant{shard(operation.inputs[i]), shard(repeat.body.arguments[i])});
        }
        for (std::size_t j = 0; j < repeat.iterated_inputs.size(); ++j) {
            RepeatIterated iterated;
            iterated.inputs.reserve(repeat.iterated_inputs[j].size());
            for (const MidValueId value : repeat.iterated_inputs[j]) iterated.inputs.push_back(shard(value));
            // The sequence arguments follow the carried and invariant arguments in the body's
            // argument list, matching the order that consistent checks.
            iterated.argument = shard(repeat.body.arguments[expected_inputs + j]);
            run.iterated.push_back(std::move(iterated));
        }
        if (error) return std::unexpected(std::move(*error));
        // The body lists are this region's to give away: each tile's moves into its entry.
        TileWorkList body_list;
        // Each tile takes its own body list. A tile beyond the body's lists gets an empty one.
        if (position < body.size()) body_list = std::move(body[position]);
        run.body = std::move(body_list);
        tiles[position].work.emplace_back(TileWork::Repeat{std::move(run)});
    }
    return {};
}

// Every tile's Repeat entry names one shard per binding: four per carried value, two per
// invariant, and per sequence one per element and one for the argument.
void count_repeat_bindings(const RepeatPlan& plan, std::uint16_t tiles, SizeCounts& counts) {
    using support::saturating_add;
    using support::saturating_mul;
    const MidRepeat& repeat = *plan.repeat;
    // Example: 2 carried, 1 invariant and one sequence of 3 values give 8 + 2 + 4 = 14 shard ids
    // per tile, so 56 ids and 4 Repeat entries over 4 tiles.
    std::uint64_t bindings = saturating_add(saturating_mul(4, repeat.carried_inputs), saturating_mul(2, repeat.invariant_inputs));
    for (const std::vector<MidValueId>& sequence : repeat.iterated_inputs) {
        bindings = saturating_add(bindings, saturating_add(sequence.size(), 1));
    }
    counts.shard_ids = saturating_add(counts.shard_ids, saturating_mul(tiles, bindings));
    counts.repeat_entries = saturating_add(counts.repeat_entries, tiles);
}

bool count_region(const CanonicalTable& table, std::span<const MidOperation> operations, SizeCounts& counts) {
    // A fresh residency per region mirrors lower_region, so copies counted here match the ones the
    // builder makes.
    CountedResidency resident;
    for (const MidOperation& operation : operations) {
        const auto plan = plan_step(table, operation);
        // Any plan that fails to form makes the whole count unusable. The caller gets false, not a
        // partial count.
        if (!plan) return false;
        if (const auto* conversion = std::get_if<ConversionPlan>(&*plan)) {
            count_conversion(table, *conversion, resident, counts);
        } else if (const auto* pointwise = std::get_if<PointwisePlan>(&*plan)) {
            count_pointwise(table, *pointwise, resident, counts);
        } else if (const auto* gemm = std::get_if<GemmPlan>(&*plan)) {
            count_blocked_gemm(table, *gemm, resident, counts);
        } else {
            const RepeatPlan& repeat = std::get<RepeatPlan>(*plan);
            // The body is counted before its bindings, in the same order as build_repeat, and with
            // its own residency.
            if (!count_region(table, repeat.repeat->body.operations, counts)) return false;
            count_repeat_bindings(repeat, table.tile_count(), counts);
        }
    }
    return true;
}


std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph, const LowLoweringConfig& config) {
    // Zero tiles is rejected before any state is created or size predicted.
    if (config.tile_count == 0) return std::unexpected(LowLoweringError::EmptyTileGroup{});
    // The shard table is reserved once for every shard the plans will make, so that millions of
    // shards are never moved by regrowth.
    CODEGEN_TRY(state, LoweringState::create(graph, config, predict_program_size(graph, config).shards));
    CODEGEN_TRY(tiles, state.lower_region(graph.operations));

    LowProgram program;
    program.tile_count = config.tile_count;
    program.inputs.reserve(graph.inputs.size());
    for (const mid::MidInput& input : graph.inputs) {
        // Graph inputs and outputs must be values of the graph. Their shard lists are copied out
        // of the canonical table before it is moved.
        const auto shards = state.value_shards(input.value);
        if (!shards) return std::unexpected(shards.error());
        program.inputs.push_back(LowInput{input.name, input.kind, input.value, {shards->begin(), shards->end()}});
    }
    program.outputs.reserve(graph.outputs.size());
    for (const MidValueId output : graph.outputs) {
        CODEGEN_TRY(shards, state.value_shards(output));
        program.outputs.push_back(LowValue{output, {shards.begin(), shards.end()}});
    }
    // The state's tables are moved out last. The state is not used again after this point.
    program.shards = std::move(state.shards);
    program.exchange_phases = std::move(state.phases);
    program.tiles = std::move(tiles);
    return program;
}

}  // namespace codegen::low
