// What a result element or a result box of an operation reads of each input.
#include "codegen/graph/reads.hpp"

#include <algorithm>
#include <variant>

#include "codegen/graph/functions.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::graph {

// The operator list expands here, and CODEGEN_IF_FUNCTION keeps a kind test only for the entries
// whose payload it accepts; any other kind falls through to false.
bool has_function(const OperationKind& kind) {
#define CODEGEN_HAS_FUNCTION_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_FUNCTION(payload, if (kind.is<OperationKind::Name>()) return true;)
    CODEGEN_OPERATORS(CODEGEN_HAS_FUNCTION_)
#undef CODEGEN_HAS_FUNCTION_
    return false;
}

// Gives, for each input axis, the result axis it follows, or nullopt where the input is read whole
// along it.
std::vector<std::optional<std::size_t>> read_axes(const OperationKind& kind, std::size_t position,
                                                  std::size_t input_rank, std::size_t output_rank) {
    if (const auto* rows = kind.get_if<OperationKind::RowWise>(); rows != nullptr && position == 0) {
        return row_axis_map(rows->function, input_rank);
    }
    // A copy's reads are boxes of their own (copied_box), not axes followed.
    if (copies(kind)) return std::vector<std::optional<std::size_t>>(input_rank);
    std::vector<std::optional<std::size_t>> axes;
    // Trailing-aligned: input rank 2 under result rank 4 follows result axes 2 and 3; an input of
    // higher rank than the result uses offset 0.
    const std::size_t offset = output_rank >= input_rank ? output_rank - input_rank : 0;
    const auto* normalization = kind.get_if<OperationKind::LayerNormalization>();
    for (std::size_t axis = 0; axis < input_rank; ++axis) {
        // The first input of a layer normalization is read whole from its normalized axis onward.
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

// Gives nullopt for kinds that do not copy; a movement always reports a box, while a join may
// report none for one input.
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

namespace {

// Inherits the call operator of every lambda given, so std::visit picks the lambda whose parameter
// matches the held alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// What one input reads of one result box; `lo` and `hi` hold the result's real elements, not
// empty. Each rule writes every axis of the input box.
struct BoxReads {
    const OperationKind& kind;
    std::size_t position;
    const TensorShape& input;
    const TensorShape& output;
    const std::uint32_t* lo;
    const std::uint32_t* hi;
    std::uint32_t* in_lo;
    std::uint32_t* in_hi;
    // The range of the contracted axis a matrix product reads; without one the whole axis is read.
    std::optional<InnerRange> inner;

    // Input axis `axis` follows result axis `at`: the same positions (cut to the input's extent),
    // or position 0 where the input's extent is 1.
    void follow(std::size_t axis, std::size_t at) const {
        const std::uint32_t extent = input.dimensions[axis];
        if (extent == 1) {
            in_lo[axis] = 0;
            in_hi[axis] = 1;
        } else {
            in_lo[axis] = lo[at];
            // The bound is cut to the input's extent and never below lo: with extent 5, box [3, 8)
            // reads [3, 5), and [6, 8) reads [6, 6), which input_box then treats as empty.
            in_hi[axis] = std::max(lo[at], std::min(hi[at], extent));
        }
    }
    void whole(std::size_t axis) const {
        in_lo[axis] = 0;
        in_hi[axis] = input.dimensions[axis];
    }
    void range(std::size_t axis, std::uint32_t from, std::uint32_t to) const {
        in_lo[axis] = from;
        // from is kept as the lower bound, and a reversed range becomes empty rather than
        // negative.
        in_hi[axis] = std::max(from, to);
    }

    // Every input axis trailing-aligned with the result's.
    bool broadcast() const {
        // An input of higher rank than the result cannot align and reads nothing.
        if (input.rank() > output.rank()) return false;
        const std::size_t offset = output.rank() - input.rank();
        for (std::size_t axis = 0; axis < input.rank(); ++axis) follow(axis, axis + offset);
        return true;
    }
    // The axes read_axes gives: followed, or read whole.
    bool function() const {
        const auto axes = read_axes(kind, position, input.rank(), output.rank());
        for (std::size_t axis = 0; axis < input.rank(); ++axis) {
            // An axis with no result axis, or one past the result's rank, is read whole.
            if (axes[axis] && *axes[axis] < output.rank()) {
                follow(axis, *axes[axis]);
            } else {
                whole(axis);
            }
        }
        return true;
    }
    // The batch axes (all but the last two) broadcast against the result's.
    void batch() const {
        const std::size_t offset = output.rank() - input.rank();
        // Only the axes before the last two; gemm and attention set the last two themselves.
        for (std::size_t axis = 0; axis + 2 < input.rank(); ++axis) follow(axis, axis + offset);
    }
    bool gemm() const {
        if (input.rank() < 2 || output.rank() < input.rank() || position > 1) return false;
        const std::size_t rank = input.rank();
        const std::size_t rows = output.rank() - 2;
        // The contracted axis is the first input's last axis and the second input's
        // second-to-last; with no range given, the whole axis is read.
        const InnerRange steps = inner.value_or(InnerRange{0, input.dimensions[position == 0 ? rank - 1 : rank - 2]});
        // An empty contracted range reads nothing.
        if (steps.lo >= steps.hi) return false;
        batch();
        if (position == 0) {
            // The first input's rows follow the result's rows; the second input's columns follow
            // the result's columns.
            follow(rank - 2, rows);
            range(rank - 1, steps.lo, steps.hi);
        } else {
            range(rank - 2, steps.lo, steps.hi);
            follow(rank - 1, rows + 1);
        }
        return true;
    }
    bool attention() const {
        if (input.rank() < 2 || output.rank() < input.rank() || position > 2) return false;
        const std::size_t rank = input.rank();
        batch();
        // Only the first input's rows follow the result's rows; the other two inputs read every
        // row, and each input reads its whole last axis.
        if (position == 0) {
            follow(rank - 2, output.rank() - 2);
        } else {
            whole(rank - 2);
        }
        whole(rank - 1);
        return true;
    }
    // Reached only for movements and joins, for which copied_box always gives a value.
    bool copied() const { return *copied_box(kind, position, input, output, lo, hi, in_lo, in_hi); }

    bool operator()() const {
        // A new operator fails to build here until its reads are stated.
        return std::visit(Overloaded{
                              [&](const OperationKind::Gemm&) { return gemm(); },
                              [&](const OperationKind::Gelu&) { return position == 0 && broadcast(); },
                              [&](const OperationKind::Add&) { return position < 2 && broadcast(); },
                              [&](const OperationKind::FlashAttention&) { return attention(); },
                              [&](const OperationKind::Unary&) { return function(); },
                              [&](const OperationKind::Binary&) { return function(); },
                              [&](const OperationKind::RowWise&) { return function(); },
                              [&](const OperationKind::LayerNormalization&) { return function(); },
                              [&](const OperationKind::Movement&) { return copied(); },
                              [&](const OperationKind::Join&) { return copied(); },
                              [&](const OperationKind::Repeat&) { return false; },
                          },
                          kind.as_variant());
    }
};

// Zeroes both bounds and returns false, so a caller can return it directly.
bool empty_box(std::size_t rank, std::uint32_t* in_lo, std::uint32_t* in_hi) {
    std::fill(in_lo, in_lo + rank, 0U);
    std::fill(in_hi, in_hi + rank, 0U);
    return false;
}

}  // namespace

// Writes the box of input `position` that result box [lo, hi) reads, and returns false with an
// all-zero box when it reads nothing.
bool input_box(const OperationKind* kind, std::size_t position, const TensorShape& input, const TensorShape& output,
               const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo, std::uint32_t* in_hi,
               std::optional<InnerRange> inner) {
    const std::size_t rank = output.rank();
    // The result's real elements.
    support::SmallVector<std::uint32_t, 6> real_lo(lo, lo + rank);
    support::SmallVector<std::uint32_t, 6> real_hi(rank, 0);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        // The result box's upper bounds are cut to the result's extents; a box left empty on any
        // axis reads nothing.
        real_hi[axis] = std::min(hi[axis], output.dimensions[axis]);
        if (real_lo[axis] >= real_hi[axis]) return empty_box(input.rank(), in_lo, in_hi);
    }
    if (kind == nullptr) {
        // A conversion reads its result's own positions.
        if (input.rank() != rank) return empty_box(input.rank(), in_lo, in_hi);
        std::copy(real_lo.begin(), real_lo.end(), in_lo);
        std::copy(real_hi.begin(), real_hi.end(), in_hi);
        return true;
    }
    const BoxReads reads{*kind, position, input, output, real_lo.data(), real_hi.data(), in_lo, in_hi, inner};
    if (!reads()) return empty_box(input.rank(), in_lo, in_hi);
    // A rule may leave an axis empty, and then the whole box is empty.
    for (std::size_t axis = 0; axis < input.rank(); ++axis) {
        if (in_lo[axis] >= in_hi[axis]) return empty_box(input.rank(), in_lo, in_hi);
    }
    return true;
}

// True when an input axis that a result axis follows has extent 0 while that result axis has
// elements: input [0, 4] under result [3, 4] gives true.
bool reads_missing_elements(const OperationKind& kind, support::ListView<TensorShape> inputs,
                            const TensorShape& output) {
    // An empty result reads nothing, and copies and repeats do not follow axes.
    if (output.elements() == 0 || copies(kind) || kind.is<OperationKind::Repeat>()) return false;
    // A matrix product and attention follow the result along their batch axes only.
    const bool batched = kind.is<OperationKind::Gemm>() || kind.is<OperationKind::FlashAttention>();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const TensorShape& input = inputs[i];
        // These are the inputs gemm and attention refuse, so they are skipped.
        if (batched && (input.rank() < 2 || input.rank() > output.rank())) continue;
        const auto axes = read_axes(kind, i, input.rank(), output.rank());
        // Only the batch axes, all but the last two, follow the result for a matrix product or
        // attention.
        const std::size_t followed = batched ? input.rank() - 2 : input.rank();
        for (std::size_t axis = 0; axis < followed; ++axis) {
            const auto at = axes[axis];
            if (at && *at < output.rank() && input.dimensions[axis] == 0 && output.dimensions[*at] != 0) return true;
        }
    }
    return false;
}

}  // namespace codegen::graph
