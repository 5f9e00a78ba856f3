// Movements of data: result shapes and refusals, the input element each result element copies
// against the movements written out with strides and loops here, and the input boxes that hold
// what a result box copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <variant>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

using K = MovementKind;
using Dims = std::vector<std::uint32_t>;

MovementFunction transpose(Dims permutation) { return {K::Transpose, std::move(permutation), {}, {}, {}, {}}; }
MovementFunction reshape(Dims shape) { return {K::Reshape, {}, std::move(shape), {}, {}, {}}; }
MovementFunction slice(Dims starts, std::vector<std::int32_t> steps, Dims shape) {
    return {K::Slice, {}, std::move(shape), std::move(starts), std::move(steps), {}};
}
MovementFunction expand(Dims shape) { return {K::Expand, {}, std::move(shape), {}, {}, {}}; }
MovementFunction tile(Dims repeats) { return {K::Tile, {}, std::move(repeats), {}, {}, {}}; }
MovementFunction gather(std::uint32_t axis, Dims indices, Dims indices_shape) {
    return {K::Gather, {axis}, std::move(indices_shape), {}, {}, std::move(indices)};
}

struct ShapeCase {
    const char* label;
    TensorShape input;
    MovementFunction function;
    std::variant<TensorShape, std::string> expected;  // the result shape, or the InvalidShape message
};

TEST(Movement, ResultShapesAndRefusalsThroughTheGraph) {
    const std::vector<ShapeCase> cases = {
        {"transpose", {2, 3, 4}, transpose({2, 0, 1}), TensorShape{4, 2, 3}},
        {"transpose of a scalar", {}, transpose({}), TensorShape{}},
        {"transpose repeats an axis", {2, 3}, transpose({0, 0}),
         "the permutation [0, 0] does not list every axis of a rank-2 input once"},
        {"transpose misses an axis", {2, 3}, transpose({1}),
         "the permutation [1] does not list every axis of a rank-2 input once"},
        {"transpose names no axis", {2, 3}, transpose({0, 2}),
         "the permutation [0, 2] does not list every axis of a rank-2 input once"},
        {"reshape", {2, 3, 4}, reshape({4, 6}), TensorShape{4, 6}},
        {"reshape to a scalar", {1, 1}, reshape({}), TensorShape{}},
        {"reshape of nothing", {0, 3}, reshape({3, 0, 5}), TensorShape{3, 0, 5}},
        {"reshape count", {2, 3}, reshape({4, 2}), "the shape [4, 2] does not hold the 6 elements of the input"},
        {"slice", {5, 6}, slice({1, 5}, {2, -2}, {2, 3}), TensorShape{2, 3}},
        {"slice keeps nothing", {5, 6}, slice({0, 7}, {1, 1}, {5, 0}), TensorShape{5, 0}},
        {"slice step 0", {5, 6}, slice({0, 0}, {1, 0}, {5, 1}), "the step of axis 1 is 0"},
        {"slice runs past the end", {4}, slice({1}, {2}, {3}), "the slice of axis 0 leaves the input's extent 4"},
        {"slice runs before the start", {4}, slice({1}, {-1}, {3}),
         "the slice of axis 0 leaves the input's extent 4"},
        {"slice starts outside", {4, 4}, slice({0, 4}, {1, -1}, {1, 1}),
         "the slice of axis 1 leaves the input's extent 4"},
        {"slice arity", {4, 4}, slice({0}, {1}, {4}), "a slice gives a start, a step and an extent for each of the input's 2 axes"},
        {"expand", {3, 1}, expand({2, 3, 4}), TensorShape{2, 3, 4}},
        {"expand a scalar", {}, expand({2, 2}), TensorShape{2, 2}},
        {"expand incompatible", {3}, expand({2, 4}), "the input does not expand to the shape [2, 4]"},
        {"expand to a lower rank", {2, 3}, expand({3}), "the input does not expand to the shape [3]"},
        {"tile", {2, 3}, tile({3, 1}), TensorShape{6, 3}},
        {"tile zero times", {2, 3}, tile({0, 2}), TensorShape{0, 6}},
        {"tile arity", {2, 3}, tile({2}), "a tile gives a repeat count for each of the input's 2 axes"},
        {"gather", {3, 4, 2}, gather(1, {3, 0, 3, 1, 2, 2}, {2, 3}), TensorShape{3, 2, 3, 2}},
        {"gather one index", {4, 2}, gather(0, {3}, {}), TensorShape{2}},
        {"gather index out of range", {3, 4}, gather(0, {1, 3}, {2}), "the index 3 is outside the axis of extent 3"},
        {"gather axis out of range", {3, 4}, gather(2, {0}, {1}), "a gather takes one axis of the input"},
        {"gather indices' shape", {3, 4}, gather(1, {0, 1, 2}, {2}),
         "the indices' shape [2] does not hold its 3 indices"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ComputeGraph graph;
        const ValueId x = *graph.host_input("x", c.input.dimensions);
        const std::size_t operations = graph.operations().size();
        const auto result = graph.movement(c.function, x);
        if (const auto* shape = std::get_if<TensorShape>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << to_string(result.error());
            EXPECT_EQ(*graph.value_shape(*result), *shape);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), GraphError(GraphError::InvalidShape{std::get<std::string>(c.expected)}));
            EXPECT_EQ(graph.operations().size(), operations) << "a refused movement leaves the graph as it was";
        }
    }
}

