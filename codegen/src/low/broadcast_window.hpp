// The window of an input that one pointwise run reads, shared by pointwise lowering and the
// prediction of a lowering's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "codegen/graph/reads.hpp"
#include "codegen/low/program.hpp"
#include "codegen/mid/operator.hpp"

namespace codegen::low {

using graph::TensorShape;

// The positions [lo, hi) of each axis of an input that one run reads.
struct Window {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool empty = false;
};

// What the run writing `result` (extents of a result of shape `result_type`) reads of the input
// at `position`: graph::input_box of the result shard's real elements, the rule the simulator
// and the exchange lower bound follow too. A result shard without real elements (padding only)
// reads nothing.
//
// A GEMM kernel in a pointwise plan (a catalogue may dispatch one so) is given the shards on its
// tile and nothing more, as pointwise lowering gives every run: its inner range spans other
// tiles' rows, which only the blocked expansion brings, and a program that reads what its tiles
// lack is the simulator's to report.
inline Window needed_window(const ShardExtents& result, const TensorShape& result_type, const TensorShape& input_type,
                            const mid::TileKernelSpec& kernel, std::size_t position) {
    if (kernel.is<mid::TileKernelSpec::Gemm>()) return Window{{}, true};
    const graph::OperationKind kind = mid::kernel_operation(kernel);
    const std::size_t rank = result_type.rank();
    support::SmallVector<std::uint32_t, 6> lo(rank, 0);
    support::SmallVector<std::uint32_t, 6> hi(rank, 0);
    for (std::size_t axis = 0; axis < rank && axis < result.size(); ++axis) {
        lo[axis] = result[axis].start;
        hi[axis] = result[axis].logical_end;
    }
    support::SmallVector<std::uint32_t, 6> in_lo(input_type.rank(), 0);
    support::SmallVector<std::uint32_t, 6> in_hi(input_type.rank(), 0);
    Window window;
    window.empty = result.size() != rank || !graph::input_box(&kind, position, input_type, result_type, lo.data(),
                                                                hi.data(), in_lo.data(), in_hi.data());
    window.ranges.reserve(input_type.rank());
    for (std::size_t axis = 0; axis < input_type.rank(); ++axis) window.ranges.emplace_back(in_lo[axis], in_hi[axis]);
    return window;
}

// Whether a shard holds every real element of the window; an empty window needs nothing.
inline bool covers(const ShardExtents& extents, const Window& window) {
    if (window.empty) return true;
    if (extents.size() != window.ranges.size()) return false;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        if (extents[axis].start > window.ranges[axis].first ||
            extents[axis].logical_end < window.ranges[axis].second) {
            return false;
        }
    }
    return true;
}

// Whether a shard holds any real element of the window.
inline bool meets(const ShardExtents& extents, const Window& window) {
    if (window.empty || extents.size() != window.ranges.size()) return false;
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        const std::uint32_t lo = std::max(extents[axis].start, window.ranges[axis].first);
        const std::uint32_t hi = std::min(extents[axis].logical_end, window.ranges[axis].second);
        if (lo >= hi) return false;
    }
    return true;
}

}  // namespace codegen::low
