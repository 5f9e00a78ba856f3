// Repeat lowering: one loop, sequences normalised before it, yields brought back to the state.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"
#include "codegen/mid.hpp"

namespace codegen::mid {
namespace {

using graph::ComputeGraph;
using graph::RegionBuilder;
using graph::RepeatArguments;
using Yields = std::expected<std::vector<ValueId>, graph::GraphError>;

const Precision f16 = Precision::F16{};
const Precision f32 = Precision::F32{};

// The layout shards rows four ways, matching the width of four passed to each LoweringConfig here.
TensorFormat rows(const Precision& precision) { return TensorFormat{precision, Layout::row_sharded(4)}; }

// A layer stack: state [64, 64] row-sharded F16 multiplied by one weight per iteration; the
// first weight arrives in F16, the others in F32, all row-sharded.
struct Stack {
    ComputeGraph graph;
    ValueId state;
    ValueId bias;
    std::vector<ValueId> weights;
    graph::ValueSequenceId sequence;
    ValueId result;
    // The config starts at width 4, and the constructor adds one input format per state, bias and
    // weight.
    LoweringConfig config{4};

    // The iteration count and the sequence length are independent; the tests use both 12 with 12
    // and 3 with 5.
    Stack(std::uint32_t count, std::size_t weight_count) {
        state = *graph.host_input("state", {64, 64});
        bias = *graph.parameter("bias", {64, 64});
        // The bias is passed as the loop's invariant input but is never used by the body.
        config = std::move(config).with_input(state, rows(f16)).with_input(bias, rows(f32));
        for (std::size_t i = 0; i < weight_count; ++i) {
            weights.push_back(*graph.parameter("w" + std::to_string(i), {64, 64}));
            // Only weight 0 is F16, so the sequence's elements disagree in format unless a test
            // overrides this.
            config = std::move(config).with_input(weights.back(), rows(i == 0 ? f16 : f32));
        }
        sequence = *graph.value_sequence("weights", weights);
        // The loop carries the state, keeps the bias invariant and iterates the weights. Each
        // iteration multiplies the state by the current weight and yields the product as the new
        // state. front() is the loop's single result.
        result = graph.repeat(count, {state}, {bias}, {sequence},
                              [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
                                  return std::vector{*body.gemm(args.carried[0], args.iterated[0])};
                              })->front();
        (void)graph.set_outputs({result});
    }
};

TEST(RepeatLowering, LoopStaysOneOperationWithItsBodyPlannedOnce) {
    const Stack stack(12, 12);
    const auto planned = lower(stack.graph, stack.config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value()) << to_string(planned.error());
    const auto& top = planned->operations;
    // The repeat is the graph's only top-level operation, so it sits at index 0.
    const graph::OperationId repeat_id = stack.graph.operations()[0].id;

    // Eleven casts of the F32 weights into the first weight's format stand before the loop.
    ASSERT_EQ(top.size(), 12u);
    // The casts are attributed to the repeat, since they exist only to make the iterated sequence
    // uniform.
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(top[i].kind, MidOperationKind(MidOperationKind::CastPrecision{f32, f16}));
        EXPECT_EQ(top[i].source, repeat_id);
    }
    // The loop comes after all eleven casts, which it consumes.
    const MidOperation& loop = top[11];
    const MidRepeat& repeat = loop.kind.get_if<MidOperationKind::Repeat>()->repeat;
    EXPECT_EQ(repeat.count, 12u);
    EXPECT_EQ(repeat.carried_inputs, 1u);
    EXPECT_EQ(repeat.invariant_inputs, 1u);
    // The invariant is neither converted nor copied.
    EXPECT_EQ(loop.inputs, (std::vector{MidValueId(0), MidValueId(1)}));
    ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
    const std::vector<MidValueId>& elements = repeat.iterated_inputs[0];
    ASSERT_EQ(elements.size(), 12u);
    // Values 0 and 1 are the state and the bias, so value 2 is weight 0, already F16. Element i
    // for i of 1 or more is the result of cast i-1.
    EXPECT_EQ(elements[0], MidValueId(2));  // the first weight itself
    for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(elements[i], top[i - 1].results[0]);
    for (const MidValueId element : elements) {
        EXPECT_EQ(planned->values[element.index()].tensor_type.format, rows(f16));
    }

