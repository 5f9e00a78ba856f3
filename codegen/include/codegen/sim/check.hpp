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

/// The rule that holds simulated outputs to expected ones computed elsewhere (an ONNX test data
/// set's outputs): element by element, |simulated - expected| <= absolute + relative * |expected|.
/// The defaults are the ONNX backend tests' own tolerances.
struct CloseRule {
    double absolute = 1e-7;
    double relative = 1e-3;

    friend bool operator==(const CloseRule&, const CloseRule&) = default;
};

/// How one simulated output compares with its expected one under a CloseRule: its worst element,
/// the one whose difference is the largest multiple of what the rule allows there.
struct ExpectedCheck {
    /// The worst element's position in the output (the first of equally bad ones).
    std::vector<std::uint32_t> element;
    double simulated = 0;
    double expected = 0;
    /// |simulated - expected| / (absolute + relative * |expected|) at that element: the rule holds
    /// for the whole output when this is at most 1. Two NaNs, or two infinities of one sign, are
    /// equal; any other element that is not a number on either side makes it infinite.
    double ratio = 0;
    /// Whether `ratio` <= 1.
    bool passed = false;
    /// The largest |expected - exact| over the output's elements: how far the expected outputs
    /// themselves are from the graph's exact result, to set beside the output's own
    /// `max_abs_error`, so that a failed comparison shows which side is off. NaN against NaN and
    /// an infinity against itself count as 0, any other element that is not a number on one side
    /// as infinite.
    double max_abs_error = 0;

    friend bool operator==(const ExpectedCheck&, const ExpectedCheck&) = default;
};

/// How one output of the simulated program compares with the graph's exact result.
struct OutputCheck {
    mid::MidValueId value;
    /// The largest |simulated - exact| over the output's elements.
    double max_abs_error = 0;
    /// The largest |simulated - exact| / |exact| over the elements whose exact value is not 0.
    double max_rel_error = 0;
    /// The largest error the plan's precisions allow in this output: over its elements, the
    /// largest of the smaller of the planned evaluation's worst-case error bound (its rounding
    /// steps, GEMM inner sums included) and `spread_reach` times its error spread (the same
    /// roundings taken as independent errors, see PlannedValues), with a margin of 2^-20 of
    /// itself and 2^-40 of the output's largest magnitude for the double arithmetic of the check
    /// itself.
    double tolerance = 0;
    /// `max_abs_error` divided by the largest |exact| element of the output (0 when both are 0,
    /// infinite when only the output is all zeros): the error at the scale of the output, which
    /// stays small where `max_rel_error` is large only because some exact elements are near 0.
    double max_rel_to_largest = 0;
    /// The comparison with the expected output, when the check was given expected outputs.
    std::optional<ExpectedCheck> expected;
    /// Whether `max_abs_error` <= `tolerance` and, with an expected output, it passed as well; an
    /// output with an element that overflowed or is NaN where the exact result is a number never
    /// passes (its `max_abs_error` is infinite).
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

/// As above, and every simulated output is also compared with `expected` (one tensor per output,
/// in output order) under `rule`; an output passes only when both comparisons hold. Expected
/// outputs of another number (ExpectedOutputCount) or shape (ExpectedShape) are errors.
std::expected<CheckReport, SimError> check(const graph::ComputeGraph& graph, const mid::MidGraph& planned,
                                           const low::LowProgram& program, const TensorMap& inputs,
                                           const std::vector<HostTensor>& expected, const CloseRule& rule = {});

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::CloseRule, absolute, relative)
CODEGEN_DESCRIBE_RECORD(codegen::sim::ExpectedCheck, element, simulated, expected, ratio, passed, max_abs_error)
CODEGEN_DESCRIBE_RECORD(codegen::sim::OutputCheck, value, max_abs_error, max_rel_error, tolerance, max_rel_to_largest,
                        expected, passed)
CODEGEN_DESCRIBE_RECORD(codegen::sim::Divergence, value, operation, operation_kind, shard, tile, element, simulated,
                        expected)
CODEGEN_DESCRIBE_RECORD(codegen::sim::CheckReport, outputs, divergence, fault, passed)
