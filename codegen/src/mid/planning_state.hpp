// The working state of format planning: the value table of one run and the calls that share it.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "codegen/mid/planning.hpp"

namespace codegen::mid {

// The value table of one planning run, shared by the top level and every loop body.
struct LoweringState {
    std::vector<MidValue> values;

    // Appends a value whose id is its position, and returns the id.
    MidValueId value(ValueId origin, TensorType tensor_type);
    // The value at position id.index(); only ids this state handed out are valid.
    const MidValue& get(MidValueId id) const { return values[id.index()]; }

    friend bool operator==(const LoweringState&, const LoweringState&) = default;
};

// The mid-level value of `value` in one scope's value map, or UnknownValue.
std::expected<MidValueId, LoweringError> lookup(const std::map<ValueId, MidValueId>& values, ValueId value);

// Lowers one scope's operations in order (the top level, or a loop body with its own value map
// and shape map) and returns that scope's operation list.
std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    support::ListView<graph::Operation> source, std::map<ValueId, MidValueId>& values,
    const std::map<ValueId, TensorShape>& shapes, const graph::ComputeGraph& graph, const LoweringConfig& config,
    const CostModel& costs, LoweringState& state);

// Brings `value` into format `target`: a cast (in the source layout) when the precisions differ,
// then a rearrangement (in the target precision) when the layouts differ, each appended to
// `operations` with its own fresh result value and `source` as its source. Returns the value in
// the target format; a value already in it is returned unchanged. Conversions are never shared.
MidValueId ensure_format(MidValueId value, const TensorFormat& target, OperationId source, const CostModel& costs,
                         LoweringState& state, std::vector<MidOperation>& operations);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::LoweringState, values)
