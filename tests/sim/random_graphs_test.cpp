// A property over generated graphs: whatever plans and lowers also computes the right numbers.
#include <gtest/gtest.h>

#include <random>

#include "pipeline.hpp"
#ifdef CODEGEN_TEST_MACHINE
#include <bit>

#include "codegen/place/placement.hpp"
#include "vek_emulator/machine.hpp"
#endif

namespace codegen::sim {
namespace {

using graph::ComputeGraph;
using graph::GraphError;
using graph::ValueId;
using mid::Layout;
using mid::Precision;

// Each entry of an X-macro list expands to "+1", so `0 LIST(COUNT_ONE_)` becomes 0 +1 +1 ..., the
// number of entries. pick() draws an index below these counts, and static_cast turns that index
// into a function kind.
#define COUNT_ONE_(...) +1
constexpr std::uint32_t unary_functions = 0 CODEGEN_UNARY_FUNCTIONS(COUNT_ONE_);
constexpr std::uint32_t binary_functions = 0 CODEGEN_BINARY_FUNCTIONS(COUNT_ONE_);
constexpr std::uint32_t row_functions = 0 CODEGEN_ROW_FUNCTIONS(COUNT_ONE_);
#undef COUNT_ONE_

// Graphs of GEMMs, broadcasting additions, GELU, attention and loops with carried, invariant and
// iterated inputs, whose inputs arrive in mixed precisions and layouts on 1 to 8 tiles.
class Generator {
public:
    // With `functions`, the graphs also hold the operator families with functions: unary and
    // binary functions, row-wise functions and layer normalization, at top level and in loops.
    explicit Generator(std::uint64_t seed, bool functions = false) : random_(seed), functions_(functions) {}

    // One generated case: the graph, a format for each input in creation order, a tile count, and
    // whether lower_generated uses the extended catalogue instead of the default one plus the
    // function candidates.
    struct Generated {
        ComputeGraph graph;
        std::vector<std::pair<ValueId, mid::TensorFormat>> formats;
        std::uint16_t tiles = 1;
        bool extended = false;
    };

    // Points graph_ at the new Generated, so that input() and arriving() write into the graph
    // being built. The input counter is never reset, so names keep counting across calls; a later
    // graph's first input can be "x7", for example.
    Generated next() {
        Generated g;
        graph_ = &g;
        // The tile count runs from 1 to 8.
        g.tiles = static_cast<std::uint16_t>(1 + pick(8));
        g.extended = pick(2) == 0;
        // One graph in three gets a leading batch axis of 1 to 3 and starts at rank 3; the rest
        // start at rank 2.
        const std::uint32_t batch = pick(3) == 0 ? 1 + pick(3) : 0;
        std::vector<std::uint32_t> shape{dimension(), inner()};
        if (batch != 0) shape.insert(shape.begin(), batch);
        ValueId current = input("x", shape, false);
        const std::size_t steps = 1 + pick(4);
        for (std::size_t step = 0; step < steps; ++step) {
            auto next_value = operation(current, step);
            // A failing operation ends the chain early, and the last successful value becomes the
            // output. Inputs the failing operation had already created stay in the graph and in
            // formats.
            if (!next_value) break;
            current = *next_value;
        }
        (void)g.graph.set_outputs({current});
        return g;
    }

private:
    // Reduces a 64-bit draw modulo n, so n must be non-zero.
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }
    std::uint32_t dimension() { return std::array<std::uint32_t, 6>{1, 2, 3, 5, 8, 13}[pick(6)]; }
    std::uint32_t inner() { return std::array<std::uint32_t, 5>{1, 4, 8, 64, 70}[pick(5)]; }

    // In one draw in eight the precision is F8F143 with -2; otherwise a second draw picks F16 or
    // F32 with even odds. The layout stays replicated row-major unless choice 1 meets rank 2 or
    // more (row-sharded) or choice 2 meets rank 3 or more (head-sharded). So a rank-2 input that
    // draws choice 2 stays replicated.
    mid::TensorFormat arriving(std::size_t rank) {
        const std::uint16_t tiles = graph_->tiles;
        const Precision precision = pick(8) == 0   ? Precision(Precision::F8F143{-2})
                                    : pick(2) == 0 ? Precision(Precision::F16{})
                                                   : Precision(Precision::F32{});
        const std::uint32_t choice = pick(3);
        Layout layout = Layout::row_major(mid::TensorTiling::replicated(tiles));
        if (choice == 1 && rank >= 2) layout = Layout::row_sharded(tiles);
        if (choice == 2 && rank >= 3) layout = Layout::head_sharded(tiles);
        return testing::format(precision, layout);
    }

