// Operand requirements, candidate builders and the rule that decides whether a candidate applies.
#include <gtest/gtest.h>

#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

// The two formats share row_sharded(2) and differ only in precision, so swapping one for the other
// breaks format equality without touching tileability.
const TensorFormat rows{Precision::F16{}, Layout::row_sharded(2)};
const TensorFormat other_rows{Precision::F32{}, Layout::row_sharded(2)};

// Inputs of an operation, in some present format that the candidate does not require.
TensorType present(TensorShape shape) {
    // F32 on one replicated tile matches neither rows nor other_rows. A passing case therefore
    // shows that only shapes are compared, not present formats.
    return TensorType(std::move(shape), TensorFormat{Precision::F32{}, Layout::row_major(TensorTiling::replicated(1))});
}

// A two-input candidate over rows of two tiles, which cannot tile a shape of rank below 2.
OperatorCandidate two_inputs() {
    // Both inputs and the output require the same format and alignment 8, which makes either input
    // a legal alias target.
    return OperatorCandidate(MidOperator::Add{}, {OperandRequirement(rows, 8), OperandRequirement(rows, 8)},
                             OperandRequirement(rows, 8));
}

TEST(OperatorCandidate, BuildersKeepTheLastTailAndEveryRelationInOrder) {
    // The two-argument constructor starts with no access tail.
    const OperandRequirement base(rows, 16);
    EXPECT_EQ(base.access_tail_bytes, 0u);
    // with_access_tail replaces the tail rather than adding to it, so 4 then 12 gives 12, not 16.
    // It returns a new value and leaves base at 0.
    const OperandRequirement tailed = base.with_access_tail(4).with_access_tail(12);
    EXPECT_EQ(tailed, (OperandRequirement{rows, 16}.with_access_tail(12)));
    EXPECT_EQ(tailed.access_tail_bytes, 12u);
    EXPECT_EQ(base.access_tail_bytes, 0u);

    const OperatorCandidate fresh = two_inputs();
    // Without an explicit dispatch, a candidate takes default_dispatch of its operator. It also
    // produces a fresh output and has no relations.
    EXPECT_EQ(fresh.dispatch, default_dispatch(MidOperator::Add{}));
    EXPECT_EQ(fresh.output_aliasing, OutputAliasing(OutputAliasing::Fresh{}));
    EXPECT_TRUE(fresh.memory_relations.empty());
    EXPECT_EQ(fresh.inputs.size(), 2u);

    const MemoryRelation a = MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}};
    const MemoryRelation b = MemoryRelation::DistinctElements{{MemoryOperand::Input{1}, MemoryOperand::Output{}}};
    // with_memory_relation appends, so both relations stay in call order. with_output_aliasing
    // replaces, so only the last one, MustAliasInput{0}, remains.
    const OperatorCandidate built = fresh.with_memory_relation(a)
                                        .with_memory_relation(b)
                                        .with_output_aliasing(OutputAliasing::MayAliasInputs{{1}})
                                        .with_output_aliasing(OutputAliasing::MustAliasInput{0});
    EXPECT_EQ(built.memory_relations, (std::vector<MemoryRelation>{a, b}));
    EXPECT_EQ(built.output_aliasing, OutputAliasing(OutputAliasing::MustAliasInput{0}));
    EXPECT_EQ(fresh, two_inputs());  // building from a named candidate leaves it as it was

    const std::vector<OperandRequirement> inputs = {OperandRequirement(rows, 8)};
    // The inputs vector is stored as given.
    EXPECT_EQ(OperatorCandidate(MidOperator::Gelu{}, inputs, OperandRequirement(rows, 8)).inputs, inputs);
}

