// Format planning: plan choice, explicit conversions, value and operation order, errors.
#include <gtest/gtest.h>

#include "codegen/graph.hpp"
#include "codegen/mid.hpp"
#include "mid/planning_state.hpp"

namespace codegen::mid {
namespace {

using graph::ComputeGraph;

// Checks format planning. lower turns a ComputeGraph and a LoweringConfig into a MidGraph. For
// each operation in turn it prices every matching catalogue candidate as conversions plus operator
// under a CostModel and keeps the cheapest. It then inserts the casts and rearrangements that
// candidate's formats require, through ensure_format and a LoweringState. explain_plans exposes
// the same pricing. New values are numbered in creation order and remember the graph value they
// stand for; conversions are made per use and not shared. Errors come in a fixed order of
// detection, and lower_operations and lookup are also called directly.
const Precision f16 = Precision::F16{};
const Precision f32 = Precision::F32{};

// Row-sharded format over the given tile count, the form most inputs here arrive in.
TensorFormat rows(const Precision& precision, std::uint16_t tiles) {
    return TensorFormat{precision, Layout::row_sharded(tiles)};
}

// x [64, 128] and w [128, 256] arrive row-sharded in F16; y = gemm(x, w); z = gelu(y).
struct Road {
    // The graph and the ids of its four values, filled in by the constructor.
    ComputeGraph graph;
    ValueId x, w, y, z;