    // The name is the prefix plus a counter shared by all prefixes, so every input the generator
    // makes gets a distinct name. The dereference relies on the creation succeeding.
    ValueId input(const std::string& prefix, const std::vector<std::uint32_t>& shape, bool parameter) {
        const std::string name = prefix + std::to_string(inputs_++);
        const auto id = parameter ? *graph_->graph.parameter(name, shape) : *graph_->graph.host_input(name, shape);
        graph_->formats.emplace_back(id, arriving(shape.size()));
        return id;
    }

    std::vector<std::uint32_t> shape_of(ValueId value) const {
        const auto shape = *graph_->graph.value_shape(value);
        return {shape.dimensions.begin(), shape.dimensions.end()};
    }

    // A shape that broadcasts against `shape`: some axes 1, perhaps fewer leading axes.
    std::vector<std::uint32_t> broadcasting(std::vector<std::uint32_t> shape) {
        // Each axis becomes 1 with odds of one in three. Then leading axes drop while draws of one
        // in four hit, possibly down to an empty shape. Example: {2, 5, 8} may become {1, 5, 8},
        // then {5, 8}.
        for (std::uint32_t& d : shape) {
            if (pick(3) == 0) d = 1;
        }
        while (!shape.empty() && pick(4) == 0) shape.erase(shape.begin());
        return shape;
    }

