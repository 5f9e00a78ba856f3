// Pass 3 of placement: a tile's steps, rows, host phases and tables at their addresses.
#include <algorithm>
#include <string>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/place/formats.hpp"
#include "codegen/place/kernel_symbols.hpp"
#include "codegen/support/saturating.hpp"
#include "codegen/support/small_vector.hpp"
#include "placement_state.hpp"

namespace codegen::place::detail {

namespace {

// Clamps to UINT32_MAX instead of keeping the low bits, so an oversized value cannot turn into a
// small valid-looking one.
std::uint32_t saturate32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// The tile's tables, laid out one after another from the data region's start. Each is reserved
// with its size in words (what pass 1 counted) and, when the bytes are wanted, written in full;
// a table written to another size than reserved is a fault of placement itself.
class Tables {
public:
    // A null data vector makes every table size-only: reserve() still advances, and put() must not
    // be called.
    Tables(std::uint32_t start, std::vector<std::uint8_t>* data) : start_(start), data_(data) {}

    bool writing() const { return data_ != nullptr; }

    // The address of a new table of `words` words.
    std::uint32_t reserve(std::uint64_t words) {
        // Addresses are in bytes at 4 bytes per word. With start 0x1000 and 5 words already
        // reserved, the new table is at 0x1014.
        const std::uint32_t address = saturate32(start_ + 4 * reserved_);
        reserved_ += words;
        return address;
    }

    // Writes the word low byte first. Values above 32 bits are clamped first, so callers split
    // wider values themselves.
    void put(std::uint64_t word) {
        const std::uint32_t value = saturate32(word);
        for (unsigned shift = 0; shift < 32; shift += 8) data_->push_back(static_cast<std::uint8_t>(value >> shift));
    }

    // Whether every reserved word has been written (or nothing is being written).
    bool complete() const { return data_ == nullptr || data_->size() == 4 * reserved_; }
    std::uint64_t reserved_words() const { return reserved_; }

private:
    std::uint32_t start_;
    std::vector<std::uint8_t>* data_;
    std::uint64_t reserved_ = 0;
};

// Visitor driven by TileWalk for pass 3. Tables are reserved in the order the walk calls these
// methods, which must be the order pass 1 counted, or build_tile refuses the tile. A stack of
// frames collects loop bodies, and rows are numbered in exchange order.
class StepBuilder {
public:
    StepBuilder(const ProgramFacts& facts, std::uint16_t tile, Tables& tables, const ExchangeLists* lists)
        : facts_(facts), tile_(tile), tables_(tables), lists_(lists) {
        // The bottom frame holds the tile's top-level steps and is never popped.
        frames_.push_back(Frame{});
        frames_.back().steps.reserve(facts.program->tiles[tile].work.size());
    }

    Walked exchange(low::ExchangePhaseId phase) {
        const ExchangeShare& share = facts_.share(phase.index(), tile_);
        // The send table is reserved before the receive table, and each only when the tile has
        // entries; 0 marks no table.
        const std::uint32_t send_table = share.sends > 0 ? tables_.reserve(share.send_words) : 0;
        if (share.sends > 0 && tables_.writing()) write_sends(phase.index());
        const std::uint32_t receive_table =
            share.receives > 0 ? tables_.reserve(std::uint64_t{receive_entry_words} * share.receives) : 0;
        if (share.receives > 0 && tables_.writing()) write_receives(phase.index());
        std::vector<std::uint32_t> row(exchange_row_words, 0);
        const bool active = share.sends > 0 || share.receives > 0;
        // An inactive row keeps only its kind, phase and tile, with the other words left zero.
        row[row_word::kind] = active ? row_active_word : inactive_row_word;
        row[row_word::phase] = phase.index();
        if (active) {
            row[row_word::sends] = share.sends;
            row[row_word::send_table] = send_table;
            row[row_word::bytes_sent] = share.bytes_sent;
            row[row_word::receives] = share.receives;
            row[row_word::receive_table] = receive_table;
            row[row_word::bytes_received] = share.bytes_received;
        }
        row[row_word::tile] = tile_;
        // Rows are consecutive: the tile's third exchange row sits at rows().start + 2 x
        // row_bytes.
        const std::uint32_t address = saturate32(facts_.machine.rows().start + std::uint64_t{row_bytes} * rows_++);
        append(ExchangeStep{address, std::move(row), {}});
        return {};
    }

