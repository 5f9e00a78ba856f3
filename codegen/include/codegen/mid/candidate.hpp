/// @file
/// Operator candidates: what one implementable operator variant requires of its operands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/mid/operator.hpp"
#include "codegen/mid/tensor_type.hpp"
#include "codegen/support/list_view.hpp"

namespace codegen::mid {

/// What one operand must look like: its exact format, the byte alignment of its storage (a power
/// of two) and how many bytes past its last element the kernel may read.
struct OperandRequirement {
    TensorFormat format;
    std::uint32_t alignment = 1;
    std::uint32_t access_tail_bytes = 0;

    OperandRequirement() = default;
    /// A requirement with no access tail; the alignment is stored unchecked.
    OperandRequirement(TensorFormat format, std::uint32_t alignment)
        : format(std::move(format)), alignment(alignment) {}

    /// The same requirement with `access_tail_bytes` replaced.
    [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) const&;
    [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) &&;

    friend bool operator==(const OperandRequirement&, const OperandRequirement&) = default;
};

struct MemoryOperandCases {
    struct Output {
        friend bool operator==(const Output&, const Output&) = default;
    };
    struct Input {
        std::uint16_t index = 0;
        friend bool operator==(const Input&, const Input&) = default;
    };
    using Variant = std::variant<Output, Input>;
};

/// Names one operand of an operation: its result or the input at a position.
struct MemoryOperand : support::Union<MemoryOperandCases> {
    using Union::Union;
};

struct MemoryRelationCases {
    /// The listed operands must not share any element of storage.
    struct DistinctElements {
        std::vector<MemoryOperand> operands;
        friend bool operator==(const DistinctElements&, const DistinctElements&) = default;
    };
    using Variant = std::variant<DistinctElements>;
};

/// A constraint among the operands of an operation.
struct MemoryRelation : support::Union<MemoryRelationCases> {
    using Union::Union;
};

struct OutputAliasingCases {
    struct Fresh {
        friend bool operator==(const Fresh&, const Fresh&) = default;
    };
    struct MayAliasInputs {
        std::vector<std::uint16_t> inputs;
        friend bool operator==(const MayAliasInputs&, const MayAliasInputs&) = default;
    };
    struct MustAliasInput {
        std::uint16_t input = 0;
        friend bool operator==(const MustAliasInput&, const MustAliasInput&) = default;
    };
    using Variant = std::variant<Fresh, MayAliasInputs, MustAliasInput>;
};

/// How the result's storage relates to the inputs'.
struct OutputAliasing : support::Union<OutputAliasingCases> {
    using Union::Union;
};

/// The operand part of a candidate, as recorded in a chosen plan and read by tile lowering.
struct OperatorRequirements {
    std::vector<OperandRequirement> inputs;
    OperandRequirement output;
    OutputAliasing output_aliasing;
    std::vector<MemoryRelation> memory_relations;

    friend bool operator==(const OperatorRequirements&, const OperatorRequirements&) = default;
};

/// One implementable operator variant.
struct OperatorCandidate {
    MidOperator operator_;
    OperatorDispatch dispatch;
    std::vector<OperandRequirement> inputs;
    OperandRequirement output;
    OutputAliasing output_aliasing;
    std::vector<MemoryRelation> memory_relations;

    OperatorCandidate() = default;
    /// Dispatch default_dispatch(operator_), aliasing Fresh, no memory relations.
    OperatorCandidate(MidOperator operator_, support::ListView<OperandRequirement> inputs, OperandRequirement output);

    /// Appends a memory relation; a candidate may carry several.
    [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) const&;
    [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) &&;
    /// Replaces the output aliasing.
    [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) const&;
    [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) &&;

    /// Whether the candidate can implement an operation with these input types and result shape.
    /// Only shapes are looked at: an input in another format is supported and converted by
    /// planning. Checks arity, the output and input requirements, the aliasing and the memory
    /// relations, answering false at the first failure.
    bool supports(support::ListView<TensorType> inputs, const TensorShape& output) const;

    friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;
};

/// A power-of-two alignment and a layout that can tile the shape.
bool valid_requirement(const OperandRequirement& requirement, const TensorShape& shape);
/// Output is always valid; Input(i) when i < input_count.
bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count);
/// Whether the result may share storage with input `index`: a valid index, the input's shape equal
/// to the result's and the input's required format equal to the output's.
bool alias_compatible(std::size_t index, support::ListView<OperandRequirement> requirements,
                      support::ListView<TensorType> inputs, const OperandRequirement& output_requirement,
                      const TensorShape& output_shape);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::OperandRequirement, format, alignment, access_tail_bytes)
CODEGEN_DESCRIBE_UNIT(codegen::mid::MemoryOperand::Output)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::MemoryOperand::Input, index)
CODEGEN_DESCRIBE_UNION(codegen::mid::MemoryOperand)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::MemoryRelation::DistinctElements, operands)
CODEGEN_DESCRIBE_UNION(codegen::mid::MemoryRelation)
CODEGEN_DESCRIBE_UNIT(codegen::mid::OutputAliasing::Fresh)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::OutputAliasing::MayAliasInputs, inputs)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::OutputAliasing::MustAliasInput, input)
CODEGEN_DESCRIBE_UNION(codegen::mid::OutputAliasing)
CODEGEN_DESCRIBE_RECORD(codegen::mid::OperatorRequirements, inputs, output, output_aliasing, memory_relations)
CODEGEN_DESCRIBE_RECORD(codegen::mid::OperatorCandidate, operator_, dispatch, inputs, output, output_aliasing,
                        memory_relations)