    // Each builder result is dereferenced, so construction assumes every call succeeds; z is the
    // only graph output.
    Road() {
        x = *graph.host_input("x", {64, 128});
        w = *graph.parameter("w", {128, 256});
        y = *graph.gemm(x, w);
        z = *graph.gelu(y);
        (void)graph.set_outputs({z});
    }
    // Both inputs arrive row-sharded in F16 over the given tile count.
    LoweringConfig config(std::uint16_t tiles) const {
        return LoweringConfig(tiles).with_input(x, rows(f16, tiles)).with_input(w, rows(f16, tiles));
    }
};

// Names each operation's kind through text::Describe of the variant alternative it holds, so whole
// sequences can be compared as strings.
std::vector<std::string> kinds(const std::vector<MidOperation>& operations) {
    std::vector<std::string> names;
    for (const MidOperation& operation : operations) {
        std::visit([&](const auto& kind) { names.emplace_back(text::Describe<std::decay_t<decltype(kind)>>::name); },
                   operation.kind.as_variant());
    }
    return names;
}

TEST(Planning, RoadGraphConvertsIntoAmpLayoutsAndBack) {
    const Road road;
    // With four tiles the F16 GEMM candidate wins. x and w are rearranged into the AMP operand
    // layouts, the GEMM writes y in the AMP output layout, and y is rearranged back to rows for
    // Gelu.
    const auto planned = lower(road.graph, road.config(4), ToyCostModel{});
    ASSERT_TRUE(planned.has_value()) << to_string(planned.error());
    const MidGraph& g = *planned;

    const TensorFormat left{f16, Layout::amp_left(64, 4)};
    const TensorFormat right{f16, Layout::amp_right(64, 4)};
    const TensorFormat out{f16, Layout::amp_output(4)};
    // Values are numbered in creation order: the two inputs as configured, their converted copies,
    // the GEMM result, its row-sharded copy, and then z. Each one records the graph value it
    // stands for.
    const std::vector<MidValue> values = {
        {MidValueId(0), TensorType({64, 128}, rows(f16, 4)), road.x},
        {MidValueId(1), TensorType({128, 256}, rows(f16, 4)), road.w},
        {MidValueId(2), TensorType({64, 128}, left), road.x},
        {MidValueId(3), TensorType({128, 256}, right), road.w},
        {MidValueId(4), TensorType({64, 256}, out), road.y},
        {MidValueId(5), TensorType({64, 256}, rows(f16, 4)), road.y},
        {MidValueId(6), TensorType({64, 256}, rows(f16, 4)), road.z},
    };
    EXPECT_EQ(g.values, values);
    EXPECT_EQ(kinds(g.operations),
              (std::vector<std::string>{"Rearrange", "Rearrange", "Operator", "Rearrange", "Operator"}));

    const auto& ops = g.operations;
    // 4096 is the price of moving 8192 F16 elements into a new tiling, at the ToyCostModel rate
    // that charges 500 for 1000 such elements.
    EXPECT_EQ(ops[0], (MidOperation{graph::OperationId(0), {MidValueId(0)}, {MidValueId(2)},
                                    MidOperationKind::Rearrange{Layout::row_sharded(4), left.layout}, std::nullopt,
                                    4096}));
    EXPECT_EQ(ops[1].inputs, std::vector{MidValueId(1)});
    // w has 32768 elements, four times as many as x, so its rearrangement costs 16384.
    EXPECT_EQ(ops[1].estimated_cost, 16384u);
    EXPECT_EQ(ops[2].inputs, (std::vector{MidValueId(2), MidValueId(3)}));
    EXPECT_EQ(ops[2].kind, MidOperationKind(MidOperationKind::Operator{MidOperator::Gemm{f16, AccumulationPrecision::F32}}));
    // The plan copies the operator, dispatch and requirements of the chosen candidate, which is
    // index 0 of the default catalogue.
    const OperatorCandidate gemm_f16 = default_operator_candidates(4)[0];
    EXPECT_EQ(ops[2].operator_plan,
              (OperatorPlan{gemm_f16.operator_, gemm_f16.dispatch,
                            OperatorRequirements{gemm_f16.inputs, gemm_f16.output, gemm_f16.output_aliasing,
                                                 gemm_f16.memory_relations}}));
    // 64 × 256 = 16384 output elements, times K 128, divided by 32 gives 65536.
    EXPECT_EQ(ops[2].estimated_cost, 65536u);
    // The rearrangement back to rows is credited to the Gelu, graph operation 1, which needs it,
    // not to the GEMM.
    EXPECT_EQ(ops[3].source, graph::OperationId(1));
    EXPECT_EQ(ops[3].estimated_cost, 8192u);
    EXPECT_EQ(ops[4].kind, MidOperationKind(MidOperationKind::Operator{MidOperator::Gelu{}}));
    // 16384 Gelu outputs at 3/8 each give 6144.
    EXPECT_EQ(ops[4].estimated_cost, 6144u);
    // The graph total is the sum of every operation's estimate, conversions included.
    EXPECT_EQ(g.estimated_cost, 4096u + 16384u + 65536u + 8192u + 6144u);
    // Each input keeps its name and kind and points at the value it arrived as; converted copies
    // do not replace it.
    EXPECT_EQ(g.inputs, (std::vector<MidInput>{{"x", graph::GraphInputKind::Host, MidValueId(0)},
                                               {"w", graph::GraphInputKind::Parameter, MidValueId(1)}}));
    // Only z's value is an output; y's AMP copy stays internal.
    EXPECT_EQ(g.outputs, std::vector{MidValueId(6)});
    // Planning is a pure function of its inputs.
    EXPECT_EQ(lower(road.graph, road.config(4), ToyCostModel{}), planned);
}

TEST(Planning, ExplainReportsEveryPricedPlanAndTheChoice) {
    const Road road;
    // explain_plans returns one PlanDecision per graph operation, with every matching candidate
    // priced and the index of the one chosen.
    const auto decisions = explain_plans(road.graph, road.config(4), ToyCostModel{});
    ASSERT_TRUE(decisions.has_value());
    ASSERT_EQ(decisions->size(), 2u);
    const PlanDecision& gemm = (*decisions)[0];
    EXPECT_EQ(gemm.operation, graph::OperationId(0));
    // Only the two GEMM entries match a GEMM, so there are two plans.
    ASSERT_EQ(gemm.plans.size(), 2u);
    EXPECT_EQ(gemm.chosen, 0u);
    // Plan 0 totals 4096 + 16384 + 65536 = 86016.
    EXPECT_EQ(gemm.plans[0].conversion_cost, 4096u + 16384u);
    EXPECT_EQ(gemm.plans[0].operator_cost, 65536u);
    EXPECT_EQ(gemm.plans[1].candidate, 1u);
    // F32: casts of x and w, rearrangements at F32, and the slower product.
    EXPECT_EQ(gemm.plans[1].conversion_cost, 3072u + 8192u + 12288u + 32768u);
    // 56320 + 262144 = 318464, far above plan 0, which is why chosen is 0.
    EXPECT_EQ(gemm.plans[1].total, gemm.plans[1].conversion_cost + 262144u);
    const PlanDecision& gelu = (*decisions)[1];
    // The Gelu is priced from the GEMM output in the layout the chosen plan left it, so its
    // conversions depend on the earlier choice.
    EXPECT_EQ(gelu.inputs, std::vector{TensorType({64, 256}, TensorFormat{f16, Layout::amp_output(4)})});
    EXPECT_EQ(gelu.plans[0].candidate, 2u);
    // 8192 to move y back to rows plus 6144 for the Gelu itself.
    EXPECT_EQ(gelu.plans[0].total, 8192u + 6144u);
    EXPECT_EQ(gelu.chosen, 0u);
}

// Charges whatever its functions say; conversions free unless told otherwise.
struct ScriptedCosts final : CostModel {
    // Prices every operator at zero unless a test replaces the function.
    std::function<std::uint64_t(const MidOperator&, support::ListView<TensorType>, const TensorType&)> op =
        [](const MidOperator&, support::ListView<TensorType>, const TensorType&) { return std::uint64_t{0}; };
    // One price for every rearrangement and every cast alike.
    std::uint64_t conversion = 0;