    // A value with an empty shape only gets a unary function. Otherwise one family is drawn:
    // without functions only cases 0 to 4 can come up, and with them cases 5 to 8 join, the
    // default case being 8.
    std::expected<ValueId, GraphError> operation(ValueId current, std::size_t step) {
        ComputeGraph& g = graph_->graph;
        const std::vector<std::uint32_t> shape = shape_of(current);
        if (shape.empty()) return unary(current);  // a reduction to a scalar
        const std::uint32_t last = shape.back();
        switch (pick(functions_ ? 9 : 5)) {
            case 0: return g.gelu(current);
            case 1: {
                const ValueId other = input("b", broadcasting(shape), true);
                // Putting the broadcasting operand on either side exercises broadcasting from both
                // the left and the right.
                return pick(2) == 0 ? g.add(current, other) : g.add(other, current);
            }
            // The weight's rows match the current last axis, so the product keeps the leading axes
            // and replaces the last one with 3, 8, 64 or 65 columns.
            case 2: return g.gemm(current, input("w", {last, std::array<std::uint32_t, 4>{3, 8, 64, 65}[pick(4)]}, true));
            case 3: {
                // Attention is only generated for a rank-3 query. The key and value batch is
                // either 1, which is shared across the query's batch, or the query's own batch.
                // The key's width matches the query's last axis, and the value's width of 1, 4 or
                // 9 sets the output width.
                if (shape.size() != 3) return g.gelu(current);
                const std::uint32_t batch = pick(2) == 0 ? 1 : shape[0];
                const std::uint32_t keys = dimension();
                const ValueId key = input("k", {batch, keys, last}, true);
                const ValueId value = input("v", {batch, keys, std::array<std::uint32_t, 3>{1, 4, 9}[pick(3)]}, true);
                return g.flash_attention(current, key, value);
            }
            case 4: {
                // The square last-by-last weight keeps the carried shape unchanged through the
                // gemm. Each sequence element is either one row {1, last}, which broadcasts in the
                // addition, or the current value's last two axes.
                if (shape.size() < 2) return unary(current);  // a loop's steps are matrices
                const std::uint32_t count = 1 + pick(3);
                const ValueId weight = input("m", {last, last}, true);
                std::vector<ValueId> elements;
                const std::vector<std::uint32_t> element_shape =
                    pick(2) == 0 ? std::vector<std::uint32_t>{1, last} : std::vector<std::uint32_t>{shape.end()[-2], last};
                for (std::uint32_t i = 0; i < count; ++i) elements.push_back(input("s", element_shape, true));
                // The name carries the step, so two loops in one graph get different sequence
                // names. Since count equals the number of elements, each iteration takes exactly
                // one element.
                auto sequence = g.value_sequence("seq" + std::to_string(step), elements);
                if (!sequence) return std::unexpected(sequence.error());
                // The body reads these locals through its [&] capture. With functions the step is
                // tanh(carried . weight) - element; without them it is carried . weight + element.
                const bool functions = functions_;
                const graph::UnaryFunction squash = unary_function(graph::UnaryFunctionKind::Tanh);
                auto results = g.repeat(count, {current}, {weight}, {*sequence},
                                        [&](graph::RegionBuilder& body, const graph::RepeatArguments& args)
                                            -> std::expected<std::vector<ValueId>, GraphError> {
                                            auto product = body.gemm(args.carried[0], args.invariants[0]);
                                            if (!product) return std::unexpected(product.error());
                                            if (functions) {
                                                product = body.unary(squash, *product);
                                                if (!product) return std::unexpected(product.error());
                                            }
                                            auto next = functions ? body.binary(graph::BinaryFunctionKind::Sub, *product,
                                                                                args.iterated[0])
                                                                  : body.add(*product, args.iterated[0]);
                                            if (!next) return std::unexpected(next.error());
                                            return std::vector<ValueId>{*next};
                                        });
                if (!results) return std::unexpected(results.error());
                // The single carried value after the last iteration continues the chain.
                return (*results)[0];
            }
            case 5: return unary(current);
            case 6: {
                // For Pow, exp(tanh(current)) replaces the base, so the base lies in [1/e, e]. For
                // Div, the same transform replaces the divisor `other`. Those two then always keep
                // current on the left; every other function draws its operand order.
                const auto function = static_cast<graph::BinaryFunctionKind>(pick(binary_functions));
                ValueId other = input("c", broadcasting(shape), true);
                // Division and powers take a positive operand, exp(tanh(.)) in [1/e, e].
                const bool positive = function == graph::BinaryFunctionKind::Div || function == graph::BinaryFunctionKind::Pow;
                if (positive) {
                    auto bounded = g.unary(unary_function(graph::UnaryFunctionKind::Tanh),
                                           function == graph::BinaryFunctionKind::Pow ? current : other);
                    // The unary call returns the same expected type as this function, so its error
                    // passes through unchanged.
                    if (!bounded) return bounded;
                    auto exponential = g.unary(unary_function(graph::UnaryFunctionKind::Exp), *bounded);
                    if (!exponential) return exponential;
                    (function == graph::BinaryFunctionKind::Pow ? current : other) = *exponential;
                }
                return pick(2) == 0 || positive ? g.binary(function, current, other) : g.binary(function, other, current);
            }
            case 7: {
                // Each axis is reduced with odds of one half. If none is drawn, the last axis is
                // used, so at least one axis is always reduced.
                const auto function = static_cast<graph::RowFunctionKind>(pick(row_functions));
                graph::RowWiseFunction rows{function, {}, pick(2) == 0};
                for (std::uint32_t axis = 0; axis < shape.size(); ++axis) {
                    if (pick(2) == 0) rows.axes.push_back(axis);
                }
                if (rows.axes.empty()) rows.axes.push_back(static_cast<std::uint32_t>(shape.size() - 1));
                ValueId operand = current;
                // Logarithms of sums and products of many elements take positive, bounded operands.
                if (function == graph::RowFunctionKind::ReduceLogSum || function == graph::RowFunctionKind::ReduceProd) {
                    // Sigmoid puts every element in (0, 1). A sum of such elements is then
                    // positive, and a product of them stays in (0, 1).
                    auto bounded = g.unary(unary_function(graph::UnaryFunctionKind::Sigmoid), current);
                    if (!bounded) return bounded;
                    operand = *bounded;
                }
                return g.row_wise(rows, operand);
            }
            default: {
                // The axis is drawn from 0 to rank - 1. Scale and bias broadcast against the
                // trailing shape from that axis. For example, {2, 5, 8} with axis 1 normalizes
                // over {5, 8}, and epsilon is 1e-3.
                const auto axis = static_cast<std::uint32_t>(pick(static_cast<std::uint32_t>(shape.size())));
                std::vector<std::uint32_t> normalized(shape.begin() + axis, shape.end());
                const ValueId scale = input("g", broadcasting(normalized), true);
                const ValueId bias = input("h", broadcasting(normalized), true);
                return g.layer_normalization(graph::LayerNormalizationFunction{axis, 1e-3f}, current, scale, bias);
            }
        }
    }

