// Kernel routines: the operands an argument block describes gathered from tile memory, computed
// with the simulator's kernels (so the numbers agree with it to the bit) and written back.
#include <algorithm>

#include "hex.hpp"
#include "machine_state.hpp"

namespace vek_emulator::detail {

// Reads an operand record of an argument block at `at`, advancing it.
Result<Operand> Machine::operand(const Tile& tile, std::uint64_t& at) const {
    // The record holds rank, rank extents and a view count, then per view an address and 16 bytes
    // per axis (start, logical end, physical end, stride). Rank 2 with one view takes 4 + 8 + 4 +
    // 4 + 32 = 52 bytes. The logical end is only checked; the view keeps the physical end.
    Operand operand;
    CODEGEN_TRY(rank, table_word(tile, at));
    if (rank > max_rank) return fault("an operand of rank " + std::to_string(rank));
    at += 4;
    for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
        CODEGEN_TRY(extent, table_word(tile, at));
        operand.shape.dimensions.push_back(extent);
    }
    CODEGEN_TRY(views, table_word(tile, at));
    at += 4;
    // At least one view is required, which is what lets callers use `views.front()`.
    if (views == 0) return fault("an operand without views");
    for (std::uint32_t v = 0; v < views; ++v) {
        View view;
        CODEGEN_TRY(address, table_word(tile, at));
        view.address = address;
        at += 4;
        for (std::uint32_t a = 0; a < rank; ++a, at += 16) {
            CODEGEN_TRY(start, table_word(tile, at));
            CODEGEN_TRY(logical_end, table_word(tile, at + 4));
            CODEGEN_TRY(physical_end, table_word(tile, at + 8));
            CODEGEN_TRY(stride, table_word(tile, at + 12));
            if (start > logical_end || logical_end > physical_end) return fault("a view with a malformed extent on axis " + std::to_string(a));
            view.start.push_back(start);
            view.end.push_back(physical_end);
            view.stride.push_back(stride);
        }
        operand.views.push_back(std::move(view));
    }
    return operand;
}

// The operand's elements over `box`, each from the last of its views that holds it.
Result<codegen::sim::KernelOperand> Machine::gather(const Tile& tile, const Operand& operand, const ElementBox& box,
                                           const Precision& precision, std::size_t input) const {
    // Values are stored row-major over the box and start at zero; `covered` records which were
    // read from a view.
    codegen::sim::KernelOperand result{box, std::vector<double>(box.count(), 0.0)};
    std::vector<std::uint8_t> covered(result.values.size(), 0);
    const std::size_t rank = box.lo.size();
    const std::uint64_t bytes = precision.bytes();
    // Later views overwrite earlier ones where they overlap, which is how the last view holding an
    // element wins.
    for (const View& view : operand.views) {
        if (auto ok = view_fits(tile, view, bytes, true); !ok) return std::unexpected(ok.error());
        ElementBox region{box.lo, box.hi};
        bool empty = false;
        // Intersects the box with the view's start/end on each axis; one empty axis skips the
        // whole view.
        for (std::size_t a = 0; a < rank; ++a) {
            region.lo[a] = std::max(box.lo[a], view.start[a]);
            region.hi[a] = std::min(box.hi[a], view.end[a]);
            empty = empty || region.lo[a] >= region.hi[a];
        }
        if (empty) continue;
        std::vector<std::uint32_t> position = region.lo;
        for (;;) {
            std::size_t at = 0;
            // Row-major index within the box. For a box from (2,0) to (4,3), position (3,1) gives
            // 1·3 + 1 = 4.
            for (std::size_t a = 0; a < rank; ++a) at = at * (box.hi[a] - box.lo[a]) + (position[a] - box.lo[a]);
            const std::uint64_t address = element_address(view, position.data());
            if (auto missing = tile.unwritten(address, bytes)) {
                return fault("input " + std::to_string(input) + ": " + unwritten_text(tile, *missing));
            }
            result.values[at] = decode_element(precision, tile.memory.data() + address);
            covered[at] = 1;
            bool next = false;
            // Odometer over the region that resets each axis to the region's low bound; when even
            // the first axis wraps, every element has been visited.
            for (std::size_t axis = rank; axis > 0 && !next;) {
                --axis;
                next = ++position[axis] < region.hi[axis];
                if (!next) position[axis] = region.lo[axis];
            }
            if (!next) break;
        }
    }
    // Every box element must come from some view, so zeros left by the initial fill never reach
    // the kernel.
    if (std::find(covered.begin(), covered.end(), 0) != covered.end()) {
        return fault("input " + std::to_string(input) + " reads an element none of its views holds");
    }
    return result;
}