    std::uint64_t operator_cost(const MidOperator& o, support::ListView<TensorType> inputs,
                                const TensorType& output) const override {
        return op(o, inputs, output);
    }
    std::uint64_t rearrange_cost(const TensorShape&, const Precision&, const Layout&, const Layout&) const override {
        return conversion;
    }
    std::uint64_t cast_cost(const TensorShape&, const Precision&, const Precision&) const override { return conversion; }
};

TEST(Planning, EachOperationChoosesByItsOwnCostWithTiesToTheEarlierCandidate) {
    // Two GEMMs share their left operand; one result has an even number of columns, one odd.
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {8, 64});
    const ValueId even = *graph.parameter("even", {64, 128});
    const ValueId odd = *graph.parameter("odd", {64, 63});
    (void)*graph.gemm(x, even);
    (void)*graph.gemm(x, odd);
    const LoweringConfig config =
        LoweringConfig(1).with_input(x, rows(f16, 1)).with_input(even, rows(f16, 1)).with_input(odd, rows(f16, 1));

    // The F16 GEMM is free when the result has an even number of columns, and the F32 GEMM when it
    // is odd; the other one costs 1. Only GEMM candidates match these operations, so get_if finds
    // a Gemm here.
    ScriptedCosts parity;
    parity.op = [](const MidOperator& o, support::ListView<TensorType>, const TensorType& output) -> std::uint64_t {
        const bool is_even = output.shape.dimensions.back() % 2 == 0;
        const bool is_f16 = o.get_if<MidOperator::Gemm>()->multiply == f16;
        return is_even == is_f16 ? 0 : 1;
    };
    const auto planned = lower(graph, config, parity);
    ASSERT_TRUE(planned.has_value());
    std::vector<MidOperator> gemms;
    for (const MidOperation& operation : planned->operations) {
        if (operation.operator_plan) gemms.push_back(operation.operator_plan->operator_);
    }
    // The 128-column GEMM goes to F16 and the 63-column one to F32, although they share x: each
    // operation is priced and chosen on its own.
    EXPECT_EQ(gemms, (std::vector<MidOperator>{MidOperator::Gemm{f16, AccumulationPrecision::F32},
                                               MidOperator::Gemm{f32, AccumulationPrecision::F32}}));