    const MidRegion& body = repeat.body;
    ASSERT_EQ(body.arguments.size(), 3u);
    // Body argument 1 is the invariant bias, still F32 because invariants are not converted.
    EXPECT_EQ(planned->values[body.arguments[1].index()].tensor_type.format, rows(f32));
    std::vector<std::optional<graph::OperationId>> sources;
    for (const MidOperation& operation : body.operations) sources.push_back(operation.source);
    const graph::OperationId gemm_id = stack.graph.operations()[0]
                                           .kind.get_if<graph::OperationKind::Repeat>()
                                           ->repeat.body.operations[0]
                                           .id;
    // Operand conversions of the GEMM, the GEMM, then the yield brought back to the state's format.
    EXPECT_EQ(sources, (std::vector<std::optional<graph::OperationId>>{gemm_id, gemm_id, gemm_id, repeat_id}));
    // The fourth body operation moves the GEMM's output layout back to the state's row-sharded
    // layout.
    EXPECT_EQ(body.operations[3].kind,
              MidOperationKind(MidOperationKind::Rearrange{Layout::amp_output(4), Layout::row_sharded(4)}));
    EXPECT_EQ(body.yields, body.operations[3].results);
    EXPECT_EQ(planned->values[body.yields[0].index()].tensor_type.format, rows(f16));

