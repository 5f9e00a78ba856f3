// The movements of data and the joinings of two inputs: result shapes, the input element each
// result element copies, and the input box a result box copies from.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "codegen/graph/functions.hpp"

namespace codegen::graph {

namespace {

// The macro turns each entry of the movement and join lists into its file name, so index i of
// either array is read as the kind whose enum value is i, both by the name lookups and by the
// reverse searches.
#define CODEGEN_MOVEMENT_NAME_(Name, file_name) std::string_view(file_name),
constexpr std::array movement_names{CODEGEN_MOVEMENTS(CODEGEN_MOVEMENT_NAME_)};
constexpr std::array join_names{CODEGEN_JOINS(CODEGEN_MOVEMENT_NAME_)};
#undef CODEGEN_MOVEMENT_NAME_

// Wraps a message as the error side, so any function here returning std::expected with a string
// error can return it directly.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// Formats any container with size() and indexing as "[a, b, c]"; an empty one gives "[]", and [2,
// 8] gives "[2, 8]".
std::string list_text(const auto& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Multiplies the values, saturating at the 64-bit maximum: an empty list gives 1, and a zero keeps
// the count at 0 unless an overflow came before it, in which case the maximum is returned at once.
std::uint64_t product(const auto& values) {
    std::uint64_t count = 1;
    for (const auto value : values) {
        // count * value overflows exactly when count exceeds max / value; for value 2 and count
        // 2^63, max / 2 is 2^63 - 1, so the product saturates.
        if (value != 0 && count > std::numeric_limits<std::uint64_t>::max() / value) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        count *= value;
    }
    return count;
}

// The row-major offset of `position` in `shape`, and the position of an offset.
std::uint64_t flat(const TensorShape& shape, const std::uint32_t* position) {
    std::uint64_t offset = 0;
    // Horner form, with no bounds check on `position`: shape [2, 3] and position [1, 2] give 1 * 3
    // + 2 = 5.
    for (std::size_t axis = 0; axis < shape.rank(); ++axis) offset = offset * shape.dimensions[axis] + position[axis];
    return offset;
}

void unravel(const TensorShape& shape, std::uint64_t offset, std::uint32_t* position) {
    // Walks from the last axis, taking remainder then quotient: shape [2, 3] and offset 5 give 5 %
    // 3 = 2 and then 1 % 2 = 1, so [1, 2].
    for (std::size_t axis = shape.rank(); axis-- > 0;) {
        const std::uint32_t extent = shape.dimensions[axis];
        // An extent-0 axis writes 0 and zeroes the rest of the offset, so there is never a
        // division by zero.
        position[axis] = extent == 0 ? 0 : static_cast<std::uint32_t>(offset % extent);
        offset = extent == 0 ? 0 : offset / extent;
    }
}

// The smallest box of `input` that holds the row-major run of elements from the result box's
// first element [lo] to its last [hi - 1] in `output` (which holds as many elements): exact along
// the axes before the first on which the run's ends differ, their range there, and every position
// after.
void run_box(const TensorShape& input, const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi,
             std::uint32_t* in_lo, std::uint32_t* in_hi) {
    const std::size_t rank = input.rank();
    // A rank-0 input has no axes to write.
    if (rank == 0) return;
    std::vector<std::uint32_t> last(output.rank());
    // hi is exclusive, so the run's last element is hi - 1 on each axis; each result axis must
    // hold lo < hi.
    for (std::size_t axis = 0; axis < output.rank(); ++axis) last[axis] = hi[axis] - 1;
    std::vector<std::uint32_t> first_in(rank);
    std::vector<std::uint32_t> last_in(rank);
    // Both ends go through the same row-major offset a reshape keeps, so every element of the
    // result box lies on the run between them.
    unravel(input, flat(output, lo), first_in.data());
    unravel(input, flat(output, last.data()), last_in.data());
    bool differs = false;
    // Once the ends differ on an axis, later axes can take any position in between and are read
    // whole. With input [4, 6], result [24] and box [7, 15): offsets 7 and 14 give [1, 1] and [2,
    // 2], so the box is [1, 3) x [0, 6), covering offsets 6 to 17.
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (differs) {
            in_lo[axis] = 0;
            in_hi[axis] = input.dimensions[axis];
        } else {
            in_lo[axis] = first_in[axis];
            in_hi[axis] = last_in[axis] + 1;
            differs = first_in[axis] != last_in[axis];
        }
    }
}

// The position in `input` (trailing-aligned, an extent of 1 read at 0) of result position `out`,
// and the box of `input` under result box [lo, hi): how an expansion and a selection read.
void broadcast_source(const TensorShape& input, const TensorShape& output, const std::uint32_t* out, std::uint32_t* in) {
    // The result must have at least the input's rank; input axis i lines up with result axis i +
    // offset. With input [3, 1], result [2, 3, 4] and out [1, 2, 3], offset is 1 and in is [2, 0].
    const std::size_t offset = output.rank() - input.rank();
    for (std::size_t axis = 0; axis < input.rank(); ++axis) in[axis] = input.dimensions[axis] == 1 ? 0 : out[axis + offset];
}

void broadcast_box(const TensorShape& input, const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi,
                   std::uint32_t* in_lo, std::uint32_t* in_hi) {
    const std::size_t offset = output.rank() - input.rank();
    // An extent-1 axis reads only [0, 1) whatever the result box spans; other axes take the box's
    // bounds on their aligned result axis.
    for (std::size_t axis = 0; axis < input.rank(); ++axis) {
        const bool broadcast = input.dimensions[axis] == 1;
        in_lo[axis] = broadcast ? 0 : lo[axis + offset];
        in_hi[axis] = broadcast ? 1 : hi[axis + offset];
    }
}

// The position along a sliced axis of result position `at`.
std::int64_t sliced(const MovementFunction& function, std::size_t axis, std::uint32_t at) {
    // Signed 64-bit arithmetic lets a negative step walk below the start: start 5, step -2 and at
    // 2 give 1.
    return static_cast<std::int64_t>(function.starts[axis]) + static_cast<std::int64_t>(function.steps[axis]) * at;
}

}  // namespace

// No range check: the enum value must index the names array.
std::string_view movement_name(MovementKind movement) { return movement_names[static_cast<std::size_t>(movement)]; }

std::optional<MovementKind> movement_named(std::string_view file_name) {
    // The first name that matches wins; an unknown name gives nullopt.
    for (std::size_t i = 0; i < movement_names.size(); ++i) {
        if (movement_names[i] == file_name) return static_cast<MovementKind>(i);
    }
    return std::nullopt;
}

std::expected<TensorShape, std::string> movement_result_shape(const MovementFunction& function,
                                                              const TensorShape& input) {
    const std::size_t rank = input.rank();
    const auto& in = input.dimensions;
    switch (function.movement) {
        case MovementKind::Transpose: {
            std::vector<bool> seen(rank, false);
            // The axes must be a permutation: one entry per input axis, each below the rank and
            // none repeated, which `seen` catches on the second occurrence.
            bool valid = function.axes.size() == rank;
            TensorShape result;
            for (std::size_t i = 0; valid && i < rank; ++i) {
                const std::uint32_t axis = function.axes[i];
                valid = axis < rank && !seen[axis];
                if (valid) {
                    seen[axis] = true;
                    // Result axis i takes the extent of input axis axes[i]: input [2, 3, 4] with
                    // axes [2, 0, 1] gives [4, 2, 3].
                    result.dimensions.push_back(in[axis]);
                }
            }
            if (!valid) {
                return refuse("the permutation " + list_text(function.axes) + " does not list every axis of a rank-" +
                              std::to_string(rank) + " input once");
            }
            return result;
        }
        case MovementKind::Reshape: {
            // A product past 2^64 - 1 saturates and never matches.
            const std::uint64_t count = product(function.shape);
            // The element counts must match, so the requested extents can regroup the input in any
            // way.
            if (count == std::numeric_limits<std::uint64_t>::max() || count != input.elements()) {
                return refuse("the shape " + list_text(function.shape) + " does not hold the " +
                              std::to_string(input.elements()) + " elements of the input");
            }
            return TensorShape(support::ListView<std::uint32_t>(function.shape.data(), function.shape.size()));
        }
        case MovementKind::Slice: {
            // A slice needs exactly one start, step and extent per input axis.
            if (function.starts.size() != rank || function.steps.size() != rank || function.shape.size() != rank) {
                return refuse("a slice gives a start, a step and an extent for each of the input's " +
                              std::to_string(rank) + " axes");
            }
            for (std::size_t axis = 0; axis < rank; ++axis) {
                if (function.steps[axis] == 0) return refuse("the step of axis " + std::to_string(axis) + " is 0");
                // An empty axis reads nothing, so its start and step are not checked against the
                // input.
                if (function.shape[axis] == 0) continue;
                // Positions along an axis move linearly from the start, so the start and the last
                // position being inside the input puts every position inside. With extent 10,
                // start 8 and step -3, three positions end at 2, but four end at -1 and are
                // refused.
                const std::int64_t last = sliced(function, axis, function.shape[axis] - 1);
                if (function.starts[axis] >= in[axis] || last < 0 || last >= static_cast<std::int64_t>(in[axis])) {
                    return refuse("the slice of axis " + std::to_string(axis) + " leaves the input's extent " +
                                  std::to_string(in[axis]));
                }
            }
            return TensorShape(support::ListView<std::uint32_t>(function.shape.data(), function.shape.size()));
        }
        case MovementKind::Expand: {
            // Trailing-aligned: the target may add leading axes, and each input axis must be 1 or
            // equal to its aligned target extent. Input [3, 1] expands to [2, 3, 4].
            bool valid = function.shape.size() >= rank;
            const std::size_t offset = valid ? function.shape.size() - rank : 0;
            for (std::size_t axis = 0; valid && axis < rank; ++axis) {
                valid = in[axis] == 1 || in[axis] == function.shape[axis + offset];
            }
            if (!valid) return refuse("the input does not expand to the shape " + list_text(function.shape));
            return TensorShape(support::ListView<std::uint32_t>(function.shape.data(), function.shape.size()));
        }
        case MovementKind::Tile: {
            // `shape` holds one repeat count per axis; a count of 0 empties that axis.
            if (function.shape.size() != rank) {
                return refuse("a tile gives a repeat count for each of the input's " + std::to_string(rank) + " axes");
            }
            TensorShape result;
            for (std::size_t axis = 0; axis < rank; ++axis) {
                // Computed in 64 bits so an extent past 32 bits is refused rather than wrapped:
                // input [2, 3] with repeats [2, 1] gives [4, 3].
                const std::uint64_t extent = std::uint64_t{in[axis]} * function.shape[axis];
                if (extent > std::numeric_limits<std::uint32_t>::max()) return refuse("a tiled axis is too long");
                result.dimensions.push_back(static_cast<std::uint32_t>(extent));
            }
            return result;
        }
        case MovementKind::Gather: {
            // `shape` is the shape of the row-major index list `indices`, and each index picks a
            // position along the one gathered axis.
            if (function.axes.size() != 1 || function.axes[0] >= rank) {
                return refuse("a gather takes one axis of the input");
            }
            const std::uint32_t axis = function.axes[0];
            if (product(function.shape) != function.indices.size()) {
                return refuse("the indices' shape " + list_text(function.shape) + " does not hold its " +
                              std::to_string(function.indices.size()) + " indices");
            }
            for (const std::uint32_t index : function.indices) {
                if (index >= in[axis]) {
                    return refuse("the index " + std::to_string(index) + " is outside the axis of extent " +
                                  std::to_string(in[axis]));
                }
            }
            // The gathered axis is replaced by the index shape: input [5, 7] gathered on axis 0
            // with indices of shape [2, 3] gives [2, 3, 7].
            TensorShape result;
            for (std::size_t i = 0; i < axis; ++i) result.dimensions.push_back(in[i]);
            for (const std::uint32_t extent : function.shape) result.dimensions.push_back(extent);
            for (std::size_t i = axis + 1; i < rank; ++i) result.dimensions.push_back(in[i]);
            return result;
        }
    }
    // Reached only when the movement holds a value outside the listed kinds.
    return refuse("unknown movement");
}

// Writes into `in` the input position that result position `out` copies; `out` must lie inside
// `output`, and `function` must have passed movement_result_shape for this input.
void movement_source(const MovementFunction& function, const TensorShape& input, const TensorShape& output,
                     const std::uint32_t* out, std::uint32_t* in) {
    const std::size_t rank = input.rank();
    switch (function.movement) {
        case MovementKind::Transpose:
            // Result axis i came from input axis axes[i], so the position is sent back through the
            // permutation.
            for (std::size_t i = 0; i < rank; ++i) in[function.axes[i]] = out[i];
            return;
        case MovementKind::Reshape:
            // The element keeps its row-major offset across a reshape.
            unravel(input, flat(output, out), in);
            return;
        case MovementKind::Slice:
            for (std::size_t axis = 0; axis < rank; ++axis) {
                in[axis] = static_cast<std::uint32_t>(sliced(function, axis, out[axis]));
            }
            return;
        case MovementKind::Expand:
            broadcast_source(input, output, out, in);
            return;
        case MovementKind::Tile:
            // Each repeat starts the input axis again: extent 3 and result position 7 read
            // position 1.
            for (std::size_t axis = 0; axis < rank; ++axis) in[axis] = out[axis] % input.dimensions[axis];
            return;
        case MovementKind::Gather: {
            const std::size_t axis = function.axes[0];
            const std::size_t count = function.shape.size();
            for (std::size_t i = 0; i < axis; ++i) in[i] = out[i];
            std::uint64_t index = 0;
            // The result axes from `axis` on, `count` of them, give the row-major offset into
            // `indices`. With input [5, 7], axis 0, index shape [2, 3] and out [1, 2, 6], the
            // offset is 1 * 3 + 2 = 5 and in is [indices[5], 6].
            for (std::size_t i = 0; i < count; ++i) index = index * function.shape[i] + out[axis + i];
            in[axis] = function.indices[index];
            // Later input axes sit count - 1 axes further on in the result; an empty index shape
            // holds one index and drops the axis, so they read result axis i - 1.
            for (std::size_t i = axis + 1; i < rank; ++i) in[i] = out[i + count - 1];
            return;
        }
    }
}

// Writes the input box [in_lo, in_hi) that result box [lo, hi) copies from. The result box must be
// non-empty, since hi - 1 is read, and the input box may hold elements the result box does not
// copy.
void movement_source_box(const MovementFunction& function, const TensorShape& input, const TensorShape& output,
                         const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo, std::uint32_t* in_hi) {
    const std::size_t rank = input.rank();
    switch (function.movement) {
        case MovementKind::Transpose:
            for (std::size_t i = 0; i < rank; ++i) {
                in_lo[function.axes[i]] = lo[i];
                in_hi[function.axes[i]] = hi[i];
            }
            return;
        case MovementKind::Reshape: {
            // The axes fall into groups whose extents multiply to the same count on both sides
            // ([2, 8, 12] and [2, 8, 3, 4]: {2}, {8}, {12} ~ {3, 4}); a group of the result reads
            // only the same group of the input, so the box is one box per group.
            const std::size_t out_rank = output.rank();
            std::size_t i = 0;
            std::size_t j = 0;
            // Each group starts with one axis per side, taking extent 1 from a side whose axes are
            // used up, and the side with the smaller product takes axes until the products match.
            // For [2, 8, 12] and [2, 8, 3, 4], 12 against 3 takes 4 on the result side and stops
            // at 12.
            while (i < rank || j < out_rank) {
                const std::size_t first_in = i;
                const std::size_t first_out = j;
                std::uint64_t in_count = i < rank ? input.dimensions[i++] : 1;
                std::uint64_t out_count = j < out_rank ? output.dimensions[j++] : 1;
                while (in_count != out_count && (i < rank || j < out_rank)) {
                    // The input grows when its product is behind, and also when the result has no
                    // axes left, so the loop always advances.
                    if ((in_count < out_count && i < rank) || j >= out_rank) {
                        in_count *= input.dimensions[i++];
                    } else {
                        out_count *= output.dimensions[j++];
                    }
                }
                // Extent-1 axes that follow a group belong to it.
                while (in_count == out_count && i < rank && input.dimensions[i] == 1 && (j >= out_rank || output.dimensions[j] != 1)) ++i;
                while (in_count == out_count && j < out_rank && output.dimensions[j] == 1 && (i >= rank || input.dimensions[i] != 1)) ++j;
                const TensorShape in_group(support::ListView<std::uint32_t>(input.dimensions.data() + first_in, i - first_in));
                const TensorShape out_group(support::ListView<std::uint32_t>(output.dimensions.data() + first_out, j - first_out));
                // Each group's run is mapped on its own, with the pointers offset to the group's
                // first axis on each side.
                run_box(in_group, out_group, lo + first_out, hi + first_out, in_lo + first_in, in_hi + first_in);
            }
            return;
        }
        case MovementKind::Slice:
            for (std::size_t axis = 0; axis < rank; ++axis) {
                // The box's two ends land at a and b; with a negative step b lies below a, so min
                // and max order them, and the positions between them in steps of the step length
                // stay inside. Start 8, step -3 and box [0, 3) give [2, 9).
                const std::int64_t a = sliced(function, axis, lo[axis]);
                const std::int64_t b = sliced(function, axis, hi[axis] - 1);
                in_lo[axis] = static_cast<std::uint32_t>(std::min(a, b));
                in_hi[axis] = static_cast<std::uint32_t>(std::max(a, b) + 1);
            }
            return;
        case MovementKind::Expand:
            broadcast_box(input, output, lo, hi, in_lo, in_hi);
            return;
        case MovementKind::Tile:
            for (std::size_t axis = 0; axis < rank; ++axis) {
                const std::uint32_t extent = input.dimensions[axis];
                // When the box's first and last positions fall in the same repeat, it maps to one
                // unbroken range. With extent 4, [5, 7) reads [1, 3), while [3, 6) crosses a
                // repeat and reads the whole axis.
                if (lo[axis] / extent == (hi[axis] - 1) / extent) {
                    in_lo[axis] = lo[axis] % extent;
                    in_hi[axis] = (hi[axis] - 1) % extent + 1;
                } else {
                    in_lo[axis] = 0;
                    in_hi[axis] = extent;
                }
            }
            return;
        case MovementKind::Gather: {
            const std::size_t axis = function.axes[0];
            const std::size_t count = function.shape.size();
            // Axes around the gathered one copy the result box, with later axes shifted by count -
            // 1 as in movement_source.
            for (std::size_t i = 0; i < axis; ++i) {
                in_lo[i] = lo[i];
                in_hi[i] = hi[i];
            }
            for (std::size_t i = axis + 1; i < rank; ++i) {
                in_lo[i] = lo[i + count - 1];
                in_hi[i] = hi[i + count - 1];
            }
            // The smallest and largest index of the indices the box covers.
            std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
            std::uint32_t most = 0;
            // An odometer over the index axes of the result box, starting at its low corner.
            std::vector<std::uint32_t> at(lo + axis, lo + axis + count);
            for (;;) {
                std::uint64_t index = 0;
                for (std::size_t i = 0; i < count; ++i) index = index * function.shape[i] + at[i];
                least = std::min(least, function.indices[index]);
                most = std::max(most, function.indices[index]);
                std::size_t i = count;
                for (; i > 0; --i) {
                    // The last index axis advances first; an axis that reaches its bound resets to
                    // its low end and carries to the one before it.
                    if (++at[i - 1] < hi[axis + i - 1]) break;
                    at[i - 1] = lo[axis + i - 1];
                }
                // Every axis carried, so every index position in the box has been visited; with no
                // index axes the loop reads indices[0] once and stops here.
                if (i == 0) break;
            }
            // The box spans the least to the largest index read, including any positions between
            // them that no index names.
            in_lo[axis] = least;
            in_hi[axis] = most + 1;
            return;
        }
    }
}

// Trailing-aligned, a missing leading axis counts as 1; extents must match or one must be 1, and
// the result takes the other. [3, 1] and [2, 1, 4] give [2, 3, 4], while [0] and [1] give [0].
std::optional<TensorShape> broadcast_extents(const TensorShape& a, const TensorShape& b) {
    const std::size_t rank = std::max(a.rank(), b.rank());
    TensorShape result;
    for (std::size_t i = 0; i < rank; ++i) {
        const std::uint32_t x = i + a.rank() < rank ? 1 : a.dimensions[i + a.rank() - rank];
        const std::uint32_t y = i + b.rank() < rank ? 1 : b.dimensions[i + b.rank() - rank];
        if (x != y && x != 1 && y != 1) return std::nullopt;
        result.dimensions.push_back(x == 1 ? y : x);
    }
    return result;
}

// No range check: the enum value must index the names array.
std::string_view join_name(JoinKind join) { return join_names[static_cast<std::size_t>(join)]; }

std::optional<JoinKind> join_named(std::string_view file_name) {
    // The first name that matches wins; an unknown name gives nullopt.
    for (std::size_t i = 0; i < join_names.size(); ++i) {
        if (join_names[i] == file_name) return static_cast<JoinKind>(i);
    }
    return std::nullopt;
}

std::expected<TensorShape, std::string> join_result_shape(const JoinFunction& function, const TensorShape& left,
                                                          const TensorShape& right) {
    switch (function.join) {
        case JoinKind::Concat: {
            const std::size_t axis = function.axis;
            // Both inputs must have the same rank, the axis must be one of theirs, and every other
            // extent must match.
            bool fits = left.rank() == right.rank() && axis < left.rank();
            for (std::size_t i = 0; fits && i < left.rank(); ++i) fits = i == axis || left.dimensions[i] == right.dimensions[i];
            if (!fits) {
                return refuse("inputs of shapes " + list_text(left.dimensions) + " and " + list_text(right.dimensions) +
                              " do not join along axis " + std::to_string(axis));
            }
            // Summed in 64 bits so an overflow is refused: [2, 3] and [2, 5] on axis 1 give [2,
            // 8].
            const std::uint64_t extent = std::uint64_t{left.dimensions[axis]} + right.dimensions[axis];
            if (extent > std::numeric_limits<std::uint32_t>::max()) return refuse("the joined axis is too long");
            TensorShape result = left;
            result.dimensions[axis] = static_cast<std::uint32_t>(extent);
            return result;
        }
        case JoinKind::Select: {
            // `shape` is the shape of the row-major `mask`, and the mask may hold only 0 and 1.
            if (product(function.shape) != function.mask.size()) {
                return refuse("the mask's shape " + list_text(function.shape) + " does not hold its " +
                              std::to_string(function.mask.size()) + " elements");
            }
            if (std::ranges::any_of(function.mask, [](std::uint32_t bit) { return bit > 1; })) {
                return refuse("the mask holds a value other than 0 and 1");
            }
            const TensorShape mask(support::ListView<std::uint32_t>(function.shape.data(), function.shape.size()));
            auto both = broadcast_extents(left, right);
            // The result broadcasts the two inputs and the mask together; when the inputs already
            // fail, the mask is not tried.
            auto all = both ? broadcast_extents(*both, mask) : both;
            if (!all) {
                return refuse("inputs of shapes " + list_text(left.dimensions) + " and " + list_text(right.dimensions) +
                              " and the mask of shape " + list_text(function.shape) + " cannot be broadcast");
            }
            return std::move(*all);
        }
    }
    return refuse("unknown joining");
}

// Writes the input position that result position `out` copies and returns which input holds it, 0
// for left and 1 for right.
std::size_t join_source(const JoinFunction& function, const TensorShape& left, const TensorShape& right,
                        const TensorShape& output, const std::uint32_t* out, std::uint32_t* in) {
    if (function.join == JoinKind::Concat) {
        const std::size_t axis = function.axis;
        // Positions before the left input's extent along the axis are in the left input; later
        // ones shift back by it, so with left extent 3, position 5 reads the right input at 2.
        const bool first = out[axis] < left.dimensions[axis];
        for (std::size_t i = 0; i < output.rank(); ++i) in[i] = out[i];
        if (!first) in[axis] -= left.dimensions[axis];
        return first ? 0 : 1;
    }
    // The mask's row-major offset under `out`, trailing-aligned, an extent of 1 read at 0: no
    // allocation, as this runs once per result element.
    const std::size_t offset = output.rank() - function.shape.size();
    // With mask shape [3, 1], result [2, 3, 4] and out [1, 2, 3], offset is 1 and at is (0 * 3 +
    // 2) * 1 + 0 = 2.
    std::uint64_t at = 0;
    for (std::size_t axis = 0; axis < function.shape.size(); ++axis) {
        const std::uint32_t extent = function.shape[axis];
        at = at * extent + (extent == 1 ? 0 : out[axis + offset]);
    }
    // A mask value of 1 picks the left input and 0 the right.
    const bool first = function.mask[at] != 0;
    broadcast_source(first ? left : right, output, out, in);
    return first ? 0 : 1;
}

// Writes the box that input `position`, of shape `input`, gives to result box [lo, hi), and
// returns false with an all-zero box when that input gives none of it.
bool join_source_box(const JoinFunction& function, std::size_t position, const TensorShape& input,
                     const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo,
                     std::uint32_t* in_hi) {
    if (function.join == JoinKind::Concat) {
        const std::size_t axis = function.axis;
        // Where the second input begins along the axis.
        const std::uint32_t split =
            position == 0 ? input.dimensions[axis] : output.dimensions[axis] - input.dimensions[axis];
        for (std::size_t i = 0; i < output.rank(); ++i) {
            in_lo[i] = lo[i];
            in_hi[i] = hi[i];
        }
        // The left input reads [lo, min(hi, split)) and the right input reads the part past split,
        // moved back by split. With left extent 3, result extent 8 and box [2, 6), the left reads
        // [2, 3) and the right [0, 3); box [4, 6) reads nothing of the left.
        const std::uint32_t from = position == 0 ? lo[axis] : std::max(lo[axis], split) - split;
        const std::uint32_t to = position == 0 ? std::min(hi[axis], split) : (hi[axis] > split ? hi[axis] - split : 0);
        in_lo[axis] = std::min(from, to);
        in_hi[axis] = to;
        if (from < to) return true;
        for (std::size_t i = 0; i < output.rank(); ++i) in_lo[i] = in_hi[i] = 0;
        return false;
    }
    // Either input may supply any element of the box, whatever the mask holds, so each input's box
    // is its broadcast box.
    broadcast_box(input, output, lo, hi, in_lo, in_hi);
    return true;
}

}  // namespace codegen::graph
