// Checking a lowered program's numbers against its graph and its plan.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codegen/graph/compute_graph.hpp"
#include "codegen/low/program.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/tensor.hpp"

namespace codegen::sim {

/// How one output of the simulated program compares with the graph's exact result.
struct OutputCheck {
    mid::MidValueId value;
    /// The largest |simulated - exact| over the output's elements.
    double max_abs_error = 0;
    /// The largest |simulated - exact| / |exact| over the elements whose exact value is not 0.
    double max_rel_error = 0;
    /// The largest error the plan's precisions allow in this output: the largest element of the
    /// planned evaluation's error bound (its rounding steps, GEMM inner sums included), with a
    /// margin of 2^-20 of itself and 2^-40 of the output's largest magnitude for the double
    /// arithmetic of the check itself.
    double tolerance = 0;
    /// Whether `max_abs_error` <= `tolerance`; an output with an element that overflowed or is
    /// NaN where the exact result is a number never passes (its `max_abs_error` is infinite).
    bool passed = false;

    friend bool operator==(const OutputCheck&, const OutputCheck&) = default;
};

/// The first value whose simulated shards differ from what its plan computes.
struct Divergence {
    mid::MidValueId value;
    /// The mid-level operation that produced it: the graph operation it was made for, when it
    /// records one, and what it is (`Operator(...)`, `CastPrecision`, `Rearrange`, `Repeat`).
    std::optional<graph::OperationId> operation;
    std::string operation_kind;
    /// The shard, its tile and the element's position in the whole tensor.
    std::uint32_t shard = 0;
    std::uint16_t tile = 0;
    std::vector<std::uint32_t> element;
    double simulated = 0;
    double expected = 0;

    friend bool operator==(const Divergence&, const Divergence&) = default;
};

/// Everything one check found.
struct CheckReport {
    /// One entry per output, in output order; empty when the simulation met a fault.
    std::vector<OutputCheck> outputs;
    /// The first value, in operation order (loop bodies before their loop's results), whose
    /// shards differ from the planned evaluation by more than 2^-30 of the larger magnitude.
    std::optional<Divergence> divergence;
    /// A fault the simulator met.
    std::optional<SimFault> fault;
    /// True when there is no fault and no divergence and every output passed.
    bool passed = false;

    friend bool operator==(const CheckReport&, const CheckReport&) = default;
};

/// Evaluates `graph` exactly and `planned` with its precisions, simulates `program` (lowered from
/// `planned`, which was planned from `graph`) on the same `inputs`, and compares: every value's
/// shards with the planned evaluation, to name the first that diverges, and every output with
/// the exact result under the tolerance its plan allows. A fault of the program is reported in
/// the result, not as an error; errors are for inputs that do not fit the graph.
std::expected<CheckReport, SimError> check(const graph::ComputeGraph& graph, const mid::MidGraph& planned,
                                           const low::LowProgram& program, const TensorMap& inputs);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::OutputCheck, value, max_abs_error, max_rel_error, tolerance, passed)
CODEGEN_DESCRIBE_RECORD(codegen::sim::Divergence, value, operation, operation_kind, shard, tile, element, simulated,
                        expected)
CODEGEN_DESCRIBE_RECORD(codegen::sim::CheckReport, outputs, divergence, fault, passed)