    // Equal prices: the earlier catalogue entry (F16) wins; a cheaper later entry wins outright.
    const ScriptedCosts flat;
    ScriptedCosts f32_cheaper;
    f32_cheaper.op = [](const MidOperator& o, support::ListView<TensorType>, const TensorType&) -> std::uint64_t {
        return o.get_if<MidOperator::Gemm>()->multiply == f16 ? 5 : 1;
    };
    // When every price is zero both entries tie and the earlier one, F16, wins. When F32 costs 1
    // against F16's 5, F32 wins both GEMMs.
    for (const auto& [model, expected] : std::vector<std::pair<const CostModel*, Precision>>{{&flat, f16},
                                                                                              {&f32_cheaper, f32}}) {
        const auto result = lower(graph, config, *model);
        ASSERT_TRUE(result.has_value());
        for (const MidOperation& operation : result->operations) {
            if (operation.operator_plan) {
                EXPECT_EQ(operation.operator_plan->operator_.get_if<MidOperator::Gemm>()->multiply, expected);
            }
        }
    }
}

TEST(Planning, ConversionsCastFirstThenRearrangeAndAreNeverShared) {
    // x arrives row-sharded in F32 and is the left operand of two GEMMs planned in F16.
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {64, 128});
    const ValueId w = *graph.parameter("w", {128, 64});
    (void)*graph.gemm(x, w);
    (void)*graph.gemm(x, w);
    // x must be cast to F16 before its rearrangement, while w is already F16 and needs only a
    // rearrangement.
    const LoweringConfig config = LoweringConfig(4).with_input(x, rows(f32, 4)).with_input(w, rows(f16, 4));
    const auto planned = lower(graph, config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value());
    const auto& ops = planned->operations;
    // Each GEMM gets its own cast of x, rearrangement of x and rearrangement of w, followed by the
    // operator; nothing is reused between the two GEMMs.
    ASSERT_EQ(kinds(ops), (std::vector<std::string>{"CastPrecision", "Rearrange", "Rearrange", "Operator",
                                                    "CastPrecision", "Rearrange", "Rearrange", "Operator"}));
    for (std::size_t first : {0u, 4u}) {
        const graph::OperationId gemm_id(first == 0 ? 0 : 1);
        // Each chain starts from the value x arrived as.
        EXPECT_EQ(ops[first].inputs, std::vector{MidValueId(0)});
        EXPECT_EQ(ops[first].kind, MidOperationKind(MidOperationKind::CastPrecision{f32, f16}));
        // Result ids index the value table directly. The cast keeps the row-sharded layout and
        // changes only the precision.
        const MidValue& cast = planned->values[ops[first].results[0].index()];
        EXPECT_EQ(cast.tensor_type.format, rows(f16, 4));
        EXPECT_EQ(cast.origin, x);
        EXPECT_EQ(ops[first + 1].inputs, ops[first].results);
        EXPECT_EQ(ops[first + 1].kind,
                  MidOperationKind(MidOperationKind::Rearrange{Layout::row_sharded(4), Layout::amp_left(64, 4)}));
        // The GEMM's left input is the rearranged copy of x, not the cast or the original.
        EXPECT_EQ(ops[first + 3].inputs[0], ops[first + 1].results[0]);
        // All four operations of a chain carry their GEMM's id as their source.
        for (std::size_t i = first; i < first + 4; ++i) EXPECT_EQ(ops[i].source, gemm_id);
    }
    // Every conversion changes exactly what its kind says.
    for (const MidOperation& operation : ops) {
        // Operators are skipped; each remaining operation is read as one input and one result.
        if (operation.operator_plan) continue;
        const TensorType& in = planned->values[operation.inputs[0].index()].tensor_type;
        const TensorType& out = planned->values[operation.results[0].index()].tensor_type;
        if (const auto* cast = operation.kind.get_if<MidOperationKind::CastPrecision>()) {
            EXPECT_EQ(in.format.precision, cast->from);
            EXPECT_EQ(out.format.precision, cast->to);
            EXPECT_EQ(in.format.layout, out.format.layout);
        } else if (const auto* move = operation.kind.get_if<MidOperationKind::Rearrange>()) {
            EXPECT_EQ(in.format.layout, move->from);
            EXPECT_EQ(out.format.layout, move->to);
            EXPECT_EQ(in.format.precision, out.format.precision);
        }
        EXPECT_EQ(in.shape, out.shape);
    }
}

