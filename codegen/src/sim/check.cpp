// Checking a lowered program: its values against the plan, its outputs against the graph.
#include "codegen/sim/check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "codegen/sim/reference.hpp"
#include "codegen/sim/simulator.hpp"
#include "codegen/support/try.hpp"
#include "kernels.hpp"
#include "reference_support.hpp"
#include "shard_storage.hpp"
#include "simulator_state.hpp"

namespace codegen::sim {

namespace {

using detail::Box;
using detail::Position;

// Simulated and planned values agree to the bit unless the program departs from its plan; this
// margin only absorbs a difference in the last place of a double.
bool agrees(double simulated, double expected) {
    // A NaN on either side agrees only with a NaN on the other, so one NaN against a number is
    // reported as a divergence.
    if (std::isnan(simulated) || std::isnan(expected)) return std::isnan(simulated) && std::isnan(expected);
    if (simulated == expected) return true;
    // The margin is relative to the larger magnitude: for an expected 1.0 and a simulated 1.0 +
    // 2^-52 the difference 2^-52 is well under 2^-30, so the two agree.
    return std::abs(simulated - expected) <= 0x1p-30 * std::max(std::abs(simulated), std::abs(expected));
}

// Gives the operation's kind a readable name for a divergence record; any kind not matched by the
// first three tests is named Repeat.
std::string kind_text(const mid::MidOperationKind& kind) {
    if (const auto* op = kind.get_if<mid::MidOperationKind::Operator>()) return "Operator(" + to_string(op->operator_) + ")";
    if (kind.is<mid::MidOperationKind::CastPrecision>()) return "CastPrecision";
    if (kind.is<mid::MidOperationKind::Rearrange>()) return "Rearrange";
    return "Repeat";
}

// Walks the planned operations in order and compares the simulated shards of each result with the
// planned values, stopping at the first element that disagrees; it holds the program, plan and
// storage by reference, so it must not outlive them.
class Attribution {
public:
    Attribution(const low::LowProgram& program, const detail::PlannedForCheck& expected,
                const detail::ShardStorage& storage)
        : program_(program), expected_(expected), storage_(storage) {}

    // Searches depth-first and returns the first divergence in program order, or nothing when
    // every planned value agrees.
    std::optional<Divergence> region(const std::vector<mid::MidOperation>& operations) const {
        for (const mid::MidOperation& operation : operations) {
            if (const auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
                // A loop's body is searched before the loop's own results, so a divergence that
                // starts inside the body is attributed to the inner operation rather than to the
                // loop.
                if (auto found = region(repeat->repeat.body.operations)) return found;
            }
            for (const mid::MidValueId result : operation.results) {
                if (auto found = value(operation, result)) return found;
            }
        }
        return std::nullopt;
    }

private:
    // Values with no planned patch are skipped. The shards of value i are looked for at indices i
    // * tile_count up to (i + 1) * tile_count - 1; with tile_count 4, value 2 owns shards 8 to 11.
    std::optional<Divergence> value(const mid::MidOperation& operation, mid::MidValueId id) const {
        if (id.index() >= expected_.values.size() || !expected_.values[id.index()]) return std::nullopt;
        const detail::Patch& tensor = *expected_.values[id.index()];
        const Box& whole = tensor.box;
        const std::uint64_t first = std::uint64_t{id.index()} * program_.tile_count;
        // The second bound keeps the scan inside the program's shard list when the numbering runs
        // past its end.
        for (std::uint64_t shard = first; shard < first + program_.tile_count && shard < program_.shards.size(); ++shard) {
            const low::LowShard& record = program_.shards[shard];
            const auto* definition = record.definition.get_if<low::ShardDefinition::Value>();
            // Only shards that define this very value are compared; any other shard in the range
            // is skipped.
            if (definition == nullptr || definition->value != id) continue;
            // A shard's extents are clipped to the planned tensor's box, so positions beyond the
            // tensor are never compared.
            const Box real = detail::box_of(record.extents).intersection(whole);
            const detail::Patch values = storage_.read(low::LowShardId(static_cast<std::uint32_t>(shard)), real);
            std::optional<Divergence> found;
            std::size_t offset = 0;
            // The read patch is consumed in the order for_each_position visits the clipped box,
            // one element per position.
            detail::for_each_position(real, [&](const Position& position) {
                // The visitor cannot stop the walk, so once a divergence is found the remaining
                // positions are passed over.
                if (found) return;
                const std::size_t at = whole.offset(position);
                const double simulated = values.data[offset++];
                if (!agrees(simulated, tensor.data[at])) {
                    found = Divergence{id,          operation.source, kind_text(operation.kind),
                                       static_cast<std::uint32_t>(shard), record.tile, position, simulated,
                                       tensor.data[at]};
                }
            });
            if (found) return found;
        }
        return std::nullopt;
    }

