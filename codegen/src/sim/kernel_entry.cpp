// Kernel runs on plain element buffers, through the simulator's own kernels.
#include <utility>

#include "codegen/sim/kernel.hpp"
#include "kernels.hpp"

namespace codegen::sim {

namespace {

detail::Box box_of(const ElementBox& box) { return detail::Box{box.lo, box.hi}; }
ElementBox element_box(const detail::Box& box) { return ElementBox{box.lo, box.hi}; }

detail::Patch patch_of(KernelOperand& operand) {
    return detail::Patch{box_of(operand.box), std::move(operand.values)};
}

}  // namespace

std::uint64_t ElementBox::count() const { return detail::Box{lo, hi}.count(); }

std::vector<ElementBox> kernel_reads(const KernelRequest& request) {
    const detail::Box out = box_of(request.output_box);
    const graph::TensorShape& output = request.output_shape;
    const std::vector<graph::TensorShape>& in = request.input_shapes;
    switch (request.operation) {
        case KernelOperation::Gelu:
        case KernelOperation::Add: {
            std::vector<ElementBox> boxes;
            for (const graph::TensorShape& shape : in) boxes.push_back(element_box(detail::broadcast_box(out, output, shape)));
            return boxes;
        }
        case KernelOperation::FlashAttention: {
            const detail::AttentionBoxes boxes = detail::attention_boxes(out, output, in[0], in[1], in[2]);
            return {element_box(boxes.query), element_box(boxes.key), element_box(boxes.value)};
        }
        case KernelOperation::Gemm: {
            const detail::GemmBoxes boxes =
                detail::gemm_boxes(out, output, in[0], in[1], request.inner_lo, request.inner_hi);
            return {element_box(boxes.left), element_box(boxes.right)};
        }
        case KernelOperation::Convert:
            return {element_box(out.clipped(output))};
        case KernelOperation::Function: {
            std::vector<ElementBox> boxes;
            if (!request.function) return boxes;
            for (std::size_t i = 0; i < in.size(); ++i) {
                boxes.push_back(element_box(detail::function_box(*request.function, i, out, output, in[i])));
            }
            return boxes;
        }
    }
    return {};
}

std::vector<double> compute_kernel(const KernelRequest& request, std::vector<KernelOperand> inputs,
                                   const std::vector<double>* previous) {
    const graph::TensorShape& output = request.output_shape;
    const std::vector<graph::TensorShape>& shapes = request.input_shapes;
    const detail::Rounder round{request.output_precision, {}};
    detail::Patch out = detail::Patch::zeros(box_of(request.output_box));
    std::vector<detail::Patch> in;
    in.reserve(inputs.size());
    for (KernelOperand& operand : inputs) in.push_back(patch_of(operand));
    switch (request.operation) {
        case KernelOperation::Gelu:
            detail::gelu(in[0], output, round, out, nullptr);
            break;
        case KernelOperation::Add:
            detail::add(in[0], shapes[0], in[1], shapes[1], output, round, out, nullptr);
            break;
        case KernelOperation::FlashAttention:
            detail::attention(in[0], shapes[0], in[1], shapes[1], in[2], shapes[2], output, round, out, nullptr);
            break;
        case KernelOperation::Gemm: {
            std::optional<detail::Patch> before;
            if (previous != nullptr) before = detail::Patch{out.box, *previous};
            detail::gemm_step(in[0], shapes[0], in[1], shapes[1], output, request.inner_lo, request.inner_hi,
                              before ? &*before : nullptr, detail::Rounder{std::nullopt, request.accumulation}, round,
                              out, nullptr);
            break;
        }
        case KernelOperation::Convert:
            detail::convert(in[0], output, round, out, nullptr);
            break;
        case KernelOperation::Function: {
            if (!request.function) break;
            std::vector<const detail::Patch*> operands;
            for (const detail::Patch& patch : in) operands.push_back(&patch);
            detail::function_kernel(*request.function, operands, shapes, output, round, out, nullptr);
            break;
        }
    }
    return std::move(out.data);
}

}  // namespace codegen::sim