    Walked kernel(const low::KernelRun& run) {
        // Each input's precision comes from its first view's shard; an input with no views takes
        // the output's precision.
        const RunForm form = run_form(*facts_.program, run);
        const low::LowShard& output = shard(run.output.shard);
        support::SmallVector<mid::Precision, 4> precisions;
        for (const low::KernelOperand& operand : run.inputs) {
            precisions.push_back(operand.views.empty() ? output.tensor_type->format.precision
                                                       : shard(operand.views.front().shard).tensor_type->format.precision);
        }
        ComputeStep step;
        step.symbol = symbol(*run.kernel, form.form, output.tensor_type->format.precision, precisions);
        step.output_address = view_address(run.output);
        // The first views of as many inputs as leave a register for the element count or block.
        const std::size_t passed = std::min(run.inputs.size(), max_kernel_operands - 1);
        step.input_addresses.reserve(passed);
        for (std::size_t i = 0; i < passed; ++i) {
            step.input_addresses.push_back(run.inputs[i].views.empty() ? 0 : view_address(run.inputs[i].views.front()));
        }
        // In the dense form the argument is the output box's element count.
        if (form.form == ArgumentForm::Dense) {
            step.arguments.push_back(saturate32(box_elements(output.extents)));
        } else {
            // In the block form an argument block table is reserved and written. Its address
            // becomes the first input address when no input was passed, otherwise an extra
            // argument.
            const std::uint32_t block = tables_.reserve(form.block_words);
            if (tables_.writing()) write_block(run);
            (step.input_addresses.empty() ? step.input_addresses : step.arguments).push_back(block);
        }
        append(std::move(step));
        return {};
    }

    Walked copy(BufferId from, BufferId to) {
        // The size comes from the source's storage shard, so copying from a scratch buffer moves
        // the full size of the shard it copies.
        const std::uint64_t bytes = shard_bytes(shard(facts_.storage_of(tile_, from)));
        append(ComputeStep{std::string(copy_symbol), facts_.address_of(tile_, to), {facts_.address_of(tile_, from)},
                           {saturate32(bytes)}, {}});
        return {};
    }

    // A scratch buffer needs no step or table; its address is already in the facts.
    Walked scratch(BufferId, LowShardId) { return {}; }

    Walked copy_element(const low::RepeatIterated& iterated, std::uint32_t count) {
        // 2 + count words are reserved to match what is written: the count, the argument's byte
        // size, then one address per input.
        const std::uint32_t table = tables_.reserve(2 + std::uint64_t{count});
        if (tables_.writing()) {
            tables_.put(count);
            tables_.put(shard_bytes(shard(iterated.argument)));
            for (std::uint32_t i = 0; i < count; ++i) tables_.put(address(iterated.inputs[i]));
        }
        append(ComputeStep{std::string(copy_element_symbol), address(iterated.argument), {table}, {}, {}});
        return {};
    }

    Walked loop_begin(std::uint32_t count) {
        // Every step appended until the matching loop_end goes into this body.
        frames_.push_back(Frame{count, {}});
        return {};
    }

    Walked loop_end() {
        // Relies on the walk pairing each loop_begin with a loop_end, so the popped frame is never
        // the bottom one.
        Frame body = std::move(frames_.back());
        frames_.pop_back();
        append(RepeatStep{body.count, std::move(body.steps)});
        return {};
    }

