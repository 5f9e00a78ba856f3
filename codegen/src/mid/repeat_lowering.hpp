// Repeat lowering: a repeat of the compute graph becomes one loop whose body is planned once.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "planning_state.hpp"

namespace codegen::mid {

// Lowers one repeat into the enclosing scope (`values` and `operations` are that scope's value
// map and operation list). A body planned once must see the same formats in every iteration, so:
// the carried and invariant arguments take the formats their values have outside the loop (the
// loop's inputs are not converted); every value of an iterated sequence is converted, before the
// loop, into the format of the sequence's first value; and every yield is converted, at the end
// of the body, into the format of the carried input it replaces, so the loop's results have the
// carried inputs' formats. The loop costs its body's cost times its count, saturating.
std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
                                                std::map<ValueId, MidValueId>& values,
                                                const graph::ComputeGraph& graph, const LoweringConfig& config,
                                                const CostModel& costs, LoweringState& state,
                                                std::vector<MidOperation>& operations);

}  // namespace codegen::mid