    // A unary function with its attributes at their defaults (Clip between -1/8 and 1/8); those
    // defined on positive numbers only take exp(tanh(.)) of the value.
    std::expected<ValueId, GraphError> unary(ValueId current) {
        ComputeGraph& g = graph_->graph;
        // Each kind is reached by casting a drawn index below the list's count. Clip bounds are
        // set to -0.125 and 0.125, and Scale's alpha is set to -1.5.
        const auto kind = static_cast<graph::UnaryFunctionKind>(pick(unary_functions));
        graph::UnaryFunction function = unary_function(kind);
        if (kind == graph::UnaryFunctionKind::Clip) function.alpha = -0.125f, function.beta = 0.125f;
        if (kind == graph::UnaryFunctionKind::Scale) function.alpha = -1.5f;
        if (kind == graph::UnaryFunctionKind::Log || kind == graph::UnaryFunctionKind::Sqrt ||
            kind == graph::UnaryFunctionKind::Reciprocal) {
            // tanh gives [-1, 1] and exp then gives [1/e, e]. So Log yields values in [-1, 1], and
            // Sqrt and Reciprocal stay finite and positive.
            auto bounded = g.unary(unary_function(graph::UnaryFunctionKind::Tanh), current);
            if (!bounded) return bounded;
            auto exponential = g.unary(unary_function(graph::UnaryFunctionKind::Exp), *bounded);
            if (!exponential) return exponential;
            current = *exponential;
        }
        return g.unary(function, current);
    }

    // Seeded once per generator, so draws continue from one next() call to the next: graph i
    // depends on every graph generated before it.
    std::mt19937_64 random_;
    bool functions_ = false;
    Generated* graph_ = nullptr;
    std::size_t inputs_ = 0;
};

// Every view of every run's operands and output, loop bodies counted once, and every transfer's
// source: what the size prediction counts as views.
std::uint64_t count_views(const low::TileWorkList& list) {
    // A kernel adds its operands' view counts plus one for its output. A repeat adds its body
    // once, however many iterations it runs. Other kinds of work add nothing. Example: operands
    // with 4 and 1 views add 6.
    std::uint64_t views = 0;
    for (const low::TileWork& work : list.work) {
        if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
            for (const low::KernelOperand& operand : kernel->run.inputs) views += operand.views.size();
            views += 1;
        } else if (const auto* repeat = work.get_if<low::TileWork::Repeat>()) {
            views += count_views(*repeat->run.body);
        }
    }
    return views;
}

// Adds one view per transfer in every exchange phase, matching what the size prediction counts for
// exchanges.
std::uint64_t count_views(const low::LowProgram& program) {
    std::uint64_t views = 0;
    for (const low::TileWorkList& list : program.tiles) views += count_views(list);
    for (const low::ExchangePhase& phase : program.exchange_phases) views += phase.transfers.size();
    return views;
}

// A generated graph planned with its catalogue and lowered in `exchange` mode.
// The default catalogue is followed by the function families' candidates, which the extended one
// holds already.
auto lower_generated(const Generator::Generated& g, low::ExchangeMode exchange) {
    // An extended graph takes the extended catalogue alone. Any other graph takes the default
    // catalogue and then the function candidates.
    std::vector<mid::OperatorCandidate> candidates =
        g.extended ? mid::extended_operator_candidates(g.tiles) : mid::default_operator_candidates(g.tiles);
    if (!g.extended) {
        for (auto& candidate : mid::function_operator_candidates(g.tiles)) candidates.push_back(std::move(candidate));
    }
    return testing::lower(g.graph, g.tiles, g.formats, std::move(candidates), exchange);
}

// Inputs in [-1/4, 1/4), so that chains of GEMMs stay well inside F16's range.
TensorMap small_inputs(const ComputeGraph& graph, std::size_t seed) {
    // The seed is the caller's graph index, so the same graph gets the same inputs in both
    // exchange modes.
    TensorMap inputs = testing::inputs_for(graph, seed);
    for (auto& [name, tensor] : inputs) {
        for (double& value : tensor.data) value /= 4;
    }
    return inputs;
}

void expect_generated_graphs_pass_check(bool functions) {
    // A new generator with the same seed is created for each mode, so graph i is the same graph
    // under Design and Windows.
    for (const low::ExchangeMode exchange : {low::ExchangeMode::Design, low::ExchangeMode::Windows}) {
        SCOPED_TRACE(to_string(exchange));
        Generator generator(functions ? 20261214 : 20261212, functions);
        std::size_t lowered_count = 0;
        constexpr std::size_t graphs = 300;
        for (std::size_t i = 0; i < graphs; ++i) {
            Generator::Generated g = generator.next();
            const auto lowered = lower_generated(g, exchange);
            // Graphs that fail to plan or lower are skipped and do not count towards
            // lowered_count.
            if (!lowered) continue;
            ++lowered_count;
            // The size predicted from the lowering's plans is the program's.
            const low::ProgramSize predicted =
                low::predict_program_size(lowered->planned, low::LowLoweringConfig{g.tiles, exchange});
            EXPECT_EQ(predicted.shards, lowered->program.shards.size()) << "graph " << i;
            EXPECT_EQ(predicted.views, count_views(lowered->program)) << "graph " << i;
            // Windows move no more than the runs need.
            const low::ExchangeTraffic traffic = low::exchange_traffic(lowered->program);
            if (exchange == low::ExchangeMode::Windows) {
                // Only Windows must reach the lower bound; Design mode may move more than the
                // bound.
                EXPECT_EQ(traffic.exchanged_bytes, traffic.lower_bound_bytes) << "graph " << i;
            }
            const TensorMap inputs = small_inputs(g.graph, i);
            const auto report = check(g.graph, lowered->planned, lowered->program, inputs);
            // An ASSERT failure returns from this helper, which also skips any exchange mode still
            // to come.
            ASSERT_TRUE(report) << "graph " << i << ": " << to_string(report.error());
            EXPECT_TRUE(report->passed) << "graph " << i << " on " << g.tiles << " tiles: " << to_string(*report) << "\n"
                                        << to_string(g.graph);
        }
        // The property says nothing unless most graphs get through planning and lowering.
        EXPECT_GT(lowered_count, graphs / 3);
    }
}

