// The simulator's kernel runs: each run's operands gathered from the windows its views name, its
// kernel computed, and the result written into its output view.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codegen/graph/reads.hpp"
#include "codegen/graph/shape_inference.hpp"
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

// Whether operands of these shapes give `output` under the operation's shape rules.
bool shapes_fit(const graph::OperationKind& kind, const std::vector<TensorShape>& inputs, const TensorShape& output) {
    std::map<graph::ValueId, TensorShape> shapes;
    std::vector<graph::ValueId> ids;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ids.emplace_back(static_cast<std::uint32_t>(i));
        shapes.emplace(ids.back(), inputs[i]);
    }
    const auto inferred = graph::infer_shape(kind, ids, shapes);
    return inferred && *inferred == output;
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
    const Rounder round{target.tensor_type->format.precision, {}};
    const Box box = box_of(run.output.extents);
    Patch out = Patch::zeros(box);
    const auto arity = [&](std::size_t count, std::size_t rank) -> std::expected<void, SimError> {
        bool fits = run.inputs.size() == count;
        for (std::size_t i = 0; fits && i < count; ++i) fits = shapes[i].rank() >= rank && shapes[i].rank() <= output.rank();
        if (fits) return {};
        return fault_at(tile, "the run's operands do not fit its kernel", current_entry(tile), run.source);
    };

    if (const auto* planned = run.kernel->get_if<low::TileKernel::Planned>()) {
        const mid::TileKernelSpec& spec = planned->kernel;
        const graph::OperationKind kind = mid::kernel_operation(spec);
        if (!shapes_fit(kind, shapes, output)) {
            return fault_at(tile, "the run's operand shapes do not give its output's shape", current_entry(tile),
                            run.source);
        }
        if (graph::has_function(kind)) {
            // The shapes fit the operation, so the run has exactly its inputs.
            std::vector<Patch> in;
            for (std::size_t i = 0; i < shapes.size(); ++i) {
                CODEGEN_TRY(patch, gather(tile, run, i, function_box(kind, i, box, output, shapes[i])));
                in.push_back(std::move(patch));
            }
            std::vector<const Patch*> operands;
            for (const Patch& patch : in) operands.push_back(&patch);
            function_kernel(kind, operands, shapes, output, round, out, nullptr);
        } else if (spec.is<mid::TileKernelSpec::Gelu>() || spec.is<mid::TileKernelSpec::Add>()) {
            const std::size_t count = spec.is<mid::TileKernelSpec::Gelu>() ? 1 : 2;
            CODEGEN_CHECK(arity(count, 0));
            std::vector<Patch> in;
            for (std::size_t i = 0; i < count; ++i) {
                CODEGEN_TRY(patch, gather(tile, run, i, broadcast_box(box, output, shapes[i])));
                in.push_back(std::move(patch));
            }
            if (count == 1) {
                if (shapes[0] != output) return fault_at(tile, "a GELU run changes the shape", current_entry(tile), run.source);
                gelu(in[0], output, round, out, nullptr);
            } else {
                add(in[0], shapes[0], in[1], shapes[1], output, round, out, nullptr);
            }
        } else if (spec.is<mid::TileKernelSpec::FlashAttention>()) {
            CODEGEN_CHECK(arity(3, 2));
            const AttentionBoxes boxes = attention_boxes(box, output, shapes[0], shapes[1], shapes[2]);
            CODEGEN_TRY(query, gather(tile, run, 0, boxes.query));
            CODEGEN_TRY(key, gather(tile, run, 1, boxes.key));
            CODEGEN_TRY(value, gather(tile, run, 2, boxes.value));
            attention(query, shapes[0], key, shapes[1], value, shapes[2], output, round, out, nullptr);
        } else {
            const auto& gemm = *spec.get_if<mid::TileKernelSpec::Gemm>();
            CODEGEN_CHECK(arity(2, 2));
            // The inner positions of the step are the left operand's window of its last axis,
            // padding included.
            std::uint32_t inner_lo = UINT32_MAX;
            std::uint32_t inner_hi = 0;
            for (const ShardView& view : run.inputs[0].views) {
                inner_lo = std::min(inner_lo, view.extents.back().start);
                inner_hi = std::max(inner_hi, view.extents.back().physical_end);
            }
            const GemmBoxes boxes = gemm_boxes(box, output, shapes[0], shapes[1], inner_lo, inner_hi);
            CODEGEN_TRY(left, gather(tile, run, 0, boxes.left));
            CODEGEN_TRY(right, gather(tile, run, 1, boxes.right));
            std::optional<Patch> previous;
            if (gemm.mode == mid::GemmKernelMode::Accumulate) previous = storage_.read(run.output.shard, box);
            gemm_step(left, shapes[0], right, shapes[1], output, inner_lo, inner_hi, previous ? &*previous : nullptr,
                      Rounder{std::nullopt, gemm.accumulate}, round, out, nullptr);
        }
    } else {
        // A cast or a rearrangement: the same elements, in the output's precision and layout.
        CODEGEN_CHECK(arity(1, 0));
        if (shapes[0] != output) return fault_at(tile, "a conversion changes the shape", current_entry(tile), run.source);
        CODEGEN_TRY(in, gather(tile, run, 0, box.clipped(output)));
        convert(in, output, round, out, nullptr);
    }
    return storage_.write(run.output.shard, out);
}

}  // namespace codegen::sim::detail
