// What one result element of a function-family operation reads of each input.
#include "codegen/graph/reads.hpp"

namespace codegen::graph {

bool has_function(const OperationKind& kind) {
#define CODEGEN_HAS_FUNCTION_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_FUNCTION(payload, if (kind.is<OperationKind::Name>()) return true;)
    CODEGEN_OPERATORS(CODEGEN_HAS_FUNCTION_)
#undef CODEGEN_HAS_FUNCTION_
    return false;
}

std::vector<std::optional<std::size_t>> read_axes(const OperationKind& kind, std::size_t position,
                                                  std::size_t input_rank, std::size_t output_rank) {
    if (const auto* rows = kind.get_if<OperationKind::RowWise>(); rows != nullptr && position == 0) {
        return row_axis_map(rows->function, input_rank);
    }
    // A copy's reads are boxes of their own (copied_box), not axes followed.
    if (copies(kind)) return std::vector<std::optional<std::size_t>>(input_rank);
    std::vector<std::optional<std::size_t>> axes;
    const std::size_t offset = output_rank >= input_rank ? output_rank - input_rank : 0;
    const auto* normalization = kind.get_if<OperationKind::LayerNormalization>();
    for (std::size_t axis = 0; axis < input_rank; ++axis) {
        if (normalization != nullptr && position == 0 && axis >= normalization->function.axis) {
            axes.emplace_back(std::nullopt);
        } else {
            axes.emplace_back(axis + offset);
        }
    }
    return axes;
}

bool copies(const OperationKind& kind) {
    return kind.is<OperationKind::Movement>() || kind.is<OperationKind::Join>();
}

std::optional<bool> copied_box(const OperationKind& kind, std::size_t position, const TensorShape& input,
                               const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi,
                               std::uint32_t* in_lo, std::uint32_t* in_hi) {
    if (const auto* movement = kind.get_if<OperationKind::Movement>()) {
        movement_source_box(movement->function, input, output, lo, hi, in_lo, in_hi);
        return true;
    }
    if (const auto* join = kind.get_if<OperationKind::Join>()) {
        return join_source_box(join->function, position, input, output, lo, hi, in_lo, in_hi);
    }
    return std::nullopt;
}

}  // namespace codegen::graph
