// Kernel runs on plain element buffers, and the one dispatch from an operation to its kernel that
// they share with the simulator.
#include <map>
#include <utility>
#include <variant>

#include "codegen/graph/shape_inference.hpp"
#include "codegen/sim/kernel.hpp"
#include "kernels.hpp"

namespace codegen::sim {

namespace detail {

namespace {

// Merges the lambdas passed to it into one visitor, each lambda's call operator becoming one
// overload, so std::visit picks the lambda whose parameter matches the active alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Starts from an empty box with the input's rank (all bounds 0, count 0) and returns it unchanged
// when `out` has a different rank from `output`, so graph::input_box is only handed lo/hi arrays
// whose length matches the output's rank.
Box read_box(const graph::OperationKind* kind, std::size_t position, const Box& out, const TensorShape& output,
             const TensorShape& input, std::optional<graph::InnerRange> inner) {
    Box box{Position(input.rank(), 0), Position(input.rank(), 0)};
    if (out.rank() != output.rank()) return box;
    graph::input_box(kind, position, input, output, out.lo.data(), out.hi.data(), box.lo.data(), box.hi.data(), inner);
    return box;
}

// A conversion (no operation) fits only a single input whose shape equals the output's. Otherwise
// each input is registered under ValueId i, its index, and the operation's inferred shape must
// equal `output`.
bool kernel_fits(const graph::OperationKind* kind, const std::vector<TensorShape>& inputs, const TensorShape& output) {
    if (kind == nullptr) return inputs.size() == 1 && inputs[0] == output;
    std::map<graph::ValueId, TensorShape> shapes;
    std::vector<graph::ValueId> ids;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The ids are the input positions themselves, so inputs[i] is value i in the order
        // infer_shape receives them.
        ids.emplace_back(static_cast<std::uint32_t>(i));
        shapes.emplace(ids.back(), inputs[i]);
    }
    const auto inferred = graph::infer_shape(*kind, ids, shapes);
    // A result read from elements no input has (an extent of 1 broadcast against 0) has no kernel.
    return inferred && *inferred == output && !graph::reads_missing_elements(*kind, inputs, output);
}

// Only a GEMM uses `inner`, `previous` and `accumulate`; every other kind rounds with `round`
// alone. Each kernel gets a null rounding patch, so no rounding sizes are recorded. Repeat writes
// nothing, leaving `out` as the caller passed it.
void run_kernel(const graph::OperationKind* kind, const std::vector<const Patch*>& in,
                const std::vector<TensorShape>& shapes, const TensorShape& output, graph::InnerRange inner,
                const Patch* previous, const Rounder& accumulate, const Rounder& round, Patch& out) {
    if (kind == nullptr) {
        convert(*in[0], output, round, out, nullptr);
        return;
    }
    // Six kinds share function_kernel, so they are routed through this one lambda.
    const auto functions = [&] { function_kernel(*kind, in, shapes, output, round, out, nullptr); };
    // A new operator fails to build here until it has a kernel.
    std::visit(Overloaded{
                   [&](const graph::OperationKind::Gemm&) {
                       // The GEMM step sums only the inner positions [inner.lo, inner.hi) and
                       // starts from `previous` when one is given.
                       gemm_step(*in[0], shapes[0], *in[1], shapes[1], output, inner.lo, inner.hi, previous,
                                 accumulate, round, out, nullptr);
                   },
                   [&](const graph::OperationKind::Gelu&) { gelu(*in[0], output, round, out, nullptr); },
                   [&](const graph::OperationKind::Add&) {
                       add(*in[0], shapes[0], *in[1], shapes[1], output, round, out, nullptr);
                   },
                   [&](const graph::OperationKind::FlashAttention&) {
                       // Attention takes three operands in order: query, key and value.
                       attention(*in[0], shapes[0], *in[1], shapes[1], *in[2], shapes[2], output, round, out, nullptr);
                   },
                   [&](const graph::OperationKind::Unary&) { functions(); },
                   [&](const graph::OperationKind::Binary&) { functions(); },
                   [&](const graph::OperationKind::RowWise&) { functions(); },
                   [&](const graph::OperationKind::LayerNormalization&) { functions(); },
                   [&](const graph::OperationKind::Movement&) { functions(); },
                   [&](const graph::OperationKind::Join&) { functions(); },
                   [&](const graph::OperationKind::Repeat&) {},
               },
               kind->as_variant());
}

}  // namespace detail

namespace {

detail::Box box_of(const ElementBox& box) { return detail::Box{box.lo, box.hi}; }

// Moves the operand's values into the patch, which leaves the operand emptied; compute_kernel
// takes its inputs by value for this reason.
detail::Patch patch_of(KernelOperand& operand) {
    return detail::Patch{box_of(operand.box), std::move(operand.values)};
}

// The pointer refers into the request's own optional, so it is valid only while the request lives.
const graph::OperationKind* kind_of(const KernelRequest& request) {
    return request.operation ? &*request.operation : nullptr;
}

}  // namespace

// An axis with hi <= lo makes the count 0.
std::uint64_t ElementBox::count() const { return detail::Box{lo, hi}.count(); }

bool kernel_fits(const KernelRequest& request) {
    return detail::kernel_fits(kind_of(request), request.input_shapes, request.output_shape);
}

// One box per input shape, in input order, each the elements that input must supply for the
// request's output box and inner range.
std::vector<ElementBox> kernel_reads(const KernelRequest& request) {
    const detail::Box out = box_of(request.output_box);
    std::vector<ElementBox> boxes;
    for (std::size_t i = 0; i < request.input_shapes.size(); ++i) {
        detail::Box box = detail::read_box(kind_of(request), i, out, request.output_shape, request.input_shapes[i],
                                           graph::InnerRange{request.inner_lo, request.inner_hi});
        boxes.push_back(ElementBox{std::move(box.lo), std::move(box.hi)});
    }
    return boxes;
}

// The output starts as zeros over the output box. `previous`, if given, is wrapped as a patch over
// that same box, so it must hold one value per element of it. The accumulation rounder has no
// precision and therefore rounds to the accumulation precision when one is set; the output rounder
// carries only the output precision.
std::vector<double> compute_kernel(const KernelRequest& request, std::vector<KernelOperand> inputs,
                                   const std::vector<double>* previous) {
    detail::Patch out = detail::Patch::zeros(box_of(request.output_box));
    std::vector<detail::Patch> in;
    in.reserve(inputs.size());
    for (KernelOperand& operand : inputs) in.push_back(patch_of(operand));
    std::vector<const detail::Patch*> operands;
    for (const detail::Patch& patch : in) operands.push_back(&patch);
    std::optional<detail::Patch> before;
    if (previous != nullptr) before = detail::Patch{out.box, *previous};
    detail::run_kernel(kind_of(request), operands, request.input_shapes, request.output_shape,
                       graph::InnerRange{request.inner_lo, request.inner_hi}, before ? &*before : nullptr,
                       detail::Rounder{std::nullopt, request.accumulation},
                       detail::Rounder{request.output_precision, {}}, out);
    // The values come out in the order of the output box's offsets.
    return std::move(out.data);
}

}  // namespace codegen::sim
