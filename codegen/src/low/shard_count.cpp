// The shard count of a lowering, counted from the operations before any shard is made.
#include "shard_count.hpp"

#include <set>
#include <span>

#include "codegen/support/saturating.hpp"

namespace codegen::low {

namespace {

using support::saturating_add;
using support::saturating_mul;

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
    return saturating_mul(columns / gemm.output_column_block, inner / gemm.inner_block);
}

std::uint64_t region_copies(const mid::MidGraph& graph, std::span<const mid::MidOperation> operations,
                            std::uint64_t tiles) {
    const std::uint64_t per_gather = saturating_mul(tiles, tiles == 0 ? 0 : tiles - 1);
    std::set<mid::MidValueId> gathered;
    std::uint64_t copies = 0;
    for (const mid::MidOperation& operation : operations) {
        if (operation.kind.is<mid::MidOperationKind::CastPrecision>() ||
            operation.kind.is<mid::MidOperationKind::Rearrange>()) {
            for (const mid::MidValueId input : operation.inputs) {
                if (gathered.insert(input).second) copies = saturating_add(copies, per_gather);
            }
        } else if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
            copies = saturating_add(copies, region_copies(graph, repeat->repeat.body.operations, tiles));
        } else if (operation.operator_plan) {
            if (const auto* gemm = operation.operator_plan->dispatch.get_if<mid::OperatorDispatch::BlockedGemm>()) {
                copies = saturating_add(
                    copies, saturating_mul(gemm_steps(graph, operation, *gemm), tiles == 0 ? 0 : tiles - 1));
            }
        }
    }
    return copies;
}

}  // namespace

std::uint64_t expected_shard_count(const mid::MidGraph& graph, std::uint16_t tiles) {
    return saturating_add(saturating_mul(graph.values.size(), tiles), region_copies(graph, graph.operations, tiles));
}

}  // namespace codegen::low
