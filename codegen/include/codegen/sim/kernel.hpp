// The simulator's kernel arithmetic on plain element buffers, for callers that hold a kernel's
// operands themselves (a machine emulator reading tile memory): the same functions the simulator
// runs, so the results agree with it to the bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codegen/graph/operation.hpp"
#include "codegen/graph/types.hpp"
#include "codegen/mid/operator.hpp"
#include "codegen/mid/precision.hpp"

namespace codegen::sim {

/// Positions [lo[a], hi[a]) of every axis a of a tensor.
struct ElementBox {
    std::vector<std::uint32_t> lo;
    std::vector<std::uint32_t> hi;

    std::uint64_t count() const;

    friend bool operator==(const ElementBox&, const ElementBox&) = default;
};

/// One kernel run: the operation, the output's precision (results are rounded to it), the
/// accumulation precision of a GEMM's partial sums, the output's tensor shape and the box of it
/// the run writes (padding included: positions beyond the shape become 0), and every input's
/// tensor shape. A GEMM step sums over inner positions [inner_lo, inner_hi).
struct KernelRequest {
    /// What the kernel computes: an operation of the operator set with its function (any case of
    /// graph::OperationKind but Repeat), or nothing for a conversion (a cast or a rearrangement),
    /// which gives its one input's elements in the output's precision.
    std::optional<graph::OperationKind> operation;
    mid::Precision output_precision;
    std::optional<mid::AccumulationPrecision> accumulation;
    graph::TensorShape output_shape;
    ElementBox output_box;
    std::vector<graph::TensorShape> input_shapes;
    std::uint32_t inner_lo = 0;
    std::uint32_t inner_hi = 0;
};

/// An input's elements over `box`, row-major, the last axis fastest.
struct KernelOperand {
    ElementBox box;
    std::vector<double> values;
};

/// Whether the inputs' shapes give the output's shape under the operation's shape rule (a
/// conversion takes one input of the output's shape): what the simulator checks of a run before
/// it computes one, and what compute_kernel() needs.
bool kernel_fits(const KernelRequest& request);

/// The box of every input that the run reads, in input order (graph::input_box, the rule tile
/// lowering follows too). The operands' shapes must fit the operation (kernel_fits()).
std::vector<ElementBox> kernel_reads(const KernelRequest& request);

/// The output's elements over `request.output_box`, row-major. `inputs` hold the boxes
/// kernel_reads() gives; `previous`, for a GEMM that accumulates, the output's elements over
/// the output box before the run.
std::vector<double> compute_kernel(const KernelRequest& request, std::vector<KernelOperand> inputs,
                                   const std::vector<double>* previous);

}  // namespace codegen::sim
