// The size of a lowering, counted from the operations before any shard is made.
#include "shard_count.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <span>

#include "codegen/low/program.hpp"
#include "codegen/low/program_size.hpp"
#include "codegen/support/saturating.hpp"
#include "broadcast_window.hpp"
#include "codegen/low/shard_extents.hpp"

namespace codegen::low {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return support::saturating_add(a, b); }
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) { return support::saturating_mul(a, b); }

// The last padded extent of a value, or 0 when the value or its layout is unusable: such a
// lowering fails before it copies anything for the operation.
std::uint64_t last_padded_extent(const mid::MidGraph& graph, mid::MidValueId value) {
    if (value.index() >= graph.values.size()) return 0;
    const mid::TensorType& type = graph.values[value.index()].tensor_type;
    const auto padded = type.format.layout.padded_shape(type.shape);
    if (!padded || padded->dimensions.empty()) return 0;
    return padded->dimensions.back();
}

// Block steps of a GEMM: column blocks times inner blocks.
std::uint64_t gemm_steps(const mid::MidGraph& graph, const mid::MidOperation& operation,
                         const mid::OperatorDispatch::BlockedGemm& gemm) {
    if (operation.inputs.size() != 2 || operation.results.size() != 1) return 0;
    if (gemm.inner_block == 0 || gemm.output_column_block == 0) return 0;
    const std::uint64_t inner = last_padded_extent(graph, operation.inputs[0]);
    const std::uint64_t columns = last_padded_extent(graph, operation.results[0]);
    return multiply(columns / gemm.output_column_block, inner / gemm.inner_block);
}

// What a walk over the regions counts; every field saturates.
struct Counts {
    std::uint64_t copies = 0;          // exchange copies (shards beyond the canonical ones)
    std::uint64_t views = 0;           // views of runs and transfer sources
    std::uint64_t runs = 0;            // kernel runs
    std::uint64_t operands = 0;        // operands of kernel runs
    std::uint64_t phase_entries = 0;   // Exchange entries, one per phase and tile
    std::uint64_t shard_ids = 0;       // transfer destinations and loop bindings
    std::uint64_t repeat_entries = 0;  // Repeat entries and their bodies, one per loop and tile
};

// The whole-shard copies of one region: a value's shard on one tile copied onto another, found
// once per region by every conversion and every pointwise run that needs it.
struct RegionCopies {
    std::set<mid::MidValueId> gathered;  // values every tile holds whole after a conversion
    std::set<std::tuple<mid::MidValueId, std::uint64_t, std::uint64_t>> fetched;  // (value, from, onto)
};

// The extents of a value's canonical shards, or nothing for a value lowering refuses anyway.
std::optional<std::vector<ShardExtents>> value_extents(const mid::MidGraph& graph, mid::MidValueId value) {
    if (value.index() >= graph.values.size()) return std::nullopt;
    auto extents = shard_extents(graph.values[value.index()].tensor_type);
    if (!extents) return std::nullopt;
    return std::move(*extents);
}

// A pointwise operation's runs, and the copies its broadcast operands need, as pointwise lowering
// makes them: an operand is one view unless the tile's own shard lacks part of what the run reads.
void count_pointwise(const mid::MidGraph& graph, const mid::MidOperation& operation, bool attention,
                     std::uint64_t tiles, RegionCopies& region, Counts& counts) {
    const std::uint64_t inputs = operation.inputs.size();
    counts.runs = add(counts.runs, tiles);
    counts.operands = add(counts.operands, multiply(tiles, inputs));
    counts.views = add(counts.views, tiles);  // the outputs
    const auto result = operation.results.size() == 1 ? value_extents(graph, operation.results[0]) : std::nullopt;
    std::vector<std::optional<std::vector<ShardExtents>>> operands;
    for (const mid::MidValueId input : operation.inputs) operands.push_back(value_extents(graph, input));
    if (!result || result->size() != tiles) {
        counts.views = add(counts.views, multiply(tiles, inputs));
        return;
    }
    std::set<std::pair<mid::MidValueId, std::uint64_t>> sources;
    bool copied = false;
    for (std::uint64_t tile = 0; tile < tiles; ++tile) {
        for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
            const mid::MidValueId input = operation.inputs[position];
            const auto& shards = operands[position];
            if (!shards || shards->size() != tiles) {
                counts.views = add(counts.views, 1);
                continue;
            }
            const Window window = needed_window((*result)[tile], graph.values[operation.results[0].index()].tensor_type.shape,
                                                graph.values[input.index()].tensor_type.shape, attention, position);
            if (covers((*shards)[tile], window)) {
                counts.views = add(counts.views, 1);
                continue;
            }
            std::vector<const ShardExtents*> taken;
            for (std::uint64_t from = 0; from < tiles; ++from) {
                const ShardExtents& extents = (*shards)[from];
                if (!meets(extents, window)) continue;
                if (std::any_of(taken.begin(), taken.end(), [&](const ShardExtents* seen) { return *seen == extents; })) {
                    continue;
                }
                taken.push_back(&extents);
                counts.views = add(counts.views, 1);
                if (from == tile || region.gathered.contains(input)) continue;
                if (!region.fetched.emplace(input, from, tile).second) continue;
                copied = true;
                sources.emplace(input, from);
                counts.copies = add(counts.copies, 1);
                counts.shard_ids = add(counts.shard_ids, 1);
            }
        }
    }
    counts.views = add(counts.views, sources.size());  // one source view per transfer
    if (copied) counts.phase_entries = add(counts.phase_entries, tiles);
}

