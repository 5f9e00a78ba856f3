// Planning and lowering a compute graph for the checks, with every input in a given format.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/codegen.hpp"
#include "codegen/sim.hpp"

namespace codegen::sim::testing {

struct Lowered {
    mid::MidGraph planned;
    low::LowProgram program;
};

// Plans `graph` with ToyCostModel from `candidates` (the default catalogue when empty) and the
// given input formats, then lowers it with `exchange`; the failure is the stage's error text.
std::expected<Lowered, std::string> lower(const graph::ComputeGraph& graph, std::uint16_t tiles,
                                          const std::vector<std::pair<graph::ValueId, mid::TensorFormat>>& formats,
                                          std::vector<mid::OperatorCandidate> candidates = {},
                                          low::ExchangeMode exchange = low::ExchangeMode::Design);

// Random inputs for every graph input, from `seed`.
TensorMap inputs_for(const graph::ComputeGraph& graph, std::uint64_t seed);

mid::TensorFormat format(const mid::Precision& precision, const mid::Layout& layout);

}  // namespace codegen::sim::testing

namespace codegen::sim::testing {

// x [64, 128] . w [128, 256], then GELU, with x and w arriving row-sharded in `precision`.
struct Road {
    graph::ComputeGraph graph;
    std::vector<std::pair<graph::ValueId, mid::TensorFormat>> formats;
};
Road road(std::uint16_t tiles, const mid::Precision& precision);

}  // namespace codegen::sim::testing
