// Planning and lowering a compute graph for the checks.
#include "pipeline.hpp"

namespace codegen::sim::testing {

// Builds a LoweringConfig for `tiles`, replaces its candidate list only when `candidates` is
// non-empty (an empty list keeps the config's own), and threads the config through with_input once
// per format pair. It then plans with ToyCostModel and lowers the plan to tiles with the same tile
// count and `exchange`. A failure at either stage comes back as that stage's error text, prefixed
// with "plan: " or "tiles: ".
std::expected<Lowered, std::string> lower(const graph::ComputeGraph& graph, std::uint16_t tiles,
                                          const std::vector<std::pair<graph::ValueId, mid::TensorFormat>>& formats,
                                          std::vector<mid::OperatorCandidate> candidates, low::ExchangeMode exchange) {
    mid::LoweringConfig config(tiles);
    if (!candidates.empty()) config.operator_candidates = std::move(candidates);
    for (const auto& [value, format] : formats) config = std::move(config).with_input(value, format);
    auto planned = mid::lower(graph, config, mid::ToyCostModel{});
    if (!planned) return std::unexpected("plan: " + to_string(planned.error()));
    auto program = low::lower_to_tiles(*planned, low::LowLoweringConfig{tiles, exchange});
    if (!program) return std::unexpected("tiles: " + to_string(program.error()));
    return Lowered{std::move(*planned), std::move(*program)};
}

// Collects each graph input's name and shape in the graph's input order and hands the list and
// `seed` to random_inputs.
TensorMap inputs_for(const graph::ComputeGraph& graph, std::uint64_t seed) {
    std::vector<std::pair<std::string, TensorShape>> inputs;
    for (const graph::GraphInput& input : graph.inputs()) inputs.emplace_back(input.name, input.shape);
    return random_inputs(inputs, seed);
}

mid::TensorFormat format(const mid::Precision& precision, const mid::Layout& layout) {
    return mid::TensorFormat{precision, layout};
}

}  // namespace codegen::sim::testing

namespace codegen::sim::testing {

// Builds z = gelu(x . w) and sets z as the only output. The dereferences rely on each graph call
// succeeding.
Road road(std::uint16_t tiles, const mid::Precision& precision) {
    Road road;
    const auto x = *road.graph.host_input("x", {64, 128});
    const auto w = *road.graph.parameter("w", {128, 256});
    const auto z = *road.graph.gelu(*road.graph.gemm(x, w));
    (void)road.graph.set_outputs({z});
    // Only the two inputs get formats: both are row-sharded over `tiles` in the requested
    // precision. z is produced inside the graph and needs none.
    road.formats = {{x, format(precision, mid::Layout::row_sharded(tiles))},
                    {w, format(precision, mid::Layout::row_sharded(tiles))}};
    return road;
}

}  // namespace codegen::sim::testing