    std::uint64_t body_cost = 0;
    for (const MidOperation& operation : body.operations) body_cost += operation.estimated_cost;
    EXPECT_EQ(body.estimated_cost, body_cost);
    // The loop's cost is the body's cost times the iteration count, 12 here.
    EXPECT_EQ(loop.estimated_cost, 12 * body_cost);
    ASSERT_EQ(loop.results.size(), 1u);
    // The loop result carries the state's F16 row-sharded type and points back to the graph's
    // repeat result.
    EXPECT_EQ(planned->values[loop.results[0].index()],
              (MidValue{loop.results[0], TensorType({64, 64}, rows(f16)), stack.result}));
    EXPECT_EQ(planned->outputs, loop.results);
    // Values: weights' casts, body arguments, body values, yield conversion, loop result.
    EXPECT_EQ(loop.results[0].index() + 1, planned->values.size());
    // Value ids are dense and equal their position in the values list.
    for (std::size_t i = 0; i < planned->values.size(); ++i) EXPECT_EQ(planned->values[i].id.index(), i);
}

TEST(RepeatLowering, LongerSequencesKeepEveryValueAndUniformOnesNeedNoConversion) {
    // Here there are 3 iterations but 5 weights, and all 5 elements are kept in the sequence.
    const Stack longer(3, 5);
    const auto planned = lower(longer.graph, longer.config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(planned->operations.back().kind.get_if<MidOperationKind::Repeat>()->repeat.iterated_inputs[0].size(), 5u);

    Stack uniform(2, 2);
    // Giving weight 1 the F16 format makes the sequence uniform. No cast is emitted, the loop is
    // the only operation, and the elements are values 2 and 3 themselves.
    uniform.config = std::move(uniform.config).with_input(uniform.weights[1], rows(f16));
    const auto same = lower(uniform.graph, uniform.config, ToyCostModel{});
    ASSERT_TRUE(same.has_value());
    ASSERT_EQ(same->operations.size(), 1u);
    EXPECT_EQ(same->operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat.iterated_inputs[0],
              (std::vector{MidValueId(2), MidValueId(3)}));
}

TEST(RepeatLowering, YieldInTheCarriedFormatNeedsNoConversion) {
    ComputeGraph graph;
    const ValueId state = *graph.host_input("state", {64, 64});
    (void)graph.repeat(2, {state}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
        // Adding the carried state to itself already yields the carried format, so the body is
        // just the addition and its result is yielded directly.
        return std::vector{*body.add(args.carried[0], args.carried[0])};
    });
    const auto planned = lower(graph, LoweringConfig(4).with_input(state, rows(f16)), ToyCostModel{});
    ASSERT_TRUE(planned.has_value());
    const MidRegion& body = planned->operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat.body;
    ASSERT_EQ(body.operations.size(), 1u);
    EXPECT_EQ(body.yields, body.operations[0].results);
}

TEST(RepeatLowering, YieldInAnotherPrecisionAndLayoutIsCastThenRearranged) {
    // The state is carried in F32; the F16 GEMM yields F16 in its output layout, so the yield is
    // cast back and then rearranged, and the loop's result is in the carried format.
    Stack stack(3, 3);
    // The state is registered again as F32, and the test expects this later format to be the one
    // that is used.
    stack.config = std::move(stack.config).with_input(stack.state, rows(f32));
    const auto planned = lower(stack.graph, stack.config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value()) << to_string(planned.error());
    const MidOperation& loop = planned->operations.back();
    const MidRegion& body = loop.kind.get_if<MidOperationKind::Repeat>()->repeat.body;
    ASSERT_GE(body.operations.size(), 2u);
    const MidOperation& cast = body.operations[body.operations.size() - 2];
    const MidOperation& rearrange = body.operations.back();
    EXPECT_TRUE(cast.kind.is<MidOperationKind::CastPrecision>()) << to_string(cast);
    EXPECT_TRUE(rearrange.kind.is<MidOperationKind::Rearrange>()) << to_string(rearrange);
    // The cast runs first and the rearrange consumes its result, so the yield is converted
    // precision-first.
    EXPECT_EQ(rearrange.inputs, cast.results);
    EXPECT_EQ(body.yields, rearrange.results);
    EXPECT_EQ(planned->values[body.yields[0].index()].tensor_type.format, rows(f32));
    EXPECT_EQ(planned->values[loop.results[0].index()].tensor_type.format, rows(f32));
}

TEST(RepeatLowering, LoopCostSaturates) {
    struct Expensive final : CostModel {
        std::uint64_t operator_cost(const MidOperator&, support::ListView<TensorType>, const TensorType&) const override {
            // Every operator costs 2^62, and rearranges and casts are free.
            return std::uint64_t{1} << 62;
        }
        std::uint64_t rearrange_cost(const TensorShape&, const Precision&, const Layout&, const Layout&) const override {
            return 0;
        }
        std::uint64_t cast_cost(const TensorShape&, const Precision&, const Precision&) const override { return 0; }
    };
    ComputeGraph graph;
    const ValueId state = *graph.host_input("state", {64, 64});
    (void)graph.repeat(3, {state}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
        const ValueId once = *body.add(args.carried[0], args.carried[0]);
        const ValueId twice = *body.add(once, once);
        const ValueId thrice = *body.add(twice, twice);
        // The body's four additions cost 4 × 2^62 = 2^64, one more than a uint64 can hold. The sum
        // must therefore clamp to the maximum instead of wrapping to 0.
        return std::vector{*body.add(thrice, thrice)};
    });
    const auto planned = lower(graph, LoweringConfig(4).with_input(state, rows(f16)), Expensive{});
    ASSERT_TRUE(planned.has_value());
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(planned->operations[0].kind.get_if<MidOperationKind::Repeat>()->repeat.body.estimated_cost, max);
    // Multiplying the clamped body cost by 3 stays at the maximum, and so does the graph total.
    EXPECT_EQ(planned->operations[0].estimated_cost, max);
    EXPECT_EQ(planned->estimated_cost, max);
}

TEST(RepeatLowering, BodyErrorsEndTheRun) {
    ComputeGraph graph;
    // The state has rank 1, which is what leaves the body's addition with no candidate.
    const ValueId state = *graph.host_input("state", {64});
    (void)graph.repeat(2, {state}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) -> Yields {
        return std::vector{*body.add(args.carried[0], args.carried[0])};
    });
    // A rank-1 state cannot be row-sharded: the body's addition has no candidate.
    const graph::OperationId add_id =
        graph.operations()[0].kind.get_if<graph::OperationKind::Repeat>()->repeat.body.operations[0].id;
    // The error names the addition inside the body, not the enclosing repeat, and lowering stops
    // with it.
    EXPECT_EQ(lower(graph, LoweringConfig(4).with_input(state, rows(f16)), ToyCostModel{}).error(),
              LoweringError(LoweringError::NoCandidate{add_id}));
}

}  // namespace
}  // namespace codegen::mid