    // Valid once every loop has ended, when all steps sit in the bottom frame.
    std::vector<TileStep> take_steps() && { return std::move(frames_.front().steps); }
    // Every kernel routine the steps call, once each.
    std::vector<std::string> kernel_routines() const {
        // Names come out in first-use order.
        std::vector<std::string> names;
        for (const Named& named : symbols_) names.push_back(named.symbol);
        return names;
    }

private:
    // A kernel's routine name, made once per kernel, form and precisions: every run of one
    // operation on a tile calls the same routine.
    struct Named {
        const low::TileKernel* kernel;
        ArgumentForm form;
        mid::Precision output;
        support::SmallVector<mid::Precision, 4> inputs;
        std::string symbol;
    };

    const std::string& symbol(const low::TileKernel& kernel, ArgumentForm form, const mid::Precision& output,
                              const support::SmallVector<mid::Precision, 4>& inputs) {
        // Kernels are matched by address together with form and precisions, with a linear search
        // over the names made so far.
        for (const Named& named : symbols_) {
            if (named.kernel == &kernel && named.form == form && named.output == output && named.inputs == inputs) {
                return named.symbol;
            }
        }
        std::string name = kernel_symbol(kernel, form, output, inputs);
        symbols_.push_back(Named{&kernel, form, output, inputs, std::move(name)});
        // The returned reference lives in symbols_ only until the next push_back; kernel() copies
        // it into the step at once.
        return symbols_.back().symbol;
    }

    struct Frame {
        std::uint32_t count = 0;
        std::vector<TileStep> steps;
    };

    const low::LowShard& shard(LowShardId id) const { return facts_.shard(id.index()); }
    // Only for real shard ids: scratch buffers take their address through facts_.address_of.
    std::uint32_t address(LowShardId id) const { return facts_.addresses[id.index()]; }

    std::uint32_t view_address(const low::ShardView& view) const {
        // The shard's address plus the window's offset inside its box, clamped to 32 bits.
        return saturate32(support::saturating_add(address(view.shard), window_offset(shard(view.shard), view.extents)));
    }

    void append(TileStep step) { frames_.back().steps.push_back(std::move(step)); }

    // Each transfer entry holds the window rank, source address and element size, the window
    // lengths, the source's strides, the destination count, then a tile and address per
    // destination. A rank-2 window with one destination takes 10 words. The destination address is
    // the same window in the destination shard.
    void write_sends(std::uint32_t phase) {
        const std::size_t key = std::size_t{phase} * facts_.tile_count + tile_;
        for (std::uint32_t i = lists_->send_begin[key]; i < lists_->send_begin[key + 1]; ++i) {
            const low::LogicalExchange& transfer = *lists_->sends[i];
            const low::LowShard& source = shard(transfer.source.shard);
            const low::ShardExtents& window = transfer.source.extents;
            tables_.put(window.size());
            tables_.put(view_address(transfer.source));
            tables_.put(element_bytes(source));
            for (const low::ShardExtent& extent : window) tables_.put(extent.physical_end - extent.start);
            for (const std::uint64_t stride : strides(source)) tables_.put(stride);
            tables_.put(transfer.destinations.size());
            for (const LowShardId destination : transfer.destinations) {
                tables_.put(shard(destination).tile);
                tables_.put(view_address(low::ShardView{destination, window}));
            }
        }
    }

    // Each entry is the source tile, this copy's address and its byte size. Every listed receive
    // must be defined as an ExchangeCopy.
    void write_receives(std::uint32_t phase) {
        const std::size_t key = std::size_t{phase} * facts_.tile_count + tile_;
        for (std::uint32_t i = lists_->receive_begin[key]; i < lists_->receive_begin[key + 1]; ++i) {
            const low::LowShard& copy = shard(lists_->receives[i]);
            const LowShardId source = copy.definition.get_if<low::ShardDefinition::ExchangeCopy>()->source;
            tables_.put(shard(source).tile);
            tables_.put(address(lists_->receives[i]));
            tables_.put(shard_bytes(copy));
        }
    }