// Alignment must be a nonzero power of two: 0, 3, 6, 12 and all ones fail, while 1 up to 2^31
// pass. The access tail plays no part, even at its maximum.
TEST(OperatorCandidate, ValidRequirementNeedsAPowerOfTwoAndATileableShape) {
    for (const std::uint32_t alignment : {0u, 3u, 6u, 12u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(valid_requirement(OperandRequirement(rows, alignment), {4, 4})) << alignment;
    }
    for (const std::uint32_t alignment : {1u, 8u, 32u, 0x80000000u}) {
        EXPECT_TRUE(valid_requirement(OperandRequirement(rows, alignment), {4, 4})) << alignment;
        EXPECT_TRUE(valid_requirement(OperandRequirement(rows, alignment).with_access_tail(0xFFFFFFFFu), {4, 4}));
    }
    EXPECT_FALSE(valid_requirement(OperandRequirement(rows, 8), {4}));
    // FromEnd{1} with block size 4 and Padding::Reject demands a last axis divisible by 4. An axis
    // of 6 leaves a remainder and is rejected; 8 splits into two blocks.
    const TensorFormat rejecting{Precision::F16{},
                                 Layout::row_major(TensorTiling{1, 1, {AxisTiling(TensorAxis::FromEnd{1}, 1, 4,
                                                                                   Padding::Reject)}})};
    EXPECT_FALSE(valid_requirement(OperandRequirement(rejecting, 8), {3, 6}));
    EXPECT_TRUE(valid_requirement(OperandRequirement(rejecting, 8), {3, 8}));
}

// The second argument is the input count: Output is valid even with no inputs, while Input{i} is
// valid only when i is below the count.
TEST(OperatorCandidate, MemoryOperandsAndAliasTargetsMustExist) {
    EXPECT_TRUE(valid_memory_operand(MemoryOperand::Output{}, 0));
    EXPECT_TRUE(valid_memory_operand(MemoryOperand::Input{1}, 2));
    EXPECT_FALSE(valid_memory_operand(MemoryOperand::Input{2}, 2));
    EXPECT_FALSE(valid_memory_operand(MemoryOperand::Input{0}, 0));

    // An index valid for the requirements but not for the inputs, or the other way round.
    const std::vector<OperandRequirement> requirements = {OperandRequirement(rows, 8), OperandRequirement(rows, 8)};
    const OperandRequirement output(rows, 8);
    // alias_compatible(index, requirements, inputs, output, result) needs the index in both lists.
    // The input's shape must equal the result shape, and its required format must equal the
    // output's.
    EXPECT_TRUE(alias_compatible(1, requirements, {present({4, 4}), present({4, 4})}, output, {4, 4}));
    EXPECT_FALSE(alias_compatible(1, requirements, {present({4, 4})}, output, {4, 4}));
    EXPECT_FALSE(alias_compatible(1, {OperandRequirement(rows, 8)}, {present({4, 4}), present({4, 4})}, output, {4, 4}));
    // {4, 5} differs in size, and {1, 4, 4} differs in rank though it holds the same 16 elements;
    // either fails.
    EXPECT_FALSE(alias_compatible(0, requirements, {present({4, 4})}, output, {4, 5}));
    EXPECT_FALSE(alias_compatible(0, requirements, {present({4, 4})}, output, {1, 4, 4}));
    // other_rows differs from the output format only in precision.
    EXPECT_FALSE(alias_compatible(0, {OperandRequirement(other_rows, 8)}, {present({4, 4})}, output, {4, 4}));
    // Alignment and tail are not part of the format.
    EXPECT_TRUE(alias_compatible(0, {OperandRequirement(rows, 64).with_access_tail(8)}, {present({4, 4})}, output,
                                 {4, 4}));
}

// supports(inputs, result) checks the arity, each requirement's validity for its shape, the
// aliasing targets and every memory relation. Present formats are not compared.
TEST(OperatorCandidate, SupportsChecksArityShapesAliasingAndRelations) {
    using Relation = MemoryRelation::DistinctElements;
    const MemoryOperand out = MemoryOperand::Output{};
    const MemoryOperand in0 = MemoryOperand::Input{0};
    const MemoryOperand in1 = MemoryOperand::Input{1};
    const std::vector<TensorType> inputs = {present({4, 6}), present({4, 6})};
    const TensorShape result{4, 6};
    // Requiring input 1 in F32 while the output is F16 makes input 1 no alias target. Alignments 0
    // and 24 are not powers of two.
    OperatorCandidate mixed_formats = two_inputs();
    mixed_formats.inputs[1].format = other_rows;
    OperatorCandidate bad_output_alignment = two_inputs();
    bad_output_alignment.output.alignment = 0;
    OperatorCandidate bad_input_alignment = two_inputs();
    bad_input_alignment.inputs[1].alignment = 24;

    struct Case {
        const char* label;
        OperatorCandidate candidate;
        std::vector<TensorType> inputs;
        TensorShape result;
        bool supported;
    };
    // Aliasing needs a nonempty list of existing, format-compatible targets. A DistinctElements
    // relation needs two or more operands, no repeats and existing indices, and one malformed
    // relation fails the candidate even after a sound one.
    const std::vector<Case> cases = {
        {"inputs in other formats but tileable shapes", two_inputs(), inputs, result, true},
        {"one input too few", two_inputs(), {present({4, 6})}, result, false},
        {"one input too many", two_inputs(), {present({4, 6}), present({4, 6}), present({4, 6})}, result, false},
        {"result of too low a rank", two_inputs(), inputs, {6}, false},
        {"second input of too low a rank", two_inputs(), {present({4, 6}), present({6})}, result, false},
        {"output alignment 0", bad_output_alignment, inputs, result, false},
        {"input alignment not a power of two", bad_input_alignment, inputs, result, false},
        {"may alias nothing", two_inputs().with_output_aliasing(OutputAliasing::MayAliasInputs{{}}), inputs, result,
         false},
        {"may alias both", two_inputs().with_output_aliasing(OutputAliasing::MayAliasInputs{{0, 1}}), inputs, result,
         true},
        {"may alias an input of another shape",
         two_inputs().with_output_aliasing(OutputAliasing::MayAliasInputs{{0, 1}}), {present({4, 6}), present({1, 6})},
         result, false},
        {"may alias an input required in another format",
         mixed_formats.with_output_aliasing(OutputAliasing::MayAliasInputs{{0, 1}}), inputs, result, false},
        {"may alias a missing input", two_inputs().with_output_aliasing(OutputAliasing::MayAliasInputs{{0, 2}}), inputs,
         result, false},
        {"must alias input 1", two_inputs().with_output_aliasing(OutputAliasing::MustAliasInput{1}), inputs, result,
         true},
        {"must alias input 2 of two", two_inputs().with_output_aliasing(OutputAliasing::MustAliasInput{2}), inputs,
         result, false},
        {"must alias an input required in another format",
         mixed_formats.with_output_aliasing(OutputAliasing::MustAliasInput{1}), inputs, result, false},
        {"distinct output and input 0", two_inputs().with_memory_relation(Relation{{out, in0}}), inputs, result, true},
        {"distinct of one operand", two_inputs().with_memory_relation(Relation{{out}}), inputs, result, false},
        {"distinct of none", two_inputs().with_memory_relation(Relation{{}}), inputs, result, false},
        {"distinct with a repeat", two_inputs().with_memory_relation(Relation{{in0, in0}}), inputs, result, false},
        {"distinct with a later repeat", two_inputs().with_memory_relation(Relation{{out, in1, in0, out}}), inputs,
         result, false},
        {"distinct naming input 5", two_inputs().with_memory_relation(Relation{{out, MemoryOperand::Input{5}}}), inputs,
         result, false},
        {"second relation malformed",
         two_inputs().with_memory_relation(Relation{{out, in0}}).with_memory_relation(Relation{{in1}}), inputs, result,
         false},
        {"all three operands distinct", two_inputs().with_memory_relation(Relation{{in1, out, in0}}), inputs, result,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // supports must leave the candidate as it was, so a copy taken before the call is compared
        // after it.
        const OperatorCandidate before = c.candidate;
        EXPECT_EQ(c.candidate.supports(c.inputs, c.result), c.supported);
        EXPECT_EQ(c.candidate, before);
    }
}

}  // namespace
}  // namespace codegen::mid