TEST(RandomGraphs, EveryGeneratedGraphThatLowersPassesCheck) { expect_generated_graphs_pass_check(false); }

TEST(RandomGraphs, EveryGeneratedGraphWithFunctionsThatLowersPassesCheck) { expect_generated_graphs_pass_check(true); }

#ifdef CODEGEN_TEST_MACHINE
// For each graph that lowers and places on the default machine description, builds a machine image
// and runs it. The machine's outputs must equal the simulator's outputs bit for bit.
void expect_generated_graphs_run_as_simulated(bool functions) {
    for (const low::ExchangeMode exchange : {low::ExchangeMode::Design, low::ExchangeMode::Windows}) {
        SCOPED_TRACE(to_string(exchange));
        Generator generator(functions ? 20261215 : 20261213, functions);
        std::size_t ran = 0;
        constexpr std::size_t graphs = 150;
        for (std::size_t i = 0; i < graphs; ++i) {
            Generator::Generated g = generator.next();
            const auto lowered = lower_generated(g, exchange);
            if (!lowered) continue;
            const auto placement = place::place(lowered->program, place::MachineDescription());
            // A placement failure skips the graph, and the graph does not count towards `ran`.
            if (!placement) continue;  // a graph too large for the default tile
            const auto image = vek_emulator::machine_image(lowered->program, *placement);
            ASSERT_TRUE(image) << "graph " << i << ": " << image.error();
            const TensorMap inputs = small_inputs(g.graph, i);
            std::vector<HostTensor> ordered;
            // The machine takes its inputs as a vector in the program's input order, looked up by
            // name; at() throws if a name is absent from the map.
            for (const low::LowInput& input : lowered->program.inputs) ordered.push_back(inputs.at(input.name));
            const auto simulated = simulate(lowered->program, inputs);
            ASSERT_TRUE(simulated) << "graph " << i;
            const auto run = vek_emulator::run_machine(*image, ordered);
            ASSERT_TRUE(run) << "graph " << i << " on " << g.tiles << " tiles: " << to_string(run.error()) << "\n"
                             << to_string(g.graph);
            // A graph counts as run only after the machine run succeeds.
            ++ran;
            ASSERT_EQ(run->outputs.size(), simulated->outputs.size());
            for (std::size_t o = 0; o < run->outputs.size(); ++o) {
                const auto& machine = run->outputs[o].data;
                const auto& expected = simulated->outputs[o].data;
                ASSERT_EQ(machine.size(), expected.size());
                for (std::size_t e = 0; e < machine.size(); ++e) {
                    // Comparing the 64-bit patterns demands identical bits: +0 and -0 differ, and
                    // NaNs match only with equal payloads.
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(machine[e]), std::bit_cast<std::uint64_t>(expected[e]))
                        << "graph " << i << " on " << g.tiles << " tiles, output " << o << " element " << e << ": "
                        << machine[e] << " against " << expected[e] << "\n" << to_string(g.graph);
                }
            }
        }
        // More than 75 of the 150 graphs must run on the machine.
        EXPECT_GT(ran, graphs / 3);
    }
}

TEST(RandomGraphs, EveryGeneratedGraphThatPlacesRunsOnTheWholeMachineAsSimulated) {
    expect_generated_graphs_run_as_simulated(false);
}

TEST(RandomGraphs, EveryGeneratedGraphWithFunctionsThatPlacesRunsOnTheWholeMachineAsSimulated) {
    expect_generated_graphs_run_as_simulated(true);
}
#endif

}  // namespace
}  // namespace codegen::sim
