// Conversions between host tensors and patches, shared by the references and the simulator.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codegen/sim/error.hpp"
#include "codegen/sim/reference.hpp"
#include "codegen/sim/tensor.hpp"
#include "kernels.hpp"

namespace codegen::sim::detail {

TensorShape shape_of(const Patch& patch);
HostTensor to_host(const Patch& patch);
HostTensor to_host(Patch&& patch);
// The named tensor as a whole patch: MissingInput without one, InputShape unless it has `shape`
// and as many values.
std::expected<Patch, SimError> input_patch(const TensorMap& inputs, const std::string& name, const TensorShape& shape);

// The most elements one tensor, and all tensors of one evaluation or simulation together, may have.
inline constexpr std::uint64_t max_tensor_elements = std::uint64_t{1} << 28;
inline constexpr std::uint64_t max_total_elements = std::uint64_t{1} << 30;

// Adds `shape`'s elements to `total`: TooLarge past either limit.
std::expected<void, SimError> reserve_elements(const TensorShape& shape, std::uint64_t& total);

// What check takes of the planned evaluation: every value by its id (one held by several ids
// where a conversion changed no element) and the error figures of the outputs only (the other
// entries empty).
struct PlannedForCheck {
    std::vector<std::shared_ptr<Patch>> values;
    std::vector<std::optional<HostTensor>> error_bounds;
    std::vector<std::optional<HostTensor>> error_spreads;
};
std::expected<PlannedForCheck, SimError> evaluate_planned_for_check(const mid::MidGraph& graph, const TensorMap& inputs);

// A graph the references cannot evaluate as given.
inline SimError invalid(std::string reason) { return SimError::InvalidGraph{std::move(reason)}; }

// Why an operation whose result is read from elements its operands do not have (an extent of 1
// broadcast against 0) has no value.
std::string missing_elements_reason(std::optional<graph::OperationId> operation);

inline Patch whole_zeros(const TensorShape& shape) { return Patch::zeros(Box::whole(shape)); }

}  // namespace codegen::sim::detail
