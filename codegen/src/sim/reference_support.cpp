// Conversions between host tensors and patches, and the size limits of evaluation and simulation.
#include "reference_support.hpp"

#include "codegen/support/text.hpp"
#include <utility>

namespace codegen::sim {

namespace detail {

// The dimensions are the box's upper bounds, not their distance from the lower bounds, so the
// shape counts from the origin even when the box starts above zero on an axis.
TensorShape shape_of(const Patch& patch) {
    TensorShape shape;
    shape.dimensions.assign(patch.box.hi.begin(), patch.box.hi.end());
    return shape;
}

HostTensor to_host(const Patch& patch) { return HostTensor{shape_of(patch), patch.data}; }
// Moves the values out of the patch, leaving its data moved-from, where the overload above copies
// them.
HostTensor to_host(Patch&& patch) { return HostTensor{shape_of(patch), std::move(patch.data)}; }

// Without an operation id the message opens with "an operation" instead of naming one.
std::string missing_elements_reason(std::optional<graph::OperationId> operation) {
    return (operation ? "operation " + text::to_string(*operation) : std::string("an operation")) +
           " has a result with elements read from elements its operands do not have (an extent of 1 "
           "broadcast against 0)";
}

std::expected<Patch, SimError> input_patch(const TensorMap& inputs, const std::string& name, const TensorShape& shape) {
    const auto found = inputs.find(name);
    if (found == inputs.end()) return std::unexpected(SimError(SimError::MissingInput{name}));
    const HostTensor& tensor = found->second;
    // Both the shape and the count of values must match: a tensor of shape [2, 3] carrying only 5
    // values fails here even though its shape is right.
    if (tensor.shape != shape || tensor.data.size() != shape.elements()) {
        return std::unexpected(SimError(SimError::InputShape{name, shape, tensor.shape, tensor.data.size()}));
    }
    return Patch{Box::whole(shape), tensor.data};
}

std::expected<void, SimError> reserve_elements(const TensorShape& shape, std::uint64_t& total) {
    // The per-tensor limit is checked before `total` grows, so a single tensor that is too large
    // leaves `total` unchanged; a total past its limit has already been added in. Four tensors of
    // 2^28 elements reach 2^30 exactly, and a fifth fails.
    const std::uint64_t elements = shape.elements();  // saturates rather than wraps
    if (elements > max_tensor_elements) return std::unexpected(SimError(SimError::TooLarge{elements, max_tensor_elements}));
    total += elements;
    if (total > max_total_elements) return std::unexpected(SimError(SimError::TooLarge{total, max_total_elements}));
    return {};
}

}  // namespace detail

}  // namespace codegen::sim
