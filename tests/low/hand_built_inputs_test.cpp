// Inputs built by hand through the public API that crashed or gave a wrong program before, each
// now answered with its error.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "mid/planning_state.hpp"
#include "mid/repeat_lowering.hpp"
#include "mid_fixtures.hpp"

namespace codegen {
namespace {

using graph::OperationId;
using graph::ValueId;
using graph::ValueSequenceId;

// A one-input graph whose repeat, made by hand, iterates over `sequence`: an identifier the
// graph never handed out, or its one sequence, which is empty. Carried: x; the body's arguments
// are ValueId(7) (carried) and, when `sequence_argument`, ValueId(8) (the element).
std::expected<void, mid::LoweringError> lower_hand_built_repeat(ValueSequenceId sequence, bool sequence_argument) {
    graph::ComputeGraph g;
    const ValueId x = *g.host_input("x", {4, 4});
    (void)g.value_sequence("empty", {});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(1)};
    mid::LoweringState state;
    std::map<ValueId, mid::MidValueId> values{{x, state.value(x, mid::TensorType({4, 4}, rows))}};
    graph::Repeat repeat;
    repeat.count = 1;
    repeat.carried_inputs = 1;
    repeat.iterated_inputs = {sequence};
    repeat.body.arguments = {ValueId(7)};
    if (sequence_argument) repeat.body.arguments.push_back(ValueId(8));
    repeat.body.yields = {ValueId(7)};
    const graph::Operation operation{OperationId(5), {x}, {ValueId(9)}, graph::OperationKind::Repeat{repeat}};
    std::vector<mid::MidOperation> operations;
    return mid::lower_repeat(operation, repeat, values, g, mid::LoweringConfig(1), mid::ToyCostModel{}, state,
                             operations);
}

TEST(HandBuiltInputs, ARepeatOverAMissingOrEmptySequenceIsRefused) {
    struct Case {
        const char* name;
        ValueSequenceId sequence;
        bool sequence_argument;
        mid::LoweringError error;
    };
    const std::vector<Case> cases = {
        // The element's body argument is the value that cannot be given one.
        {"sequence not in the graph", ValueSequenceId(3), true, mid::LoweringError::UnknownValue{ValueId(8)}},
        {"empty sequence", ValueSequenceId(0), true, mid::LoweringError::UnknownValue{ValueId(8)}},
        // Without that argument either, the repeat as a whole cannot be planned.
        {"no argument for the sequence", ValueSequenceId(3), false, mid::LoweringError::NoCandidate{OperationId(5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lower_hand_built_repeat(c.sequence, c.sequence_argument), std::unexpected(c.error));
    }
}

TEST(HandBuiltInputs, AGemmWhoseLeftRowsAreNotItsOutputRowsIsRefused) {
    // The left operand is whole on every tile while the output splits its rows over the tiles:
    // each run would multiply all 64 left rows into its own 16 output rows.
    for (const mid::Layout& left_layout :
         {mid::Layout::row_major(mid::TensorTiling::replicated(4)), mid::Layout::amp_left(64, 4)}) {
        low::fixtures::GraphBuilder b(4);
        const auto x = b.input("x", graph::GraphInputKind::Host, {64, 128}, mid::Precision::F16{}, left_layout);
        const auto w = b.input("w", graph::GraphInputKind::Parameter, {128, 256}, mid::Precision::F16{},
                               mid::Layout::amp_right(64, 4));
        b.graph().outputs = {b.gemm(b.graph().operations, x, w, 0, low::fixtures::gemm_plan(4))};
        const auto program = low::lower_to_tiles(b.graph(), low::LowLoweringConfig{4});
        if (left_layout == mid::Layout::amp_left(64, 4)) {
            ASSERT_TRUE(program.has_value()) << to_string(program.error());
        } else {
            EXPECT_EQ(program, std::unexpected(low::LowLoweringError::InvalidOperatorPlan{}));
        }
    }
}

}  // namespace
}  // namespace codegen
