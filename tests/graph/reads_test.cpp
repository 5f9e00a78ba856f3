// Which input box a result box reads, for every operation kind: against the elements each result
// element reads, written out here element by element for each kind, on random result boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/graph/reads.hpp"

namespace codegen::graph {
namespace {

using Dims = std::vector<std::uint32_t>;
// Calls `read(input position)` for every position of input `input` that result position `out`
// reads.
using ElementReads = std::function<void(std::size_t input, const Dims& out, const std::function<void(Dims)>& read)>;

// One operation under test: its kind (none for a conversion), its input shapes, its result shape,
// a reference listing of what each result element reads, and an optional inner range that is
// handed to input_box unchanged.
struct ReadCase {
    const char* label;
    std::optional<OperationKind> kind;  // none: a conversion
    std::vector<TensorShape> inputs;
    TensorShape output;
    ElementReads reads;
    // Only the GEMM step case sets this, and it must match the from/to range given to its
    // gemm_reads, or the reference and input_box describe different steps.
    std::optional<InnerRange> inner = std::nullopt;
};

// Every position of a shape, the last axis fastest.
void for_each_position(const Dims& lo, const Dims& hi, const std::function<void(const Dims&)>& f) {
    // If any axis has lo >= hi, the box holds no position and f is never called; for example, lo
    // {1,1} and hi {1,3} visit nothing. A rank-0 box passes this check and visits the empty
    // position once.
    for (std::size_t a = 0; a < lo.size(); ++a) {
        if (lo[a] >= hi[a]) return;
    }
    // An odometer. Step the last axis; when it reaches hi, reset it to lo and carry into the axis
    // before it. A carry past axis 0 ends the walk. For lo {0,0} and hi {2,2} the visits are
    // {0,0}, {0,1}, {1,0}, {1,1}.
    Dims at = lo;
    while (true) {
        f(at);
        std::size_t axis = at.size();
        while (axis > 0 && ++at[axis - 1] == hi[axis - 1]) {
            at[axis - 1] = lo[axis - 1];
            --axis;
        }
        if (axis == 0) return;
    }
}

// The input position of `out` under trailing-aligned broadcasting.
Dims broadcast_at(const TensorShape& input, const Dims& out) {
    // Input axis a lines up with result axis a + offset, and an axis of extent 1 always reads
    // position 0. For input {1,4} and out {1,2,3}, offset is 1 and the result is {0,3}. Every
    // case's inputs have rank at most the result's.
    Dims at(input.rank());
    const std::size_t offset = out.size() - input.rank();
    for (std::size_t a = 0; a < input.rank(); ++a) at[a] = input.dimensions[a] == 1 ? 0 : out[a + offset];
    return at;
}

// Each input reads exactly one element per result element: its broadcast position. The shapes are
// captured by value, so the lambda outlives the vector it was built from.
ElementReads elementwise(const std::vector<TensorShape>& inputs) {
    return [inputs](std::size_t i, const Dims& out, const auto& read) { read(broadcast_at(inputs[i], out)); };
}

// Input 0 reads row out[-2] across inner positions k in [from, to), and input 1 reads column
// out[-1] across the same k. When from == to, nothing is read.
ElementReads gemm_reads(TensorShape left, TensorShape right, std::uint32_t from, std::uint32_t to) {
    return [=](std::size_t i, const Dims& out, const auto& read) {
        const TensorShape& shape = i == 0 ? left : right;
        Dims at = broadcast_at(shape, out);  // batch axes; the last two are set below
        const std::size_t r = shape.rank();
        // The trailing two axes that broadcast_at filled from out are overwritten here for every
        // k. So only its batch axes matter, and an extent-1 batch axis reads 0.
        for (std::uint32_t k = from; k < to; ++k) {
            if (i == 0) {
                at[r - 2] = out[out.size() - 2];
                at[r - 1] = k;
            } else {
                at[r - 2] = k;
                at[r - 1] = out[out.size() - 1];
            }
            read(at);
        }
    };
}

// Input 0 reads its row out[-2] across the whole last axis. Every other input reads its entire
// trailing matrix, every row and every column, at the broadcast batch position. For input 0 the
// outer loop repeats identical reads, which leaves the min/max bounds unchanged.
ElementReads attention_reads(std::vector<TensorShape> inputs) {
    return [inputs](std::size_t i, const Dims& out, const auto& read) {
        const TensorShape& shape = inputs[i];
        const std::size_t r = shape.rank();
        Dims at = broadcast_at(shape, out);
        for (std::uint32_t row = 0; row < shape.dimensions[r - 2]; ++row) {
            for (std::uint32_t column = 0; column < shape.dimensions[r - 1]; ++column) {
                at[r - 2] = i == 0 ? out[out.size() - 2] : row;
                at[r - 1] = column;
                read(at);
            }
        }
    };
}

std::vector<ReadCase> cases() {
    using R = RowFunctionKind;
    // Shared result shape; most cases keep it, so a case names only what differs.
    const TensorShape x{2, 3, 4};
    std::vector<ReadCase> all;
    // Input 1 {1,4} has rank 2 against a rank-3 result: offset 1. Its extent-1 axis always reads
    // 0, so any result box reads just row 0 of it.
    all.push_back({"add broadcasting a row and a leading axis", OperationKind::Add{}, {{2, 3, 4}, {1, 4}}, x,
                   elementwise({{2, 3, 4}, {1, 4}})});
    all.push_back({"gelu", OperationKind::Gelu{}, {x}, x, elementwise({x})});
    all.push_back({"unary", OperationKind::Unary{UnaryFunction{}}, {x}, x, elementwise({x})});
    // Input 0 reads middle position 0 whatever the result row. Input 1 {3,1} aligns with result
    // axes 1 and 2, so it reads {out[1], 0}.
    all.push_back({"binary broadcasting an extent of 1", OperationKind::Binary{BinaryFunction{}}, {{2, 1, 4}, {3, 1}},
                   x, elementwise({{2, 1, 4}, {3, 1}})});
    // No kind: input_box receives nullptr and must treat the value as read element for element.
    all.push_back({"conversion", std::nullopt, {x}, x, elementwise({x})});
    // Result {2,4,3,6}. Left batch {2,1} broadcasts its 1 against 4, so it reads batch axis 1 at
    // 0. Right batch {4} aligns with result axis 1. The inner range is the full 0..5.
    all.push_back({"gemm with broadcast batches", OperationKind::Gemm{}, {{2, 1, 3, 5}, {4, 5, 6}}, {2, 4, 3, 6},
                   gemm_reads({2, 1, 3, 5}, {4, 5, 6}, 0, 5)});
    // A step over inner positions 2 and 3 only. Left reads columns 2..3 and right reads rows 2..3,
    // whatever the result box.
    all.push_back({"gemm step over inner positions 2 to 4", OperationKind::Gemm{}, {{3, 5}, {5, 6}}, {3, 6},
                   gemm_reads({3, 5}, {5, 6}, 2, 4), InnerRange{2, 4}});
    // Input 1's batch axis of extent 1 is read at 0 for both result batches.
    all.push_back({"attention with a broadcast key batch", OperationKind::FlashAttention{},
                   {{2, 3, 4}, {1, 5, 4}, {2, 5, 6}}, {2, 3, 6}, attention_reads({{2, 3, 4}, {1, 5, 4}, {2, 5, 6}})});
    // Axis 1 is dropped from the result {2,4}, so result axis 1 maps back to input axis 2. Each
    // element reads all 3 positions of the reduced axis.
    all.push_back({"sum over the middle axis, dropped", OperationKind::RowWise{RowWiseFunction{R::ReduceSum, {1}, false}},
                   {x}, {2, 4}, [](std::size_t, const Dims& out, const auto& read) {
                       for (std::uint32_t j = 0; j < 3; ++j) read({out[0], j, out[1]});
                   }});
    // Both reduced axes are kept, so each result element reads the whole 3x4 slab of its out[0].
    all.push_back({"softmax over the last two axes", OperationKind::RowWise{RowWiseFunction{R::Softmax, {1, 2}, true}},
                   {x}, x, [](std::size_t, const Dims& out, const auto& read) {
                       for (std::uint32_t j = 0; j < 3; ++j) {
                           for (std::uint32_t k = 0; k < 4; ++k) read({out[0], j, k});
                       }
                   }});
    // Input 0 reads the whole {3,4} slab of out[0]. Input 1 {3,4} reads its one position {out[1],
    // out[2]}, and input 2 {4} reads {out[2]}.
    all.push_back({"layer normalization from axis 1", OperationKind::LayerNormalization{{1, 1e-5f}},
                   {x, {3, 4}, {4}}, x, [](std::size_t i, const Dims& out, const auto& read) {
                       if (i == 1) return read({out[1], out[2]});
                       if (i == 2) return read({out[2]});
                       for (std::uint32_t j = 0; j < 3; ++j) {
                           for (std::uint32_t k = 0; k < 4; ++k) read({out[0], j, k});
                       }
                   }});
    // Result axis a takes input axis perm[a]: 0<-2, 1<-0, 2<-1. So the input position is {out[1],
    // out[2], out[0]}, and the result shape is {4,2,3}.
    all.push_back({"transpose", OperationKind::Movement{MovementFunction{MovementKind::Transpose, {2, 0, 1}, {}, {}, {}, {}}},
                   {x}, {4, 2, 3}, [](std::size_t, const Dims& out, const auto& read) { read({out[1], out[2], out[0]}); }});
    // Input 0 supplies result column 0. Input 1 supplies columns 1..4, shifted back by 1; for
    // example, out[2] = 3 reads input 1 at column 2. A box with lo[2] >= 1 reads nothing from
    // input 0.
    all.push_back({"concat along the last axis", OperationKind::Join{JoinFunction{JoinKind::Concat, 2, {}, {}}},
                   {{2, 3, 1}, x}, {2, 3, 5}, [](std::size_t i, const Dims& out, const auto& read) {
                       if (out[2] < 1 && i == 0) read(out);
                       if (out[2] >= 1 && i == 1) read({out[0], out[1], out[2] - 1});
                   }});
    return all;
}

TEST(InputBoxes, AreTheBoundsOfWhatEveryResultElementReads) {
    // A fixed seed keeps every trial, and so every failure, reproducible.
    std::mt19937 random(5);
    for (const ReadCase& c : cases()) {
        SCOPED_TRACE(c.label);
        const std::size_t rank = c.output.rank();
        for (int trial = 0; trial < 100; ++trial) {
            Dims lo(rank);
            Dims hi(rank);
            for (std::size_t a = 0; a < rank; ++a) {
                // Up to two positions past the result: padding, which reads nothing.
                std::uniform_int_distribution<std::uint32_t> pick(0, c.output.dimensions[a] + 1);
                const std::uint32_t p = pick(random);
                const std::uint32_t q = pick(random);
                lo[a] = std::min(p, q);
                // hi is max + 1, so each axis holds at least one position before clamping.
                hi[a] = std::max(p, q) + 1;
            }
            Dims real_hi(rank);
            // The reference walks only real positions, while input_box gets the unclamped hi and
            // must drop padding itself. If lo >= extent, the clamped axis is empty and nothing is
            // read.
            for (std::size_t a = 0; a < rank; ++a) real_hi[a] = std::min(hi[a], c.output.dimensions[a]);
            for (std::size_t i = 0; i < c.inputs.size(); ++i) {
                const TensorShape& input = c.inputs[i];
                // least starts at the largest value and most at 0, so the first read sets both.
                // most is exclusive, one past the largest position read.
                Dims least(input.rank(), UINT32_MAX);
                Dims most(input.rank(), 0);
                bool any = false;
                for_each_position(lo, real_hi, [&](const Dims& out) {
                    c.reads(i, out, [&](const Dims& at) {
                        any = true;
                        for (std::size_t a = 0; a < at.size(); ++a) {
                            least[a] = std::min(least[a], at[a]);
                            most[a] = std::max(most[a], at[a] + 1);
                        }
                    });
                });
                // Prefilled with 7, so a box that input_box leaves unwritten cannot pass as the
                // expected bounds or zeros.
                Dims in_lo(input.rank(), 7);
                Dims in_hi(input.rank(), 7);
                const bool reads = input_box(c.kind ? &*c.kind : nullptr, i, input, c.output, lo.data(), hi.data(),
                                             in_lo.data(), in_hi.data(), c.inner);
                SCOPED_TRACE("input " + std::to_string(i) + ", trial " + std::to_string(trial));
                // For example, concat input 0 must report false for any box with lo[2] >= 1.
                EXPECT_EQ(reads, any);
                if (any) {
                    EXPECT_EQ(in_lo, least);
                    EXPECT_EQ(in_hi, most);
                } else {
                    // An input that is not read must get an all-zero box, not leftover values.
                    EXPECT_EQ(in_lo, Dims(input.rank(), 0));
                    EXPECT_EQ(in_hi, Dims(input.rank(), 0));
                }
            }
        }
    }
}

TEST(InputBoxes, ReadNothingWhereThereIsNothingToRead) {
    const OperationKind add = OperationKind::Add{};
    const OperationKind gemm = OperationKind::Gemm{};
    Dims in_lo(2);
    Dims in_hi(2);
    // Each call refills the outputs with 9 at the input's rank, so a later check sees only what
    // this call wrote.
    const auto box = [&](const OperationKind& kind, std::size_t input, const TensorShape& shape, const TensorShape& output,
                         Dims lo, Dims hi, std::optional<InnerRange> inner = std::nullopt) {
        in_lo.assign(shape.rank(), 9);
        in_hi.assign(shape.rank(), 9);
        return input_box(&kind, input, shape, output, lo.data(), hi.data(), in_lo.data(), in_hi.data(), inner);
    };
    // An extent of 0 broadcast against 1 (a result of one row read from none): nothing to read.
    EXPECT_FALSE(box(add, 0, {4, 0}, {4, 1}, {0, 0}, {4, 1}));
    // The same addition with an extent of 1 instead of 0 does read.
    EXPECT_TRUE(box(add, 1, {4, 1}, {4, 1}, {0, 0}, {4, 1}));
    // A result box of padding only, and an empty result box.
    EXPECT_FALSE(box(add, 0, {4, 4}, {4, 4}, {4, 0}, {8, 4}));
    // Axis 0 runs from 1 to 1, so the box holds no position.
    EXPECT_FALSE(box(add, 0, {4, 4}, {4, 4}, {1, 1}, {1, 3}));
    // A GEMM step over no inner position, and a matrix product with an empty inner axis.
    EXPECT_FALSE(box(gemm, 0, {3, 5}, {3, 6}, {0, 0}, {3, 6}, InnerRange{4, 4}));
    // The right input's inner extent is 0, so no result element reads any of it.
    EXPECT_FALSE(box(gemm, 1, {0, 6}, {3, 6}, {0, 0}, {3, 6}));
    // The refusal still wrote zeros over the 9s.
    EXPECT_EQ(in_hi, (Dims{0, 0}));
    // Shapes that do not fit the kind: a position past its inputs, an input outranking the result.
    EXPECT_FALSE(box(add, 2, {4, 4}, {4, 4}, {0, 0}, {4, 4}));
    EXPECT_FALSE(box(gemm, 0, {2, 3, 5}, {3, 6}, {0, 0}, {3, 6}));
}

}  // namespace
}  // namespace codegen::graph