    const low::LowProgram& program_;
    const detail::PlannedForCheck& expected_;
    const detail::ShardStorage& storage_;
};

// |a - b|, 0 where the two agree (NaN with NaN, an infinity with itself), infinite where only
// one side is a number or the difference overflows.
double distance(double a, double b) {
    // Equal infinities and two NaNs come out as 0 here, before a subtraction could turn them into
    // NaN.
    if (a == b || (std::isnan(a) && std::isnan(b))) return 0;
    const double difference = std::abs(a - b);
    // A NaN on one side, or two opposite infinities, gives a non-finite difference, which is
    // reported as infinity.
    return std::isfinite(difference) ? difference : std::numeric_limits<double>::infinity();
}

// How many times what `rule` allows at this element its difference is.
double closeness_ratio(double simulated, double expected, const CloseRule& rule) {
    const double difference = distance(simulated, expected);
    // Zero and infinity are returned as they are, so a rule of zeros turns an exact match into 0
    // rather than into 0/0. Otherwise, with absolute 1e-6, relative 1e-3, expected 2 and simulated
    // 2.001, the ratio is 0.001 / 0.002001, about 0.5.
    if (difference == 0 || std::isinf(difference)) return difference;
    return difference / (rule.absolute + rule.relative * std::abs(expected));
}

// Measures two things: how far the given expected outputs lie from the exact reference
// (max_abs_error), and the worst ratio of the simulated outputs to the given ones under the rule,
// which must be at most 1 to pass.
ExpectedCheck compare_expected(const HostTensor& simulated, const HostTensor& expected, const HostTensor& exact,
                               const CloseRule& rule) {
    ExpectedCheck result;
    std::size_t worst = 0;
    bool found = false;
    for (std::size_t i = 0; i < expected.data.size() && i < exact.data.size(); ++i) {
        result.max_abs_error = std::max(result.max_abs_error, distance(expected.data[i], exact.data[i]));
    }
    for (std::size_t i = 0; i < expected.data.size() && i < simulated.data.size(); ++i) {
        const double ratio = closeness_ratio(simulated.data[i], expected.data[i], rule);
        // A NaN ratio (a rule of zeros) counts as the worst there is.
        const double key = std::isnan(ratio) ? std::numeric_limits<double>::infinity() : ratio;
        // The first element is always taken, and later ones only when strictly worse, so a tie
        // keeps the earliest element.
        if (!found || key > result.ratio) {
            result.ratio = key;
            worst = i;
            found = true;
        }
    }
    if (found) {
        // The flat index of the worst element becomes a position in the expected output's shape.
        result.element = Box::whole(expected.shape).position(worst);
        result.simulated = simulated.data[worst];
        result.expected = expected.data[worst];
    }
    result.passed = result.ratio <= 1;
    return result;
}

// Reduces one output to its largest absolute and relative errors against the exact result and a
// single tolerance taken from the planned bound and spread; it passes only when the sizes match
// and the largest error is finite and within that tolerance.
OutputCheck compare(mid::MidValueId value, const HostTensor& simulated, const HostTensor& exact,
                    const std::optional<HostTensor>& bound, const std::optional<HostTensor>& spread) {
    OutputCheck result{value, 0, 0, 0, 0, std::nullopt, false};
    // When the sizes differ the element loops are skipped, and the error is set to infinity
    // further down.
    const bool comparable = simulated.data.size() == exact.data.size();
    double largest = 0;
    for (std::size_t i = 0; comparable && i < exact.data.size(); ++i) {
        // Where the exact result is not a number either (the square root of a negative), a NaN
        // agrees with it; its bound says nothing of the other elements.
        if (std::isnan(simulated.data[i]) && std::isnan(exact.data[i])) continue;
        // An element that overflowed or became NaN is infinitely wrong; one that is the exact
        // result's infinity is right.
        const double difference = distance(simulated.data[i], exact.data[i]);
        result.max_abs_error = std::max(result.max_abs_error, difference);
        // Elements whose exact value is zero are left out of the relative error, so that it never
        // divides by zero.
        if (exact.data[i] != 0) result.max_rel_error = std::max(result.max_rel_error, difference / std::abs(exact.data[i]));
        // The largest exact magnitude sets the absolute floor of the tolerance and the scale of
        // max_rel_to_largest.
        largest = std::max(largest, std::abs(exact.data[i]));
    }
    // Each element may be as far as the smaller of its worst-case bound and the reach of its
    // spread.
    double allowed = 0;
    // With no bound, allowed stays 0 and the tolerance is only the floor of 2^-40 times the
    // largest exact magnitude.
    if (bound) {
        for (std::size_t i = 0; i < bound->data.size(); ++i) {
            // A NaN bound is read as unbounded.
            double e = std::isnan(bound->data[i]) ? std::numeric_limits<double>::infinity() : bound->data[i];
            if (spread && i < spread->data.size() && !std::isnan(spread->data[i])) {
                e = std::min(e, spread_reach * spread->data[i]);
            }
            // An element where both sides are NaN is left out here, as it is left out of the error
            // loop above.
            if (comparable && i < exact.data.size() && std::isnan(exact.data[i]) && std::isnan(simulated.data[i])) continue;
            // The tolerance is one number for the whole output: the largest allowance over all its
            // elements, set against the largest error.
            allowed = std::max(allowed, e);
        }
    }
    // A small slack is added on top of the allowance: with allowed 1e-6 and largest 100 the
    // tolerance is about 1e-6 * (1 + 9.5e-7) + 9.1e-11.
    result.tolerance = allowed * (1 + 0x1p-20) + 0x1p-40 * largest;
    if (!comparable) result.max_abs_error = std::numeric_limits<double>::infinity();
    // When there is no error, the ratio to the largest magnitude stays 0; a nonzero error against
    // an all-zero exact output gives infinity.
    if (result.max_abs_error != 0) {
        result.max_rel_to_largest =
            largest == 0 ? std::numeric_limits<double>::infinity() : result.max_abs_error / largest;
    }
    // A tolerance is never reason enough to accept an output that is not a number.
    result.passed = comparable && std::isfinite(result.max_abs_error) && result.max_abs_error <= result.tolerance;
    return result;
}

}  // namespace

namespace {

// The given expected outputs are checked first, for their count and for each one's shape and
// element count. Then come the exact evaluation, the planned evaluation and the simulation, in
// that order. A fault in the simulation is returned inside the report; any other simulation error
// is returned as an error.
std::expected<CheckReport, SimError> check_outputs(const graph::ComputeGraph& graph, const mid::MidGraph& planned,
                                                   const low::LowProgram& program, const TensorMap& inputs,
                                                   const std::vector<HostTensor>* expected_outputs,
                                                   const CloseRule& rule) {
    if (expected_outputs != nullptr) {
        if (expected_outputs->size() != graph.outputs().size()) {
            return std::unexpected(
                SimError(SimError::ExpectedOutputCount{graph.outputs().size(), expected_outputs->size()}));
        }
        for (std::size_t i = 0; i < expected_outputs->size(); ++i) {
            const HostTensor& given = (*expected_outputs)[i];
            // An output whose shape the graph cannot give is compared against an empty shape, so
            // no given tensor can match it.
            const TensorShape shape = graph.value_shape(graph.outputs()[i]).value_or(TensorShape{});
            if (given.shape != shape || given.data.size() != shape.elements()) {
                return std::unexpected(SimError(SimError::ExpectedShape{i, shape, given.shape, given.data.size()}));
            }
        }
    }
    CODEGEN_TRY(exact, evaluate(graph, inputs));
    CODEGEN_TRY(expected, detail::evaluate_planned_for_check(planned, inputs));
    CheckReport report;
    // The simulation yields the outputs together with the shard storage that attribution reads.
    auto simulation = detail::simulate_kept(program, inputs);
    if (!simulation) {
        if (const auto* fault = simulation.error().get_if<SimError::Fault>()) {
            report.fault = fault->fault;
            return report;
        }
        return std::unexpected(std::move(simulation.error()));
    }
    const std::vector<HostTensor>& simulated = simulation->first;
    // Attribution runs before the output counts are compared, over the planned operations and the
    // storage the simulation kept.
    report.divergence = Attribution(program, expected, simulation->second).region(planned.operations);
    const std::size_t outputs = std::min({exact.size(), simulated.size(), planned.outputs.size()});
    if (exact.size() != simulated.size() || exact.size() != planned.outputs.size()) {
        return std::unexpected(SimError(SimError::InvalidGraph{"the graph, its plan and its program have different outputs"}));
    }
    for (std::size_t i = 0; i < outputs; ++i) {
        const mid::MidValueId value = planned.outputs[i];
        const std::optional<HostTensor> none;
        // Bound and spread are looked up by the planned value's index; a value without one gets an
        // empty optional, and the reference to it stays valid for this iteration.
        const auto& bound = value.index() < expected.error_bounds.size() ? expected.error_bounds[value.index()] : none;
        const auto& spread = value.index() < expected.error_spreads.size() ? expected.error_spreads[value.index()] : none;
        OutputCheck output = compare(value, simulated[i], exact[i], bound, spread);
        if (expected_outputs != nullptr) {
            // When expected outputs are given, an output passes only if it passes against both the
            // exact result and the given tensor.
            output.expected = compare_expected(simulated[i], (*expected_outputs)[i], exact[i], rule);
            output.passed = output.passed && output.expected->passed;
        }
        report.outputs.push_back(std::move(output));
    }
    // Any divergence fails the whole report, even when every output is within its tolerance.
    report.passed = !report.divergence &&
                    std::all_of(report.outputs.begin(), report.outputs.end(), [](const OutputCheck& o) { return o.passed; });
    return report;
}

}  // namespace

std::expected<CheckReport, SimError> check(const graph::ComputeGraph& graph, const mid::MidGraph& planned,
                                           const low::LowProgram& program, const TensorMap& inputs) {
    // No expected outputs are passed, so the default rule is never applied.
    return check_outputs(graph, planned, program, inputs, nullptr, CloseRule{});
}

std::expected<CheckReport, SimError> check(const graph::ComputeGraph& graph, const mid::MidGraph& planned,
                                           const low::LowProgram& program, const TensorMap& inputs,
                                           const std::vector<HostTensor>& expected, const CloseRule& rule) {
    return check_outputs(graph, planned, program, inputs, &expected, rule);
}

}  // namespace codegen::sim
