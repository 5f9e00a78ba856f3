// Fuzz target: graph files through reading, building, planning, lowering at small tile counts,
// both verifiers and, for small graphs, the simulator.
#include <cstddef>
#include <cstdint>

#include "codegen/io/graph_file.hpp"
#include "codegen/sim.hpp"
#include "oracle.hpp"

namespace {

// Graphs whose values hold at most this many elements in all are simulated: enough for every
// operator and layout, small enough to keep each run fast.
constexpr std::uint64_t simulated_elements = 1 << 14;

std::uint64_t element_count(const codegen::mid::MidGraph& graph) {
    std::uint64_t total = 0;
    for (const codegen::mid::MidValue& value : graph.values) {
        const std::uint64_t elements = value.tensor_type.shape.elements();
        if (elements > simulated_elements) return elements;
        total += elements;
        if (total > simulated_elements) return total;
    }
    return total;
}

// A lowered program computes what its plan means: the simulation meets no fault and every value
// equals the planned evaluation. Outputs may still miss their tolerance (an F8 value overflows on
// some inputs), which is not a fault of the lowering.
void simulate(const codegen::graph::ComputeGraph& graph, const codegen::mid::MidGraph& planned,
              const codegen::low::LowProgram& program) {
    if (element_count(planned) > simulated_elements) return;
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> inputs;
    for (const codegen::graph::GraphInput& input : graph.inputs()) inputs.emplace_back(input.name, input.shape);
    auto report = codegen::sim::check(graph, planned, program, codegen::sim::random_inputs(inputs, 1));
    if (!report) fuzz::finding("simulator", "the check refused a lowered graph's own inputs");
    if (report->fault) fuzz::finding("simulator fault", report->fault->reason);
    if (report->divergence) fuzz::finding("simulator divergence", codegen::sim::to_string(*report->divergence));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto lowered = fuzz::lower_graph_file(data, size)) {
        simulate(lowered->built.graph, lowered->planned, lowered->program);
    }
    return 0;
}
