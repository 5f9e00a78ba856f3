// The simulator's kernel runs: each run's operands gathered from the windows its views name, its
// kernel computed, and the result written into its output view.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codegen/graph/reads.hpp"
#include "codegen/support/try.hpp"
#include "simulator_state.hpp"

namespace codegen::sim::detail {

using low::KernelRun;
using low::ShardView;

namespace {

std::string position_text(const Position& position) {
    std::string text = "[";
    for (std::size_t i = 0; i < position.size(); ++i) text += (i ? ", " : "") + std::to_string(position[i]);
    return text + "]";
}

}  // namespace

// The values of `box` of one operand, from its views; a fault names the first element none of
// them holds.
std::expected<Patch, SimError> Simulator::gather(std::uint16_t tile, const KernelRun& run, std::size_t input,
                                                 const Box& box) const {
    Patch patch = Patch::zeros(box);
    if (const auto missing = storage_.gather(run.inputs[input].views, patch)) {
        return fault_at(tile, "the run reads element " + position_text(*missing) + " of input " +
                                  std::to_string(input) + ", which none of its views holds",
                        current_entry(tile), run.source);
    }
    return patch;
}

std::expected<void, SimError> Simulator::execute(std::uint16_t tile, const KernelRun& run) {
    CODEGEN_CHECK(view_fits(tile, run.output, "the output", run.source));
    std::vector<TensorShape> shapes;
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        if (run.inputs[i].views.empty()) {
            return fault_at(tile, "input " + std::to_string(i) + " has no views", current_entry(tile), run.source);
        }
        for (const ShardView& view : run.inputs[i].views) {
            CODEGEN_CHECK(view_fits(tile, view, "input " + std::to_string(i), run.source));
            const TensorShape& shape = program_.shards[view.shard.index()].tensor_type->shape;
            if (&view == &run.inputs[i].views.front()) {
                shapes.push_back(shape);
            } else if (shape != shapes.back()) {
                return fault_at(tile, "the views of input " + std::to_string(i) + " belong to tensors of different shapes",
                                current_entry(tile), run.source);
            }
        }
    }
    const low::LowShard& target = program_.shards[run.output.shard.index()];
    const TensorShape& output = target.tensor_type->shape;
    const Box box = box_of(run.output.extents);
    Patch out = Patch::zeros(box);

    // A conversion (a cast or a rearrangement) has no operation: the same elements, in the
    // output's precision and layout.
    const auto* planned = run.kernel->get_if<low::TileKernel::Planned>();
    const std::optional<graph::OperationKind> operation =
        planned != nullptr ? std::optional(mid::kernel_operation(planned->kernel)) : std::nullopt;
    const graph::OperationKind* kind = operation ? &*operation : nullptr;
    if (!kernel_fits(kind, shapes, output)) {
        return fault_at(tile,
                        kind == nullptr ? "a conversion changes the shape"
                                        : "the run's operand shapes do not give its output's shape",
                        current_entry(tile), run.source);
    }
    // A GEMM step's inner positions are the left operand's window of its last axis, padding
    // included; a step that accumulates reads its output first.
    graph::InnerRange inner;
    std::optional<Patch> previous;
    std::optional<mid::AccumulationPrecision> accumulation;
    if (const auto* gemm = planned != nullptr ? planned->kernel.get_if<mid::TileKernelSpec::Gemm>() : nullptr) {
        inner = {UINT32_MAX, 0};
        for (const ShardView& view : run.inputs[0].views) {
            inner.lo = std::min(inner.lo, view.extents.back().start);
            inner.hi = std::max(inner.hi, view.extents.back().physical_end);
        }
        if (gemm->mode == mid::GemmKernelMode::Accumulate) previous = storage_.read(run.output.shard, box);
        accumulation = gemm->accumulate;
    }
    // The shapes fit the operation, so the run has exactly its inputs.
    std::vector<Patch> in;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        CODEGEN_TRY(patch, gather(tile, run, i, read_box(kind, i, box, output, shapes[i], inner)));
        in.push_back(std::move(patch));
    }
    std::vector<const Patch*> operands;
    for (const Patch& patch : in) operands.push_back(&patch);
    run_kernel(kind, operands, shapes, output, inner, previous ? &*previous : nullptr,
               Rounder{std::nullopt, accumulation}, Rounder{target.tensor_type->format.precision, {}}, out);
    return storage_.write(run.output.shard, out);
}

}  // namespace codegen::sim::detail