void count_region(const mid::MidGraph& graph, std::span<const mid::MidOperation> operations, std::uint64_t tiles,
                  Counts& counts) {
    const std::uint64_t others = tiles == 0 ? 0 : tiles - 1;
    RegionCopies region;
    for (const mid::MidOperation& operation : operations) {
        const std::uint64_t inputs = operation.inputs.size();
        if (operation.kind.is<mid::MidOperationKind::CastPrecision>() ||
            operation.kind.is<mid::MidOperationKind::Rearrange>()) {
            // Each input is gathered onto every tile once per region: one transfer per source
            // shard to every other tile, in one phase. Every run reads every shard of its input.
            bool copied = false;
            for (const mid::MidValueId input : operation.inputs) {
                if (!region.gathered.insert(input).second || tiles < 2) continue;
                // Copies a pointwise run fetched earlier in the region are reused.
                const auto first = region.fetched.lower_bound({input, 0, 0});
                if (first == region.fetched.end() || std::get<0>(*first) != input) {
                    copied = true;
                    counts.copies = add(counts.copies, multiply(tiles, others));
                    counts.shard_ids = add(counts.shard_ids, multiply(tiles, others));
                    counts.views = add(counts.views, tiles);
                    continue;
                }
                for (std::uint64_t from = 0; from < tiles; ++from) {
                    std::uint64_t missing = 0;
                    for (std::uint64_t onto = 0; onto < tiles; ++onto) {
                        if (onto != from && !region.fetched.contains({input, from, onto})) ++missing;
                    }
                    if (missing == 0) continue;
                    copied = true;
                    counts.copies = add(counts.copies, missing);
                    counts.shard_ids = add(counts.shard_ids, missing);
                    counts.views = add(counts.views, 1);
                }
            }
            if (copied) counts.phase_entries = add(counts.phase_entries, tiles);
            counts.runs = add(counts.runs, tiles);
            counts.operands = add(counts.operands, multiply(tiles, inputs));
            counts.views = add(counts.views, multiply(tiles, add(multiply(inputs, tiles), 1)));
        } else if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
            count_region(graph, repeat->repeat.body.operations, tiles, counts);
            std::uint64_t bindings = add(multiply(4, repeat->repeat.carried_inputs),
                                         multiply(2, repeat->repeat.invariant_inputs));
            for (const std::vector<mid::MidValueId>& sequence : repeat->repeat.iterated_inputs) {
                bindings = add(bindings, add(sequence.size(), 1));
            }
            counts.shard_ids = add(counts.shard_ids, multiply(tiles, bindings));
            counts.repeat_entries = add(counts.repeat_entries, tiles);
        } else if (operation.operator_plan) {
            if (const auto* gemm = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
                // Per step: one run per tile over three views, and one transfer of the right
                // block to every other tile.
                const std::uint64_t steps = gemm_steps(graph, operation, *gemm);
                counts.runs = add(counts.runs, multiply(steps, tiles));
                counts.operands = add(counts.operands, multiply(steps, multiply(tiles, 2)));
                counts.views = add(counts.views, multiply(steps, multiply(tiles, 3)));
                if (tiles > 1) {
                    counts.copies = add(counts.copies, multiply(steps, others));
                    counts.shard_ids = add(counts.shard_ids, multiply(steps, others));
                    counts.views = add(counts.views, steps);
                    counts.phase_entries = add(counts.phase_entries, multiply(steps, tiles));
                }
            } else if (const auto* pointwise = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::Pointwise>()) {
                count_pointwise(graph, operation, pointwise->kernel.is<mid::TileKernelSpec::FlashAttention>(), tiles,
                                region, counts);
            }
        }
    }
}

// The stored extents of every canonical shard: one list per value and tile, with its count
// header. Copies and views of whole shards share them; narrowed views store their own, which
// are not counted.
std::uint64_t canonical_extent_bytes(const mid::MidGraph& graph, std::uint16_t tiles) {
    std::uint64_t bytes = 0;
    for (const mid::MidValue& value : graph.values) {
        const std::uint64_t rank = value.tensor_type.shape.rank();
        if (rank != 0) bytes = add(bytes, multiply(tiles, add(16, multiply(rank, sizeof(ShardExtent)))));
    }
    return bytes;
}

}  // namespace

std::uint64_t expected_shard_count(const mid::MidGraph& graph, std::uint16_t tiles) {
    return predict_program_size(graph, tiles).shards;
}

ProgramSize predict_program_size(const mid::MidGraph& graph, std::uint16_t tiles) {
    Counts counts;
    count_region(graph, graph.operations, tiles, counts);
    ProgramSize size;
    size.shards = add(multiply(graph.values.size(), tiles), counts.copies);
    size.views = counts.views;
    std::uint64_t bytes = multiply(size.shards, sizeof(LowShard));
    bytes = add(bytes, canonical_extent_bytes(graph, tiles));
    bytes = add(bytes, multiply(size.views, sizeof(ShardView)));
    bytes = add(bytes, multiply(add(counts.runs, counts.phase_entries), sizeof(TileWork)));
    bytes = add(bytes, multiply(counts.repeat_entries, add(sizeof(TileWork), sizeof(TileWorkList))));
    bytes = add(bytes, multiply(counts.operands, sizeof(KernelOperand)));
    bytes = add(bytes, multiply(counts.shard_ids, sizeof(LowShardId)));
    size.bytes = bytes;
    return size;
}

}  // namespace codegen::low
