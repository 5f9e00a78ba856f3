// Operand requirements, operator candidates and the rule that decides whether a candidate applies.
#include "codegen/mid/candidate.hpp"

#include <bit>

#include "codegen/mid/operator.hpp"

namespace codegen::mid {

// Copies the requirement and hands the copy to the rvalue overload, so the original stays
// unchanged; calling on a temporary picks the `&&` overload instead and skips the copy.
OperandRequirement OperandRequirement::with_access_tail(std::uint32_t bytes) const& {
    return OperandRequirement(*this).with_access_tail(bytes);
}

// Sets the tail on this object and moves it out, so a requirement used this way must not be read
// again afterwards.
OperandRequirement OperandRequirement::with_access_tail(std::uint32_t bytes) && {
    access_tail_bytes = bytes;
    return std::move(*this);
}

// Dispatch is derived from the operator, the output starts as a fresh allocation aliasing no
// input, and the candidate starts with no memory relations until the builders below add them.
OperatorCandidate::OperatorCandidate(MidOperator operator_, support::ListView<OperandRequirement> inputs,
                                     OperandRequirement output)
    : operator_(operator_),
      dispatch(default_dispatch(operator_)),
      inputs(inputs.to_vector()),
      output(std::move(output)),
      output_aliasing(OutputAliasing::Fresh{}) {}

OperatorCandidate OperatorCandidate::with_memory_relation(MemoryRelation relation) const& {
    return OperatorCandidate(*this).with_memory_relation(std::move(relation));
}

OperatorCandidate OperatorCandidate::with_memory_relation(MemoryRelation relation) && {
    memory_relations.push_back(std::move(relation));
    return std::move(*this);
}

OperatorCandidate OperatorCandidate::with_output_aliasing(OutputAliasing aliasing) const& {
    return OperatorCandidate(*this).with_output_aliasing(std::move(aliasing));
}

OperatorCandidate OperatorCandidate::with_output_aliasing(OutputAliasing aliasing) && {
    output_aliasing = std::move(aliasing);
    return std::move(*this);
}

// `has_single_bit` rejects an alignment of 0 as well as any alignment that is not a power of two;
// the layout must also accept the shape, that is, `padded_shape` must return a shape and not an
// error.
bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape) {
    return std::has_single_bit(requirement.alignment) && requirement.format.layout.padded_shape(shape).has_value();
}

// Only input operands carry an index to check; any other operand, such as the output, is always
// valid.
bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count) {
    if (const auto* input = operand.get_if<MemoryOperand::Input>()) return input->index < input_count;
    return true;
}

// The index must fall inside both lists, and the input must match the output in both shape and
// format before the output may share its storage.
bool alias_compatible(std::size_t index, support::ListView<OperandRequirement> requirements,
                      support::ListView<TensorType> inputs, const OperandRequirement& output_requirement,
                      const TensorShape& output_shape) {
    return index < requirements.size() && index < inputs.size() && inputs[index].shape == output_shape &&
           requirements[index].format == output_requirement.format;
}

namespace {

// Reads the relation as `DistinctElements`; `std::get` throws `std::bad_variant_access` if it
// holds another alternative.
bool well_formed(const MemoryRelation& relation, std::size_t input_count) {
    const auto& operands = std::get<MemoryRelation::DistinctElements>(relation).operands;
    // A distinctness rule needs at least two operands; each operand is then checked against every
    // earlier one, so a repeated operand rejects the relation.
    if (operands.size() < 2) return false;
    for (std::size_t j = 0; j < operands.size(); ++j) {
        if (!valid_memory_operand(operands[j], input_count)) return false;
        for (std::size_t earlier = 0; earlier < j; ++earlier) {
            if (operands[earlier] == operands[j]) return false;
        }
    }
    return true;
}

}  // namespace

// Checks run in order: input count, output requirement, each input requirement, aliasing, then
// memory relations; the first failure gives false, and a fresh output needs no aliasing check.
bool OperatorCandidate::supports(support::ListView<TensorType> operation_inputs, const TensorShape& result) const {
    if (inputs.size() != operation_inputs.size()) return false;
    if (!valid_requirement(output, result)) return false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!valid_requirement(inputs[i], operation_inputs[i].shape)) return false;
    }
    const auto compatible = [&](std::size_t index) {
        return alias_compatible(index, inputs, operation_inputs, output, result);
    };
    if (const auto* may = output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
        // A may-alias list with no inputs is rejected rather than treated as fresh.
        if (may->inputs.empty()) return false;
        for (const std::uint16_t index : may->inputs) {
            if (!compatible(index)) return false;
        }
    } else if (const auto* must = output_aliasing.get_if<OutputAliasing::MustAliasInput>()) {
        if (!compatible(must->input)) return false;
    }
    // Relations are checked against the operation's input count, so an `Input` index past the real
    // inputs fails here.
    for (const MemoryRelation& relation : memory_relations) {
        if (!well_formed(relation, operation_inputs.size())) return false;
    }
    return true;
}

}  // namespace codegen::mid