// Row-major strides, positions and offsets, written here apart from the library.
std::vector<std::uint64_t> strides(const TensorShape& shape) {
    std::vector<std::uint64_t> stride(shape.rank(), 1);
    for (std::size_t axis = shape.rank(); axis-- > 1;) stride[axis - 1] = stride[axis] * shape.dimensions[axis];
    return stride;
}

Dims position_of(const TensorShape& shape, std::uint64_t offset) {
    Dims position(shape.rank());
    const auto stride = strides(shape);
    for (std::size_t axis = 0; axis < shape.rank(); ++axis) {
        position[axis] = static_cast<std::uint32_t>(offset / stride[axis]);
        offset %= stride[axis];
    }
    return position;
}

std::uint64_t offset_of(const TensorShape& shape, const Dims& position) {
    const auto stride = strides(shape);
    std::uint64_t offset = 0;
    for (std::size_t axis = 0; axis < shape.rank(); ++axis) offset += position[axis] * stride[axis];
    return offset;
}

// The movement of an input whose elements are their own offsets: result element r holds the
// input offset it copies. Transpose, slice and expand as strided views of the input; reshape
// keeps the order; tile and gather scatter each input element to the result places it fills.
std::vector<std::uint64_t> moved_offsets(const MovementFunction& f, const TensorShape& input, const TensorShape& output) {
    const auto in_stride = strides(input);
    std::vector<std::uint64_t> moved(output.elements());
    if (f.movement == K::Tile || f.movement == K::Gather) {
        const auto out_stride = strides(output);
        for (std::uint64_t i = 0; i < input.elements(); ++i) {
            const Dims p = position_of(input, i);
            if (f.movement == K::Tile) {
                // Every combination of repeats: copy r along axis a lands at r * extent + p[a].
                std::vector<std::uint32_t> copy(input.rank(), 0);
                for (;;) {
                    std::uint64_t at = 0;
                    for (std::size_t a = 0; a < input.rank(); ++a) {
                        at += (std::uint64_t{copy[a]} * input.dimensions[a] + p[a]) * out_stride[a];
                    }
                    moved[at] = i;
                    std::size_t a = input.rank();
                    while (a > 0 && ++copy[a - 1] == f.shape[a - 1]) copy[--a] = 0;
                    if (a == 0) break;
                }
            } else {
                // Every index j that names p's position on the gathered axis puts p at j.
                const std::uint32_t axis = f.axes[0];
                const auto index_stride = strides(TensorShape(f.shape));
                for (std::size_t j = 0; j < f.indices.size(); ++j) {
                    if (f.indices[j] != p[axis]) continue;
                    std::uint64_t at = 0;
                    for (std::size_t a = 0; a < axis; ++a) at += p[a] * out_stride[a];
                    for (std::size_t k = 0; k < f.shape.size(); ++k) {
                        at += (j / index_stride[k] % f.shape[k]) * out_stride[axis + k];
                    }
                    for (std::size_t a = axis + 1; a < input.rank(); ++a) {
                        at += p[a] * out_stride[a + f.shape.size() - 1];
                    }
                    moved[at] = i;
                }
            }
        }
        return moved;
    }
    // A view: a base offset and one stride per result axis.
    std::int64_t base = 0;
    std::vector<std::int64_t> view(output.rank(), 0);
    for (std::size_t a = 0; a < output.rank(); ++a) {
        switch (f.movement) {
            case K::Transpose: view[a] = static_cast<std::int64_t>(in_stride[f.axes[a]]); break;
            case K::Slice:
                base += static_cast<std::int64_t>(f.starts[a] * in_stride[a]);
                view[a] = f.steps[a] * static_cast<std::int64_t>(in_stride[a]);
                break;
            case K::Expand: {
                const std::size_t lead = output.rank() - input.rank();
                const bool broadcast = a < lead || input.dimensions[a - lead] == 1;
                view[a] = broadcast ? 0 : static_cast<std::int64_t>(in_stride[a - lead]);
                break;
            }
            default: view[a] = static_cast<std::int64_t>(strides(output)[a]);  // reshape: the same order
        }
    }
    for (std::uint64_t r = 0; r < moved.size(); ++r) {
        const Dims q = position_of(output, r);
        std::int64_t at = base;
        for (std::size_t a = 0; a < output.rank(); ++a) at += view[a] * q[a];
        moved[r] = static_cast<std::uint64_t>(at);
    }
    return moved;
}