    // The rank is taken from the first view, and the shape's first `rank` dimensions are written.
    // Then, per view, come its address and start, logical end, physical end and stride for each
    // axis. No views gives just two zero words.
    void write_operand(const graph::TensorShape& shape, std::span<const low::ShardView> views) {
        const std::size_t rank = views.empty() ? 0 : views.front().extents.size();
        tables_.put(rank);
        for (std::size_t axis = 0; axis < rank; ++axis) tables_.put(shape.dimensions[axis]);
        tables_.put(views.size());
        for (const low::ShardView& view : views) {
            const low::LowShard& holder = shard(view.shard);
            const auto stride = strides(holder);
            tables_.put(view_address(view));
            for (std::size_t axis = 0; axis < rank; ++axis) {
                tables_.put(view.extents[axis].start);
                tables_.put(view.extents[axis].logical_end);
                tables_.put(view.extents[axis].physical_end);
                tables_.put(stride[axis]);
            }
        }
    }

    // The input count comes first, then the output as a single view, then each input. An input
    // with no views is written with an empty shape.
    void write_block(const low::KernelRun& run) {
        tables_.put(run.inputs.size());
        write_operand(shard(run.output.shard).tensor_type->shape, std::span<const low::ShardView>(&run.output, 1));
        for (const low::KernelOperand& operand : run.inputs) {
            const graph::TensorShape empty;
            write_operand(operand.views.empty() ? empty : shard(operand.views.front().shard).tensor_type->shape,
                          operand.views);
        }
    }

