// Movements of data and joinings of two inputs: result shapes and refusals, the input element
// each result element copies against the movements and joinings written out with strides and
// loops here, and the input boxes that hold what a result box copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "codegen/graph.hpp"

namespace codegen::graph {
namespace {

using K = MovementKind;
using Dims = std::vector<std::uint32_t>;

// Each helper fills the six MovementFunction fields in the order kind, axes, shape, starts, steps,
// indices, and leaves the others empty. Tile keeps its repeat counts in the shape field. Gather
// keeps its axis as the only entry of axes and the indices' shape in the shape field, which is
// where moved_offsets reads them.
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
    // Worked cases: gathering axis 1 of [3, 4, 2] with indices of shape [2, 3] gives [3] + [2, 3]
    // + [2]. Slicing [5, 6] from (1, 5) by steps (2, -2) reads rows 1, 3 and columns 5, 3, 1.
    // Starting at 1 with step 2 over 3 reads 1, 3, 5, past extent 4. Step -1 over 3 reaches -1. A
    // start of 7 is accepted when the slice's extent is 0, since nothing is read.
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
        // The operation count is taken after host_input, so the refusal check compares only what
        // movement itself adds.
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
    // Strides run from the last axis, with stride 1, back to the first; each is the next stride
    // times the next extent, so [2, 3, 4] gives [12, 4, 1]. The test axis-- > 1 stops before axis
    // 0, and a rank-0 shape gets no strides without the index wrapping.
    std::vector<std::uint64_t> stride(shape.rank(), 1);
    for (std::size_t axis = shape.rank(); axis-- > 1;) stride[axis - 1] = stride[axis] * shape.dimensions[axis];
    return stride;
}

Dims position_of(const TensorShape& shape, std::uint64_t offset) {
    // Each axis takes the quotient of the offset by its stride and passes the remainder on. Offset
    // 17 of [2, 3, 4] is 1·12 + 5, then 5 is 1·4 + 1, which gives position [1, 1, 1].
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
    // This inverts position_of: position [1, 1, 1] of [2, 3, 4] gives 12 + 4 + 1 = 17.
    std::uint64_t offset = 0;
    for (std::size_t axis = 0; axis < shape.rank(); ++axis) offset += position[axis] * stride[axis];
    return offset;
}

// The movement of an input whose elements are their own offsets: result element r holds the
// input offset it copies. Transpose, slice and expand as strided views of the input; reshape
// keeps the order; tile and gather scatter each input element to the result places it fills.
std::vector<std::uint64_t> moved_offsets(const MovementFunction& f, const TensorShape& input, const TensorShape& output) {
    const auto in_stride = strides(input);
    // There is one slot per result element, and each slot is set to the input offset that element
    // copies.
    std::vector<std::uint64_t> moved(output.elements());
    // Tile and gather are modelled by scattering: each input element is written to every result
    // slot that copies it. Each result slot copies exactly one input element, so every slot gets
    // written.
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
                        // For tile {2, 3} of [2, 3], the result is [4, 9] with strides [9, 1].
                        // Input position [1, 2] in copy [1, 2] lands at (1·2 + 1)·9 + (2·3 + 2)·1
                        // = 35.
                        at += (std::uint64_t{copy[a]} * input.dimensions[a] + p[a]) * out_stride[a];
                    }
                    moved[at] = i;
                    // This advances copy like an odometer. The last axis counts fastest. An axis
                    // that reaches its repeat count f.shape[a] goes back to 0 and carries into the
                    // axis before it. A carry out of axis 0 leaves a at 0, which ends the loop
                    // after the last combination.
                    std::size_t a = input.rank();
                    while (a > 0 && ++copy[a - 1] == f.shape[a - 1]) copy[--a] = 0;
                    if (a == 0) break;
                }
            } else {
                // Every index j that names p's position on the gathered axis puts p at j.
                const std::uint32_t axis = f.axes[0];
                // The result axes are the input's axes before axis, then the indices' shape, then
                // the input's axes after axis; j is unflattened into its indices' position by
                // division and remainder. For gather(1, {3, 0, 3, 1, 2, 2}, {2, 3}) of [3, 4, 2],
                // the result [3, 2, 3, 2] has strides [12, 6, 2, 1]. Input [0, 2, 1] matches j = 4
                // at indices' position [1, 1] and lands at 0 + 6 + 2 + 1 = 9; it also matches j =
                // 5.
                const auto index_stride = strides(TensorShape(f.shape));
                for (std::size_t j = 0; j < f.indices.size(); ++j) {
                    if (f.indices[j] != p[axis]) continue;
                    std::uint64_t at = 0;
                    for (std::size_t a = 0; a < axis; ++a) at += p[a] * out_stride[a];
                    for (std::size_t k = 0; k < f.shape.size(); ++k) {
                        at += (j / index_stride[k] % f.shape[k]) * out_stride[axis + k];
                    }
                    // Input axis a after the gathered axis becomes result axis a + rank(indices) -
                    // 1. With an indices' shape of [], the gathered axis vanishes and these axes
                    // shift down by one.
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
    // Every other movement reads the input through a base offset plus one signed stride per result
    // axis. The result element at position q copies input offset base + Σ view[a]·q[a].
    std::vector<std::int64_t> view(output.rank(), 0);
    for (std::size_t a = 0; a < output.rank(); ++a) {
        switch (f.movement) {
            // Result axis a walks input axis f.axes[a]: transpose {2, 0, 1} of [2, 3, 4], whose
            // strides are [12, 4, 1], gives view [1, 12, 4].
            case K::Transpose: view[a] = static_cast<std::int64_t>(in_stride[f.axes[a]]); break;
            case K::Slice:
                // A slice keeps the input's rank, so result axis a is input axis a. The starts set
                // the base, and the steps, which may be negative, scale the strides. Slicing [5,
                // 6] from (1, 5) by (2, -2) gives base 1·6 + 5 = 11 and view [12, -2], so result
                // [1, 2] copies 11 + 12 - 4 = 19, which is input [3, 1].
                base += static_cast<std::int64_t>(f.starts[a] * in_stride[a]);
                view[a] = f.steps[a] * static_cast<std::int64_t>(in_stride[a]);
                break;
            case K::Expand: {
                // lead counts the result's new leading axes. Those axes, and input axes of extent
                // 1, get stride 0, so every result position along them reads the same element;
                // expanding [3, 1] to [2, 3, 4] gives view [0, 1, 0].
                const std::size_t lead = output.rank() - input.rank();
                const bool broadcast = a < lead || input.dimensions[a - lead] == 1;
                view[a] = broadcast ? 0 : static_cast<std::int64_t>(in_stride[a - lead]);
                break;
            }
            // A reshape keeps row-major order, so using the result's own strides maps each slot r
            // back to offset r.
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
    // The list is built once and shared by the element test and the box test. Every input and
    // result extent in it is at least 1, as random_box needs.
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
        // movement_result_shape gives the result shape without building a graph. Each result
        // position's source, from movement_source, is compared as an offset with the strided or
        // scattered model above.
        const auto output = movement_result_shape(c.function, c.input);
        ASSERT_TRUE(output.has_value()) << output.error();
        const auto expected = moved_offsets(c.function, c.input, *output);
        // in has the input's rank and is overwritten by each call to movement_source.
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
    // Here moved_offsets is itself checked against hand counts, which pins down the model that the
    // other tests rely on.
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

// A box [lo, hi) inside `shape` with at least one position along every axis.
std::pair<Dims, Dims> random_box(const TensorShape& shape, std::mt19937& random) {
    Dims lo(shape.rank());
    Dims hi(shape.rank());
    for (std::size_t a = 0; a < shape.rank(); ++a) {
        // Every extent must be at least 1, since the range ends at extent - 1. The two picks are
        // ordered, and the upper end is widened by one: picks 4 and 1 give [1, 5), so hi always
        // exceeds lo.
        std::uniform_int_distribution<std::uint32_t> pick(0, shape.dimensions[a] - 1);
        const std::uint32_t x = pick(random);
        const std::uint32_t y = pick(random);
        lo[a] = std::min(x, y);
        hi[a] = std::max(x, y) + 1;
    }
    return {lo, hi};
}

TEST(Movement, SourceBoxesHoldEverySourceAndAreTheSmallestButForReshape) {
    std::mt19937 random(17);
    for (const MoveCase& c : move_cases()) {
        SCOPED_TRACE(c.label);
        const TensorShape output = *movement_result_shape(c.function, c.input);
        const auto moved = moved_offsets(c.function, c.input, output);
        // Every movement except reshape must return exactly the bounding box of the sources. For
        // reshape the test only requires a box within the input that covers them.
        const bool smallest = c.function.movement != K::Reshape;
        for (int trial = 0; trial < 200; ++trial) {
            const auto [lo, hi] = random_box(output, random);
            // The bounds of the sources of the box's elements.
            Dims least(c.input.rank(), UINT32_MAX);
            // least starts at UINT32_MAX and most at 0, so the first source sets both. Each random
            // box holds at least one result element, and each element has a source, so both are
            // set before the comparisons.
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
                // in_hi is exclusive, so it must exceed the largest source and stay within the
                // input's extent.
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

// Joinings of two inputs.

JoinFunction concat(std::uint32_t axis) { return {JoinKind::Concat, axis, {}, {}}; }
// A selection keeps its mask's shape in the shape field and its row-major 0/1 values in the mask
// field; its axis field is set to 0.
JoinFunction select(Dims shape, Dims mask) { return {JoinKind::Select, 0, std::move(shape), std::move(mask)}; }

struct JoinShapeCase {
    const char* label;
    TensorShape first;
    TensorShape second;
    JoinFunction function;
    std::variant<TensorShape, std::string> expected;  // the result shape, or the InvalidShape message
};

TEST(Join, ResultShapesAndRefusalsThroughTheGraphAndRepeatBodies) {
    // Select broadcasts both inputs and the mask together: [2, 3], [3] and mask [2, 1] give [2,
    // 3], and [3], [1] and mask [2, 1] also give [2, 3], wider than either input. Concat needs
    // equal ranks, equal extents off the axis and an axis below the rank, so two scalars are
    // refused.
    const std::vector<JoinShapeCase> cases = {
        {"concat of columns", {2, 3}, {2, 5}, concat(1), TensorShape{2, 8}},
        {"concat of leading blocks", {1, 3, 4}, {2, 3, 4}, concat(0), TensorShape{3, 3, 4}},
        {"concat after an empty part", {2, 0}, {2, 4}, concat(1), TensorShape{2, 4}},
        {"concat of another rank", {2, 3}, {3}, concat(0), "inputs of shapes [2, 3] and [3] do not join along axis 0"},
        {"concat off-axis extents differ", {2, 3}, {3, 4}, concat(1),
         "inputs of shapes [2, 3] and [3, 4] do not join along axis 1"},
        {"concat axis out of range", {2, 3}, {2, 3}, concat(2),
         "inputs of shapes [2, 3] and [2, 3] do not join along axis 2"},
        {"concat of scalars", {}, {}, concat(0), "inputs of shapes [] and [] do not join along axis 0"},
        {"select, inputs broadcast", {2, 3}, {3}, select({2, 1}, {1, 0}), TensorShape{2, 3}},
        {"select, the mask widens the result", {3}, {1}, select({2, 1}, {0, 1}), TensorShape{2, 3}},
        {"select by a scalar mask", {4, 1}, {1, 5}, select({}, {1}), TensorShape{4, 5}},
        // An extent of 1 broadcasts to 0 as to any other.
        {"select by a mask of no elements", {4, 1}, {4, 1}, select({0}, {}), TensorShape{4, 0}},
        {"select, mask count", {2, 2}, {2, 2}, select({2, 2}, {1, 0, 1}),
         "the mask's shape [2, 2] does not hold its 3 elements"},
        {"select, empty mask of a scalar shape", {2}, {2}, select({}, {}),
         "the mask's shape [] does not hold its 0 elements"},
        {"select, mask value 2", {2}, {2}, select({2}, {1, 2}), "the mask holds a value other than 0 and 1"},
        {"select, inputs clash", {2, 3}, {4}, select({1}, {1}),
         "inputs of shapes [2, 3] and [4] and the mask of shape [1] cannot be broadcast"},
        {"select, the mask clashes", {2, 3}, {2, 3}, select({2}, {1, 0}),
         "inputs of shapes [2, 3] and [2, 3] and the mask of shape [2] cannot be broadcast"},
    };
    for (const JoinShapeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ComputeGraph graph;
        const ValueId x = *graph.host_input("x", c.first.dimensions);
        const ValueId y = *graph.host_input("y", c.second.dimensions);
        // The count is taken after both host inputs, so a refusal is checked only against the
        // changes join itself would make.
        const std::size_t operations = graph.operations().size();
        const auto result = graph.join(c.function, x, y);
        if (result) {
            // An accepted joining is a single operation whose inputs are x then y, in that order.
            EXPECT_EQ(graph.operations().back().kind, OperationKind(OperationKind::Join{c.function}));
            EXPECT_EQ(graph.operations().back().inputs, (std::vector<ValueId>{x, y}));
        } else {
            EXPECT_EQ(graph.operations().size(), operations) << "a refused joining leaves the graph as it was";
        }
        // The same joining of a repeat body's arguments.
        std::optional<TensorShape> in_body;
        // The repeat carries x and holds x and y invariant. The body joins the two invariants,
        // records the shape its builder gives the joined value and hands the carried x back
        // unchanged. A refused joining inside the body makes repeat fail with that same error.
        const auto looped = graph.repeat(1, {x}, {x, y}, {}, [&](RegionBuilder& body, const RepeatArguments& arguments)
                                             -> std::expected<std::vector<ValueId>, GraphError> {
            const auto inner = body.join(c.function, arguments.invariants[0], arguments.invariants[1]);
            if (!inner) return std::unexpected(inner.error());
            in_body = body.shapes().at(*inner);
            return std::vector{arguments.carried[0]};
        });
        if (const auto* shape = std::get_if<TensorShape>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << to_string(result.error());
            EXPECT_EQ(*graph.value_shape(*result), *shape);
            EXPECT_EQ(in_body, *shape);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), GraphError(GraphError::InvalidShape{std::get<std::string>(c.expected)}));
            ASSERT_FALSE(looped.has_value());
            EXPECT_EQ(looped.error(), result.error());
        }
    }
}

// The joining of two inputs whose elements are tagged with their input and offset: result
// element r holds the tag of the element it copies. A concatenation copies, for each position
// before the axis, the first input's block of positions on and after it, then the second's; a
// selection reads each input and the mask at the result position with extent-1 and missing
// leading axes held at 0.
struct Tag {
    // input is 0 for the first input and 1 for the second; offset is the element's row-major
    // offset in that input.
    std::size_t input;
    std::uint64_t offset;
    friend bool operator==(const Tag&, const Tag&) = default;
};

std::vector<Tag> joined_tags(const JoinFunction& f, const TensorShape& first, const TensorShape& second,
                             const TensorShape& output) {
    std::vector<Tag> joined;
    // outer is the product of the extents before the axis, and each input's block is its element
    // count divided by outer. For concat on axis 1 of [2, 3, 4] and [2, 2, 4], outer is 2 and the
    // blocks are 12 and 8. Result offsets 0–11 copy first 0–11, 12–19 copy second 0–7, 20–31 copy
    // first 12–23 and 32–39 copy second 8–15.
    if (f.join == JoinKind::Concat) {
        std::uint64_t outer = 1;
        for (std::size_t a = 0; a < f.axis; ++a) outer *= first.dimensions[a];
        // Taking max(outer, 1) keeps the division defined when an extent before the axis is 0; the
        // loop over outer then runs zero times.
        const std::uint64_t first_block = first.elements() / std::max<std::uint64_t>(outer, 1);
        const std::uint64_t second_block = second.elements() / std::max<std::uint64_t>(outer, 1);
        for (std::uint64_t o = 0; o < outer; ++o) {
            for (std::uint64_t i = 0; i < first_block; ++i) joined.push_back({0, o * first_block + i});
            for (std::uint64_t i = 0; i < second_block; ++i) joined.push_back({1, o * second_block + i});
        }
        return joined;
    }
    // read_at aligns the operand's axes with the result's trailing axes and holds extent-1 axes at
    // 0. For mask [3, 1] against result [2, 3, 4], lead is 1 and the strides are [1, 1], so result
    // [1, 2, 3] reads mask offset 2.
    const auto read_at = [&](const TensorShape& shape, const Dims& out) {
        const auto stride = strides(shape);
        const std::size_t lead = output.rank() - shape.rank();
        std::uint64_t at = 0;
        for (std::size_t a = 0; a < shape.rank(); ++a) {
            if (shape.dimensions[a] != 1) at += out[a + lead] * stride[a];
        }
        return at;
    };
    const TensorShape mask(f.shape);
    for (std::uint64_t r = 0; r < output.elements(); ++r) {
        const Dims out = position_of(output, r);
        // A mask value of 1 takes the first input, and any other value takes the second.
        const bool take_first = f.mask[read_at(mask, out)] == 1;
        joined.push_back(take_first ? Tag{0, read_at(first, out)} : Tag{1, read_at(second, out)});
    }
    return joined;
}

struct JoinCase {
    const char* label;
    TensorShape first;
    TensorShape second;
    JoinFunction function;
};

const std::vector<JoinCase>& join_cases() {
    static const std::vector<JoinCase> cases = {
        {"concat of leading blocks", {2, 3, 4}, {1, 3, 4}, concat(0)},
        {"concat of a middle axis", {2, 3, 4}, {2, 2, 4}, concat(1)},
        {"concat of the last axis", {2, 3, 1}, {2, 3, 5}, concat(2)},
        {"concat after an empty part", {3, 0}, {3, 4}, concat(1)},
        {"concat before an empty part", {3, 4}, {3, 0}, concat(1)},
        {"select, both inputs broadcast", {2, 1, 4}, {3, 1}, select({2, 3, 4}, {1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1,
                                                                              0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0})},
        {"select by a mask that broadcasts", {2, 3, 4}, {2, 3, 4}, select({3, 1}, {0, 1, 1})},
        {"select, the mask widens the result", {4}, {1, 4}, select({3, 1}, {1, 0, 1})},
        {"select by a scalar mask", {2, 3}, {3}, select({}, {0})},
    };
    return cases;
}

TEST(Join, EachResultElementCopiesTheElementTheJoiningNames) {
    for (const JoinCase& c : join_cases()) {
        SCOPED_TRACE(c.label);
        const auto output = join_result_shape(c.function, c.first, c.second);
        ASSERT_TRUE(output.has_value()) << output.error();
        const auto expected = joined_tags(c.function, c.first, c.second, *output);
        ASSERT_EQ(expected.size(), output->elements());
        // in starts at the result's rank, which is the most either input's position can need here.
        // It is cut to the chosen input's rank for offset_of and restored before the next call.
        Dims in(output->rank());
        for (std::uint64_t r = 0; r < output->elements(); ++r) {
            const Dims out = position_of(*output, r);
            // join_source returns the input the element comes from, 0 or 1, and writes that
            // element's position in that input.
            const std::size_t from = join_source(c.function, c.first, c.second, *output, out.data(), in.data());
            ASSERT_LE(from, 1U);
            in.resize((from == 0 ? c.first : c.second).rank());
            EXPECT_EQ((Tag{from, offset_of(from == 0 ? c.first : c.second, in)}), expected[r]) << "result element " << r;
            in.resize(output->rank());
        }
    }
}

TEST(Join, SourceBoxesHoldEverySourceTheSmallestForConcatTheBroadcastBoxForSelect) {
    std::mt19937 random(23);
    for (const JoinCase& c : join_cases()) {
        SCOPED_TRACE(c.label);
        const TensorShape output = *join_result_shape(c.function, c.first, c.second);
        const auto joined = joined_tags(c.function, c.first, c.second, output);
        const bool select = c.function.join == JoinKind::Select;
        for (int trial = 0; trial < 200; ++trial) {
            const auto [lo, hi] = random_box(output, random);
            for (std::size_t position = 0; position < 2; ++position) {
                const TensorShape& input = position == 0 ? c.first : c.second;
                SCOPED_TRACE("input " + std::to_string(position) + " of trial " + std::to_string(trial));
                // The bounds of the elements of this input the box copies; for a selection, of
                // every element it would copy whatever the mask (all of it 1 for the first input,
                // 0 for the second).
                JoinFunction reading = c.function;
                // Filling the mask with 1 for the first input, or with 0 for the second, makes the
                // model read that input at every result position. For a selection, the expected
                // box is therefore where the input broadcasts over the result box, whatever the
                // real mask holds.
                if (select) std::ranges::fill(reading.mask, position == 0 ? 1U : 0U);
                const auto sources = select ? joined_tags(reading, c.first, c.second, output) : joined;
                Dims least(input.rank(), UINT32_MAX);
                Dims most(input.rank(), 0);
                bool any = false;
                for (std::uint64_t r = 0; r < output.elements(); ++r) {
                    const Dims q = position_of(output, r);
                    bool inside = true;
                    for (std::size_t a = 0; a < output.rank(); ++a) inside = inside && lo[a] <= q[a] && q[a] < hi[a];
                    // For a concatenation only the result elements drawn from this input count, so
                    // a box lying wholly in the other input's part leaves any false.
                    if (!inside || sources[r].input != position) continue;
                    any = true;
                    const Dims p = position_of(input, sources[r].offset);
                    for (std::size_t a = 0; a < input.rank(); ++a) {
                        least[a] = std::min(least[a], p[a]);
                        most[a] = std::max(most[a], p[a]);
                    }
                }
                Dims in_lo(input.rank(), 7);
                Dims in_hi(input.rank(), 7);
                const bool reads = join_source_box(c.function, position, input, output, lo.data(), hi.data(),
                                                   in_lo.data(), in_hi.data());
                EXPECT_EQ(reads, any);
                // When join_source_box reports that this input is not read, the test requires only
                // that in_lo equal in_hi on every axis.
                if (!any) {
                    for (std::size_t a = 0; a < input.rank(); ++a) EXPECT_EQ(in_lo[a], in_hi[a]) << "an empty box";
                    continue;
                }
                for (std::size_t a = 0; a < input.rank(); ++a) {
                    SCOPED_TRACE("input axis " + std::to_string(a));
                    EXPECT_EQ(in_lo[a], least[a]);
                    EXPECT_EQ(in_hi[a], most[a] + 1);
                }
            }
        }
    }
}

}  // namespace
}  // namespace codegen::graph