struct MoveCase {
    const char* label;
    TensorShape input;
    MovementFunction function;
};

const std::vector<MoveCase>& move_cases() {
    static const std::vector<MoveCase> cases = {
        {"transpose", {2, 3, 4}, transpose({2, 0, 1})},
        {"transpose of the last two axes", {3, 5, 4}, transpose({0, 2, 1})},
        {"reshape", {2, 3, 4}, reshape({4, 6})},
        {"reshape into more axes", {6, 4}, reshape({3, 2, 2, 2})},
        {"slice forwards and backwards", {5, 6}, slice({1, 5}, {2, -2}, {2, 3})},
        {"slice of one axis", {4, 7, 3}, slice({0, 2, 0}, {1, 1, 1}, {4, 4, 3})},
        {"slice backwards by one", {6}, slice({5}, {-1}, {6})},
        {"expand with new axes", {3, 1}, expand({2, 3, 4})},
        {"expand of a middle axis", {2, 1, 3}, expand({2, 4, 3})},
        {"tile", {2, 3}, tile({2, 3})},
        {"tile of the leading axis", {2, 2, 3}, tile({3, 1, 1})},
        {"gather into two axes", {3, 4, 2}, gather(1, {3, 0, 3, 1, 2, 2}, {2, 3})},
        {"gather one index", {4, 2}, gather(0, {2}, {})},
        {"gather of the last axis", {2, 5}, gather(1, {4, 4, 0}, {3})},
    };
    return cases;
}

