// Mid-level graphs built by hand for tile-lowering tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/mid.hpp"

namespace codegen::low::fixtures {

using mid::Layout;
using mid::MidGraph;
using mid::MidOperation;
using mid::MidValueId;
using mid::Precision;
using mid::TensorFormat;

// The plan of the F16 (or F32) AMP GEMM candidate for `tiles` tiles, with the given blocks.
mid::OperatorPlan gemm_plan(std::uint16_t tiles, Precision precision = Precision::F16{}, std::uint32_t inner_block = 64,
                            std::uint32_t output_column_block = 64);
// A pointwise plan: every operand alignment 8, no tail, aliasing Fresh.
mid::OperatorPlan pointwise_plan(mid::MidOperator operator_, mid::TileKernelSpec kernel,
                                 std::vector<TensorFormat> inputs, TensorFormat output);

// Builds the value table of a mid-level graph and appends operations to any operation list, so
// that loop bodies share the table. Values are numbered by position, as planning numbers them.
// Inputs and operator results stand for new graph values; conversions keep their input's origin.
class GraphBuilder {
public:
    explicit GraphBuilder(std::uint16_t tiles) : tiles_(tiles) {}

    std::uint16_t tiles() const { return tiles_; }
    MidGraph& graph() { return graph_; }
    const mid::TensorType& type(MidValueId value) const { return graph_.values[value.index()].tensor_type; }

    // A value of a new graph value.
    MidValueId value(graph::TensorShape shape, Precision precision, Layout layout);
    // A value with the origin of `like`.
    MidValueId copy_of(MidValueId like, Precision precision, Layout layout);
    MidValueId input(std::string name, graph::GraphInputKind kind, graph::TensorShape shape, Precision precision,
                     Layout layout);

    MidValueId rearrange(std::vector<MidOperation>& operations, MidValueId from, Layout to, std::uint32_t source);
    MidValueId cast(std::vector<MidOperation>& operations, MidValueId from, Precision to, std::uint32_t source);
    // A rank-2 GEMM into [left rows, right columns] in the AMP output layout of the left's precision.
    MidValueId gemm(std::vector<MidOperation>& operations, MidValueId left, MidValueId right, std::uint32_t source,
                    const mid::OperatorPlan& plan);
    // GELU or addition of row-sharded values, into the format of the first input.
    MidValueId gelu(std::vector<MidOperation>& operations, MidValueId input, std::uint32_t source);
    MidValueId add(std::vector<MidOperation>& operations, MidValueId left, MidValueId right, std::uint32_t source);

private:
    std::uint16_t tiles_;
    std::uint32_t next_origin_ = 0;
    MidGraph graph_;
};

// The road example: x [64, 128] and w [128, 256] arrive row-sharded in F16; x is rearranged into
// the left AMP layout and w into the right one, the GEMM gives y in the AMP output layout, y is
// rearranged back to row-sharded, and the GELU gives z. Values 0 x, 1 w, 2 x (left), 3 w (right),
// 4 y, 5 y (rows), 6 z; five operations.
MidGraph road_mid_graph(std::uint16_t tiles);

// Like the road example for a GEMM of [rows, inner] by [inner, columns], without the GELU: the
// output is the GEMM's result in the AMP output layout.
MidGraph gemm_mid_graph(std::uint16_t tiles, std::uint32_t rows, std::uint32_t inner, std::uint32_t columns);

// A loop of `count` iterations whose carried state [2 x tiles, 64] (row-sharded F16) is added to
// the current element of a sequence of `sequence_length` parameters; the loop's result is the
// graph output. With `rearrange_in_body`, the body also rearranges the element into the AMP
// output layout and back, so that the body makes exchange phases of its own.
MidGraph repeat_mid_graph(std::uint16_t tiles, std::uint32_t count, std::uint32_t sequence_length,
                          bool rearrange_in_body = false);

}  // namespace codegen::low::fixtures