TEST(Planning, EnsureFormatAddsOnlyWhatDiffers) {
    // Same order and tiling as the rows format over two tiles; only the memory class changes.
    Layout interleaved = Layout::row_sharded(2);
    interleaved.memory_class = MemoryClass::VekInterleaved;
    struct Case {
        const char* label;
        TensorFormat from;
        TensorFormat to;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"same format", rows(f16, 2), rows(f16, 2), {}},
        {"precision only", rows(f16, 2), rows(f32, 2), {"CastPrecision"}},
        {"exponent only", rows(Precision::F8F143{1}, 2), rows(Precision::F8F143{2}, 2), {"CastPrecision"}},
        {"memory class only", rows(f16, 2), TensorFormat{f16, interleaved}, {"Rearrange"}},
        {"both", rows(f16, 2), TensorFormat{f32, interleaved}, {"CastPrecision", "Rearrange"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case uses a fresh LoweringState, seeded with one value that stands for graph value
        // 7.
        LoweringState state;
        const MidValueId start = state.value(ValueId(7), TensorType({4, 4}, c.from));
        std::vector<MidOperation> operations;
        // ensure_format appends conversions to operations and their results to state, casting
        // before rearranging. It returns the id of the value in the target format.
        const MidValueId end = ensure_format(start, c.to, graph::OperationId(3), ToyCostModel{}, state, operations);
        EXPECT_EQ(kinds(operations), c.expected);
        EXPECT_EQ(state.get(end).tensor_type.format, c.to);
        EXPECT_EQ(state.get(end).origin, ValueId(7));
        // When nothing differs, it returns the start value itself and adds nothing.
        EXPECT_EQ(end == start, c.expected.empty());
        // Each conversion adds exactly one value.
        EXPECT_EQ(state.values.size(), 1 + c.expected.size());
    }
}

TEST(Planning, SingleCandidateCatalogueIsFollowedExactly) {
    ComputeGraph graph;
    // q has rank 4, so the third axis from the end that head_sharded splits exists.
    const ValueId q = *graph.host_input("q", {2, 4, 8, 16});
    const ValueId a = *graph.add(q, q);
    const ValueId g = *graph.gelu(a);
    (void)*graph.flash_attention(g, q, q);
    const TensorFormat heads{f32, Layout::head_sharded(2)};
    // Head-sharded tiling in F16 with the interleaved memory class. Reaching it from heads takes
    // both a cast and a rearrangement.
    const TensorFormat interleaved_heads{f16, Layout{ElementOrder::RowMajor{}, Layout::head_sharded(2).tiling,
                                                     MemoryClass::VekInterleaved}};
    LoweringConfig config = LoweringConfig(2).with_input(q, heads);
    // The catalogue has exactly one candidate per operation, with formats that disagree, so
    // several operands need conversions. The Add candidate also requires its output to alias input
    // 0.
    config.operator_candidates = {
        pointwise_operator_candidate<2>(MidOperator::Add{}, {heads, interleaved_heads}, heads)
            .with_output_aliasing(OutputAliasing::MustAliasInput{0}),
        pointwise_operator_candidate<1>(MidOperator::Gelu{}, {heads}, interleaved_heads),
        pointwise_operator_candidate<3>(MidOperator::FlashAttention{AccumulationPrecision::F16},
                                        {heads, interleaved_heads, heads}, heads),
    };
    const auto planned = lower(graph, config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value()) << to_string(planned.error());
    std::size_t next_candidate = 0;
    for (const MidOperation& operation : planned->operations) {
        if (!operation.operator_plan) continue;
        // Operator plans appear in the graph's order, which is also the catalogue order here: Add,
        // Gelu, then attention.
        const OperatorCandidate& candidate = config.operator_candidates[next_candidate++];
        EXPECT_EQ(operation.operator_plan->requirements,
                  (OperatorRequirements{candidate.inputs, candidate.output, candidate.output_aliasing,
                                        candidate.memory_relations}));
        // Every operand reaches its operator already in the candidate's format, and every result
        // is in the candidate's output format.
        for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
            EXPECT_EQ(planned->values[operation.inputs[i].index()].tensor_type.format, candidate.inputs[i].format);
        }
        EXPECT_EQ(planned->values[operation.results[0].index()].tensor_type.format, candidate.output.format);
    }
    EXPECT_EQ(next_candidate, 3u);
}