TEST(Movement, EachResultElementCopiesTheElementTheMovementNames) {
    for (const MoveCase& c : move_cases()) {
        SCOPED_TRACE(c.label);
        const auto output = movement_result_shape(c.function, c.input);
        ASSERT_TRUE(output.has_value()) << output.error();
        const auto expected = moved_offsets(c.function, c.input, *output);
        Dims in(c.input.rank());
        for (std::uint64_t r = 0; r < output->elements(); ++r) {
            const Dims out = position_of(*output, r);
            movement_source(c.function, c.input, *output, out.data(), in.data());
            EXPECT_EQ(offset_of(c.input, in), expected[r]) << "result element " << r;
        }
    }
}

TEST(Movement, SmallSlicesAndGathersCopyTheElementsCountedByHand) {
    // [0 1 2 3 4 5] from 5 by -2: 5 3 1. Rows 2 and 0 of [[0 1] [2 3] [4 5]], then row 2 again.
    const std::tuple<MovementFunction, TensorShape, TensorShape, std::vector<std::uint64_t>> cases[] = {
        {slice({5}, {-2}, {3}), {6}, {3}, {5, 3, 1}},
        {gather(0, {2, 0, 2}, {3}), {3, 2}, {3, 2}, {4, 5, 0, 1, 4, 5}},
    };
    for (const auto& [function, input, output, expected] : cases) {
        EXPECT_EQ(moved_offsets(function, input, output), expected);
        Dims in(input.rank());
        for (std::uint64_t r = 0; r < output.elements(); ++r) {
            const Dims out = position_of(output, r);
            movement_source(function, input, output, out.data(), in.data());
            EXPECT_EQ(offset_of(input, in), expected[r]) << "result element " << r;
        }
    }
}

TEST(Movement, SourceBoxesHoldEverySourceAndAreTheSmallestButForReshape) {
    std::mt19937 random(17);
    for (const MoveCase& c : move_cases()) {
        SCOPED_TRACE(c.label);
        const TensorShape output = *movement_result_shape(c.function, c.input);
        const auto moved = moved_offsets(c.function, c.input, output);
        const bool smallest = c.function.movement != K::Reshape;
        for (int trial = 0; trial < 200; ++trial) {
            Dims lo(output.rank());
            Dims hi(output.rank());
            for (std::size_t a = 0; a < output.rank(); ++a) {
                std::uniform_int_distribution<std::uint32_t> pick(0, output.dimensions[a] - 1);
                const std::uint32_t x = pick(random);
                const std::uint32_t y = pick(random);
                lo[a] = std::min(x, y);
                hi[a] = std::max(x, y) + 1;
            }
            // The bounds of the sources of the box's elements.
            Dims least(c.input.rank(), UINT32_MAX);
            Dims most(c.input.rank(), 0);
            for (std::uint64_t r = 0; r < output.elements(); ++r) {
                const Dims q = position_of(output, r);
                bool inside = true;
                for (std::size_t a = 0; a < output.rank(); ++a) inside = inside && lo[a] <= q[a] && q[a] < hi[a];
                if (!inside) continue;
                const Dims p = position_of(c.input, moved[r]);
                for (std::size_t a = 0; a < c.input.rank(); ++a) {
                    least[a] = std::min(least[a], p[a]);
                    most[a] = std::max(most[a], p[a]);
                }
            }
            Dims in_lo(c.input.rank());
            Dims in_hi(c.input.rank());
            movement_source_box(c.function, c.input, output, lo.data(), hi.data(), in_lo.data(), in_hi.data());
            for (std::size_t a = 0; a < c.input.rank(); ++a) {
                SCOPED_TRACE("input axis " + std::to_string(a) + " of trial " + std::to_string(trial));
                EXPECT_LE(in_lo[a], least[a]);
                EXPECT_GT(in_hi[a], most[a]);
                EXPECT_LE(in_hi[a], c.input.dimensions[a]);
                if (smallest) {
                    EXPECT_EQ(in_lo[a], least[a]);
                    EXPECT_EQ(in_hi[a], most[a] + 1);
                }
            }
        }
    }
}

}  // namespace
}  // namespace codegen::graph