// Runs one kernel call in one of two forms. The dense form takes vectors of one length straight
// from registers. The block form reads an argument block describing shaped, multi-view operands.
// Either way the values go through the simulator's compute_kernel and are encoded back as exact.
Result<> Machine::kernel(Tile& tile, const codegen::place::KernelSymbol& name) {
    using codegen::mid::TileKernelSpec;
    const auto& r = tile.registers;
    const std::size_t inputs = name.inputs.size();
    // What the kernel computes comes from the operator set through its name: nothing here names
    // an operator but the GEMM, whose steps sum over an inner range and may accumulate.
    const auto* planned = name.kernel.get_if<codegen::low::TileKernel::Planned>();
    const auto* gemm = planned != nullptr ? planned->kernel.get_if<TileKernelSpec::Gemm>() : nullptr;
    const auto* attention = planned != nullptr ? planned->kernel.get_if<TileKernelSpec::FlashAttention>() : nullptr;
    // Only a GEMM in accumulate mode reads the output's current values as a starting point.
    const bool accumulate = gemm != nullptr && gemm->mode == codegen::mid::GemmKernelMode::Accumulate;
    codegen::sim::KernelRequest request;
    if (planned != nullptr) request.operation = codegen::mid::kernel_operation(planned->kernel);
    request.output_precision = name.output;
    if (gemm != nullptr) request.accumulation = gemm->accumulate;
    if (attention != nullptr) request.accumulation = attention->accumulate;
    std::vector<codegen::sim::KernelOperand> operands;
    if (name.form == codegen::place::ArgumentForm::Dense) {
        // Dense form: input i's address is in register first_kernel_input + i, and the element
        // count is in the register after the last input. The output address is in first_argument.
        const std::uint32_t count = r[regs::first_kernel_input + inputs];
        request.output_shape.dimensions = {count};
        request.output_box = ElementBox{{0}, {count}};
        for (std::size_t i = 0; i < inputs; ++i) {
            request.input_shapes.push_back(request.output_shape);
            const std::uint32_t address = r[regs::first_kernel_input + i];
            const std::uint64_t bytes = std::uint64_t{count} * name.inputs[i].bytes();
            if (auto ok = readable(tile, address, bytes, "an input"); !ok) return ok;
            codegen::sim::KernelOperand operand{request.output_box, std::vector<double>(count)};
            for (std::uint32_t e = 0; e < count; ++e) {
                operand.values[e] = decode_element(name.inputs[i], tile.memory.data() + address + e * name.inputs[i].bytes());
            }
            operands.push_back(std::move(operand));
        }
        // A dense run is one vector of `count` elements for every operand; a kernel whose
        // function does not map such vectors onto one (a movement, a joining, a reduction) is
        // refused as the block form refuses shapes that do not fit.
        if (!codegen::sim::kernel_fits(request)) {
            return fault("the operands' shapes do not give the output's shape");
        }
        const std::uint32_t out = r[regs::first_argument];
        const std::uint64_t out_bytes = std::uint64_t{count} * name.output.bytes();
        if (auto ok = writable(out, out_bytes, "the output"); !ok) return ok;
        // The dense form costs one unit per output element, with no inner-range factor.
        CODEGEN_CHECK(spend(tile, count));
        const std::vector<double> values = codegen::sim::compute_kernel(request, std::move(operands), nullptr);
        for (std::uint32_t e = 0; e < count; ++e) {
            encode_element(name.output, values[e], tile.memory.data() + out + e * name.output.bytes(), true);
        }
        tile.mark(out, out_bytes);
        return {};
    }

    // The block form: the argument block describes every operand.
    const std::uint32_t block = r[regs::first_kernel_input + std::min<std::size_t>(inputs, 6)];
    std::uint64_t at = block;
    CODEGEN_TRY(count, table_word(tile, at));
    at += 4;
    if (count != inputs) {
        return fault("the argument block at " + hex(block) + " describes " + std::to_string(count) + " inputs, the routine takes " +
                     std::to_string(inputs));
    }
    CODEGEN_TRY(output, operand(tile, at));
    std::vector<Operand> in;
    for (std::size_t i = 0; i < inputs; ++i) {
        CODEGEN_TRY(next, operand(tile, at));
        in.push_back(std::move(next));
    }
    if (output.views.size() != 1) return fault("the output has " + std::to_string(output.views.size()) + " views");
    // The registers must agree with the block. Only the first six inputs have registers to
    // compare, so inputs beyond those are taken from the block alone.
    if (r[regs::first_argument] != output.views.front().address) {
        return fault("register 2 holds " + hex(r[regs::first_argument]) + ", the argument block's output view lies at " +
                     hex(output.views.front().address));
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(inputs, 6); ++i) {
        const std::uint32_t given = r[regs::first_kernel_input + i];
        if (given != in[i].views.front().address) {
            return fault("register " + std::to_string(regs::first_kernel_input + i) + " holds " + hex(given) +
                         ", the argument block's first view of input " + std::to_string(i) + " lies at " +
                         hex(in[i].views.front().address));
        }
    }
    // The operands must fit the kernel, as the simulator checks before it runs one.
    const View& out_view = output.views.front();
    if (out_view.start.size() != output.shape.rank()) return fault("the output's view and shape differ in rank");
    for (const Operand& operand : in) {
        for (const View& view : operand.views) {
            if (view.start.size() != operand.shape.rank()) return fault("an input's view and shape differ in rank");
        }
    }
    std::vector<TensorShape> shapes;
    for (const Operand& operand : in) shapes.push_back(operand.shape);
    request.output_shape = output.shape;
    request.output_box = ElementBox{out_view.start, out_view.end};
    request.input_shapes = shapes;
    if (!codegen::sim::kernel_fits(request)) return fault("the operands' shapes do not give the output's shape");
    // The inner range spans the last axis of every view of input 0. Views over [0,64) and [64,128)
    // give 0 to 128.
    if (gemm != nullptr) {
        request.inner_lo = UINT32_MAX;
        request.inner_hi = 0;
        for (const View& view : in[0].views) {
            request.inner_lo = std::min(request.inner_lo, view.start.back());
            request.inner_hi = std::max(request.inner_hi, view.end.back());
        }
    }
    // kernel_reads gives, per input, the element box the kernel will read; each box is gathered
    // from that input's views.
    const std::vector<ElementBox> reads = codegen::sim::kernel_reads(request);
    std::uint64_t work = request.output_box.count();
    for (std::size_t i = 0; i < inputs; ++i) {
        // Refuses a box larger than the tile's byte count before gather allocates a value per
        // element.
        if (reads[i].count() > tile.memory.size()) return fault("input " + std::to_string(i) + " reads more elements than the tile holds");
        CODEGEN_TRY(gathered, gather(tile, in[i], reads[i], name.inputs[i], i));
        operands.push_back(std::move(gathered));
    }
    if (auto ok = view_fits(tile, out_view, name.output.bytes(), false); !ok) return ok;
    if (request.output_box.count() > tile.memory.size()) return fault("the output view holds more elements than the tile");
    std::optional<std::vector<double>> previous;
    // The output's current contents are gathered under index `inputs` so that a missing element is
    // reported as that input number.
    if (accumulate) {
        Operand out_operand{output.shape, {out_view}};
        CODEGEN_TRY(before, gather(tile, out_operand, request.output_box, name.output, inputs));
        previous = std::move(before.values);
    }
    // Work is output elements times the inner length, at least 1. A 16×16 output over inner range
    // 0 to 64 costs 256 · 64 = 16384.
    if (gemm != nullptr) work *= std::max<std::uint32_t>(1, request.inner_hi - request.inner_lo);
    CODEGEN_CHECK(spend(tile, work));
    const std::vector<double> values = codegen::sim::compute_kernel(request, std::move(operands), previous ? &*previous : nullptr);
    // Write the output's whole window, row-major.
    const std::size_t rank = out_view.start.size();
    const std::uint64_t bytes = name.output.bytes();
    if (!values.empty()) {
        std::vector<std::uint32_t> position = out_view.start;
        for (const double value : values) {
            const std::uint64_t address = element_address(out_view, position.data());
            encode_element(name.output, value, tile.memory.data() + address, true);
            tile.mark(address, bytes);
            // Same odometer as in gather, but it resets each axis to the view's start.
            for (std::size_t axis = rank; axis > 0;) {
                --axis;
                if (++position[axis] < out_view.end[axis]) break;
                position[axis] = out_view.start[axis];
            }
        }
    }
    return {};
}

}  // namespace vek_emulator::detail
