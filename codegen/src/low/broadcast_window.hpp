// The window of an input that one pointwise run reads, shared by pointwise lowering and the
// prediction of a lowering's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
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

// The positions of an input axis of `extent` that a run reads where the axis follows a result
// axis of `result_extent` covered by `covered`: the covered ones, or [0, 1) where the input
// broadcasts along it. A covered range without real elements (padding only) empties the window.
inline std::pair<std::uint32_t, std::uint32_t> followed_range(const ShardExtent& covered, std::uint32_t extent,
                                                             std::uint32_t result_extent, Window& window) {
    if (covered.start >= covered.logical_end) window.empty = true;
    if (extent != 1 || result_extent == 1) return {covered.start, std::min(covered.logical_end, extent)};
    return {0, 1};
}

// What the run writing `result` reads of the input at `position` whose shard on the run's tile
// is `own`: the result's real elements, with every broadcast axis (input extent 1 under a longer
// result axis) narrowed to [0, 1) and the result's extra leading axes dropped. Attention reads the
// whole key and value and every column of its query rows, so those axes are needed whole.
inline Window needed_window(const ShardExtents& result, const TensorShape& result_type, const TensorShape& input_type,
                            const mid::TileKernelSpec& kernel, std::size_t position) {
    const graph::OperationKind kind = mid::kernel_operation(kernel);
    if (graph::copies(kind)) {
        // A movement or a joining reads the box of the input that holds the elements its result
        // shard copies.
        Window window;
        std::vector<std::uint32_t> lo;
        std::vector<std::uint32_t> hi;
        for (std::size_t axis = 0; axis < result.size() && axis < result_type.rank(); ++axis) {
            lo.push_back(result[axis].start);
            hi.push_back(std::min(result[axis].logical_end, result_type.dimensions[axis]));
            if (lo.back() >= hi.back()) window.empty = true;
        }
        std::vector<std::uint32_t> in_lo(input_type.rank(), 0);
        std::vector<std::uint32_t> in_hi(input_type.rank(), 0);
        if (window.empty || lo.size() != result_type.rank() ||
            !*graph::copied_box(kind, position, input_type, result_type, lo.data(), hi.data(), in_lo.data(),
                                in_hi.data())) {
            window.empty = true;
        }
        for (std::size_t axis = 0; axis < input_type.rank(); ++axis) window.ranges.emplace_back(in_lo[axis], in_hi[axis]);
        return window;
    }
    if (graph::has_function(kind)) {
        // A function family: each input axis follows the result axis it is read at, or is read
        // whole; an axis of extent 1 under a longer result axis is read at position 0.
        const auto axes = graph::read_axes(kind, position, input_type.rank(), result_type.rank());
        Window window;
        // A result shard without real elements (padding only) reads nothing.
        for (const ShardExtent& covered : result) {
            if (covered.start >= covered.logical_end) window.empty = true;
        }
        window.ranges.reserve(axes.size());
        for (std::size_t axis = 0; axis < axes.size(); ++axis) {
            const std::uint32_t extent = input_type.dimensions[axis];
            std::uint32_t lo = 0;
            std::uint32_t hi = extent;
            if (const auto at = axes[axis]; at && *at < result.size()) {
                std::tie(lo, hi) = followed_range(result[*at], extent, result_type.dimensions[*at], window);
            }
            if (lo >= hi) window.empty = true;
            window.ranges.emplace_back(lo, hi);
        }
        return window;
    }
    const bool attention = kernel.is<mid::TileKernelSpec::FlashAttention>();
    const auto& result_shape = result_type.dimensions;
    const auto& input_shape = input_type.dimensions;
    const std::size_t rank = input_shape.size();
    const std::size_t offset = result_shape.size() >= rank ? result_shape.size() - rank : 0;
    Window window;
    window.ranges.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::uint32_t extent = input_shape[axis];
        const std::size_t result_axis = axis + offset;
        const bool whole = attention && (axis + 2 >= rank) && (position != 0 || axis + 1 == rank);
        std::uint32_t lo = 0;
        std::uint32_t hi = extent;
        if (!whole && result_axis < result.size()) {
            std::tie(lo, hi) = followed_range(result[result_axis], extent, result_shape[result_axis], window);
        }
        if (lo >= hi) window.empty = true;
        window.ranges.emplace_back(lo, hi);
    }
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
