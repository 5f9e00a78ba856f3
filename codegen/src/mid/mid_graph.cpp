// The planning configuration, the value table and scope lookups.
#include "codegen/mid/catalogue.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "planning_state.hpp"

namespace codegen::mid {

// A new config starts with the default catalogue built for this tile count.
LoweringConfig::LoweringConfig(std::uint16_t tile_count_)
    : tile_count(tile_count_), operator_candidates(default_operator_candidates(tile_count_)) {}

LoweringConfig LoweringConfig::with_input(ValueId value, TensorFormat format) const& {
    LoweringConfig copy = *this;
    return std::move(copy).with_input(value, std::move(format));
}

// `insert_or_assign` means that naming the same value again replaces its earlier format.
LoweringConfig LoweringConfig::with_input(ValueId value, TensorFormat format) && {
    inputs.insert_or_assign(value, std::move(format));
    return std::move(*this);
}

// The new id is the table size before the push, so `values[id]` is always the value just added.
MidValueId LoweringState::value(ValueId origin, TensorType tensor_type) {
    const MidValueId id(static_cast<std::uint32_t>(values.size()));
    values.push_back(MidValue{id, std::move(tensor_type), origin});
    return id;
}

// A value absent from the map yields `UnknownValue` instead of a default id.
std::expected<MidValueId, LoweringError> lookup(const std::map<ValueId, MidValueId>& values, ValueId value) {
    const auto found = values.find(value);
    if (found == values.end()) return std::unexpected(LoweringError::UnknownValue{value});
    return found->second;
}

}  // namespace codegen::mid