TEST(Planning, ErrorsComeInTheirOrderOfDetection) {
    ComputeGraph graph;
    // x has rank 1, so it lacks the second axis from the end that row_sharded splits.
    const ValueId x = *graph.host_input("x", {8});
    const ValueId w = *graph.parameter("w", {8, 8});
    (void)*graph.gelu(x);  // rank 1: no row-sharded candidate can tile it
    const ValueId wg = *graph.gelu(w);
    (void)graph.set_outputs({wg});

    // Removing every Gelu candidate leaves the first Gelu with no candidate of its kind at all.
    LoweringConfig no_gelu = LoweringConfig(1).with_input(x, rows(f16, 1)).with_input(w, rows(f16, 1));
    std::erase_if(no_gelu.operator_candidates,
                  [](const OperatorCandidate& c) { return c.operator_.is<MidOperator::Gelu>(); });
    struct Case {
        const char* label;
        LoweringConfig config;
        LoweringError expected;
    };
    // Zero tiles is reported before any input. x is reported missing although w is configured.
    // Only after that are operations planned, and the first Gelu fails in both remaining
    // configurations.
    const std::vector<Case> cases = {
        {"no tiles before anything", LoweringConfig(0), LoweringError::EmptyTileGroup{}},
        {"first unconfigured input", LoweringConfig(1).with_input(w, rows(f16, 1)),
         LoweringError::MissingInputType{x}},
        {"no candidate tiles the operand", LoweringConfig(1).with_input(x, rows(f16, 1)).with_input(w, rows(f16, 1)),
         LoweringError::NoCandidate{graph::OperationId(0)}},
        {"no candidate of the kind", no_gelu, LoweringError::NoCandidate{graph::OperationId(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lower(graph, c.config, ToyCostModel{}).error(), c.expected);
    }

    // The checks of one scope, through lower_operations: operands before the result's shape.
    const LoweringConfig config = LoweringConfig(1);
    // lower_operations takes a list of operations, a map from graph values to mid values and a
    // shape table, and shares the caller's state.
    LoweringState state;
    std::map<ValueId, MidValueId> values;
    const graph::Operation gelu = graph.operations()[1];
    // With an empty map, the operand w is reported unknown before anything about the result.
    EXPECT_EQ(lower_operations({gelu}, values, graph.value_shapes(), graph, config, ToyCostModel{}, state).error(),
              LoweringError(LoweringError::UnknownValue{w}));
    // Once w is mapped, an empty shape table leaves the result's shape missing.
    values.emplace(w, state.value(w, TensorType({8, 8}, rows(f16, 1))));
    EXPECT_EQ(lower_operations({gelu}, values, {}, graph, config, ToyCostModel{}, state).error(),
              LoweringError(LoweringError::MissingShape{wg}));
    // lookup reports an unmapped graph value with the same error.
    EXPECT_EQ(lookup(values, ValueId(40)).error(), LoweringError(LoweringError::UnknownValue{ValueId(40)}));
}

TEST(Planning, InputsAreUsedInTheirConfiguredFormat) {
    // An input already in the required format reaches the operator directly; an input that is
    // itself an output keeps its configured format; with_input keeps the last format given.
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {8, 8});
    const ValueId g = *graph.gelu(x);
    (void)graph.set_outputs({x, g, x});
    // The second with_input for x replaces the first, so x arrives in F16.
    const LoweringConfig config = LoweringConfig(2).with_input(x, rows(f32, 2)).with_input(x, rows(f16, 2));
    const auto planned = lower(graph, config, ToyCostModel{});
    ASSERT_TRUE(planned.has_value());
    // The F16 row-sharded Gelu candidate can take x as it arrives, and no conversion is added: the
    // Gelu is the only operation.
    ASSERT_EQ(planned->operations.size(), 1u);
    EXPECT_EQ(planned->operations[0].inputs, std::vector{MidValueId(0)});
    // Outputs are listed as given, duplicates included: x twice as value 0, and g as value 1.
    EXPECT_EQ(planned->outputs, (std::vector{MidValueId(0), MidValueId(1), MidValueId(0)}));
    EXPECT_EQ(planned->values[0].tensor_type.format, rows(f16, 2));
}

}  // namespace
}  // namespace codegen::mid