    const ProgramFacts& facts_;
    std::uint16_t tile_;
    Tables& tables_;
    const ExchangeLists* lists_;
    std::vector<Frame> frames_;
    std::vector<Named> symbols_;
    std::uint32_t rows_ = 0;
};

// A host phase of one shard: active with its run table when it moves runs (or, into a tile,
// when the shard has bytes to zero), else inactive.
HostPhase host_phase(const ProgramFacts& facts, Tables& tables, std::uint32_t direction, std::size_t index,
                     LowShardId id, const std::vector<HostRun>& runs, bool active) {
    // An inactive phase reserves no table and carries address 0.
    if (!active) return HostPhase{0, false, std::nullopt};
    const low::LowShard& shard = facts.shard(id.index());
    const std::uint32_t address = facts.addresses[id.index()];
    // Six header words plus four per run, matching host_table_words.
    const std::uint32_t table = tables.reserve(host_table_words(runs.size()));
    if (tables.writing()) {
        tables.put(direction);
        tables.put(index);
        tables.put(address);
        tables.put(shard_bytes(shard));
        tables.put(element_bytes(shard));
        tables.put(runs.size());
        for (const HostRun& run : runs) {
            tables.put(support::saturating_add(address, run.shard_offset));
            // The tensor offset is split into low and high words, since put() would clamp a 64-bit
            // offset.
            tables.put(run.tensor_offset & 0xFFFFFFFFU);
            tables.put(run.tensor_offset >> 32);
            tables.put(run.elements);
        }
    }
    return HostPhase{address, true, table};
}

}  // namespace

// Builds each (phase, tile) slice by counting, then filling. Prefix sums of the shares give every
// key's start: sends of 2, 0 and 3 give send_begin 0, 2, 2, 5. A cursor per key then places each
// transfer.
ExchangeLists::ExchangeLists(const ProgramFacts& facts) {
    const low::LowProgram& program = *facts.program;
    const std::size_t tiles = facts.tile_count;
    send_begin.assign(program.exchange_phases.size() * tiles + 1, 0);
    receive_begin.assign(program.exchange_phases.size() * tiles + 1, 0);
    for (std::size_t key = 0; key + 1 < send_begin.size(); ++key) {
        const ExchangeShare& share = facts.shares[key];
        send_begin[key + 1] = send_begin[key] + share.sends;
        receive_begin[key + 1] = receive_begin[key] + share.receives;
    }
    sends.resize(send_begin.back());
    receives.resize(receive_begin.back());
    std::vector<std::uint32_t> send_at(send_begin.begin(), send_begin.end() - 1);
    std::vector<std::uint32_t> receive_at(receive_begin.begin(), receive_begin.end() - 1);
    for (const low::ExchangePhase& phase : program.exchange_phases) {
        const std::size_t row = std::size_t{phase.id.index()} * tiles;
        // A phase no tile meets is skipped; its slices were sized from its shares.
        if (facts.phase_positions[row] == untouched) continue;
        for (const low::LogicalExchange& transfer : phase.transfers) {
            // A transfer is listed on its source's tile, and each destination is listed on that
            // destination's own tile.
            sends[send_at[row + facts.shard(transfer.source.shard.index()).tile]++] = &transfer;
            for (const LowShardId destination : transfer.destinations) {
                receives[receive_at[row + facts.shard(destination.index()).tile]++] = destination;
            }
        }
    }
}

// Input host phases come first, then output phases, then the walk's steps, so tables are reserved
// in that order, which must match pass 1's count. Parameters go to the initialize phases and other
// inputs to the input phases.
std::expected<BuiltTile, PlacementError> build_tile(const ProgramFacts& facts, std::uint16_t tile,
                                                    std::vector<std::uint8_t>* data, const ExchangeLists* lists) {
    const low::LowProgram& program = *facts.program;
    Tables tables(facts.machine.data().start, data);

    BuiltTile built;
    built.program.tile = tile;
    for (std::size_t i = 0; i < program.inputs.size(); ++i) {
        const low::LowInput& input = program.inputs[i];
        const LowShardId id = input.shards[tile];
        // A zero-byte input shard gets an inactive phase. An active one moves its whole box, since
        // no earlier boxes are excluded.
        const bool active = shard_bytes(facts.shard(id.index())) > 0;
        const HostPhase phase =
            host_phase(facts, tables, host_to_tile, i, id, active ? host_runs(facts.shard(id.index()), {}) : std::vector<HostRun>{},
                       active);
        (input.kind == graph::GraphInputKind::Parameter ? built.host.initialize : built.host.inputs).push_back(phase);
    }
    for (std::size_t o = 0; o < program.outputs.size(); ++o) {
        // Output runs hold each element only for the first tile holding it, so a tile with no runs
        // gets an inactive phase.
        const std::vector<HostRun>& runs = facts.output_runs[o][tile];
        built.host.outputs.push_back(
            host_phase(facts, tables, tile_to_host, o, program.outputs[o].shards[tile], runs, !runs.empty()));
    }

    StepBuilder builder(facts, tile, tables, lists);
    TileWalk<StepBuilder> walk(builder, facts.shard_count);
    if (auto walked = walk.list(program.tiles[tile]); !walked) {
        return std::unexpected(PlacementError(PlacementError::InvalidProgram{walked.error()}));
    }
    built.kernel_routines = builder.kernel_routines();
    built.program.steps = std::move(builder).take_steps();
    // The reserved words must equal pass 1's count, because shards start after the tables, and
    // written bytes must equal reserved ones. Otherwise the two passes disagree.
    if (tables.reserved_words() != facts.tiles[tile].table_words || !tables.complete()) {
        return std::unexpected(PlacementError(PlacementError::InvalidProgram{InvariantError{
            "tile " + std::to_string(tile) + ": its tables take " + std::to_string(tables.reserved_words()) +
            " words, not the " + std::to_string(facts.tiles[tile].table_words) + " planned"}}));
    }
    // Table bytes are 4 per reserved word, clamped to 32 bits.
    built.table_bytes = saturate32(4 * tables.reserved_words());
    return built;
}

}  // namespace codegen::place::detail
