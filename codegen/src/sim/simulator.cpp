// The simulator of lowered programs: tiles walking their work lists, meeting at exchange phases,
// and loops run as their bindings say; every shard and view checked as the program runs.
#include "codegen/sim/simulator.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "codegen/low/verify.hpp"
#include "codegen/support/try.hpp"
#include "reference_support.hpp"
#include "simulator_state.hpp"

namespace codegen::sim {

namespace detail {

using low::LowShardId;
using low::ShardView;

// Checks happen in a fixed order: first the count of work lists, then each shard in index order,
// then the inputs. A shard goes into storage only after it passes shard_flaw, so the first flawed
// shard ends preparation with only the shards before it added.
std::expected<void, SimError> Simulator::prepare(const TensorMap& inputs) {
    // run() reads program_.tiles by tile number from 0 to tile_count - 1, so the two counts must
    // agree before any walk starts.
    if (program_.tiles.size() != program_.tile_count) {
        return fault_at(0, "the program has " + std::to_string(program_.tiles.size()) + " work lists for " +
                               std::to_string(program_.tile_count) + " tiles");
    }
    for (std::size_t i = 0; i < program_.shards.size(); ++i) {
        const low::LowShard& shard = program_.shards[i];
        const std::string name = "shard " + std::to_string(i);
        // A Tile flaw means shard.tile names no tile of the program. That flaw and the Id flaw are
        // reported at tile 0, and the rest at the shard's own tile.
        if (const auto flaw = low::shard_flaw(program_, i)) {
            switch (flaw->kind) {
            case low::ShardFlaw::Kind::Id: return fault_at(0, name + " records id " + std::to_string(shard.id.index()));
            case low::ShardFlaw::Kind::Tile: return fault_at(0, name + " lies on no tile of the program");
            case low::ShardFlaw::Kind::ExtentCount:
                return fault_at(shard.tile, name + " has " + std::to_string(shard.extents.size()) +
                                                " extents for a tensor of rank " +
                                                std::to_string(shard.tensor_type->shape.rank()));
            case low::ShardFlaw::Kind::Extent:
                return fault_at(shard.tile, name + " has a malformed extent on axis " + std::to_string(flaw->axis));
            case low::ShardFlaw::Kind::LaterSource:
                return fault_at(shard.tile,
                                name + " copies shard " +
                                    std::to_string(shard.definition.get_if<low::ShardDefinition::ExchangeCopy>()->source.index()) +
                                    ", which is not an earlier shard");
            }
        }
        // Storage is filled in shard index order. A shard's storage exists only once its own
        // checks have passed.
        CODEGEN_CHECK(storage_.add(shard));
    }

    // Inputs are loaded after every shard is in storage, because the replica search below compares
    // boxes that storage_ already knows.
    for (const low::LowInput& input : program_.inputs) {
        // Replicas of the input over the same box hold the same values: they share one buffer.
        std::vector<LowShardId> loaded;
        for (const LowShardId shard : input.shards) {
            // This bound is checked before program_.shards is indexed below. An out-of-range id
            // ends preparation at tile 0.
            if (shard.index() >= program_.shards.size()) {
                return fault_at(0, "input \"" + input.name + "\" names shard " + std::to_string(shard.index()) +
                                       ", which the program does not hold");
            }
            const low::LowShard& record = program_.shards[shard.index()];
            // The search is linear over this input's shards that have already been loaded. For
            // example, if shards 3 and 7 have the same tensor_type and equal boxes, shard 3 is
            // loaded and shard 7 shares its buffer. A match only counts within the same input.
            const auto alike = std::find_if(loaded.begin(), loaded.end(), [&](LowShardId other) {
                const low::LowShard& before = program_.shards[other.index()];
                return before.tensor_type == record.tensor_type && storage_.box(other) == storage_.box(shard);
            });
            if (alike != loaded.end()) {
                storage_.share(*alike, shard);
                continue;
            }
            const TensorShape& shape = record.tensor_type->shape;
            // input_patch fetches the named input for the shard's shape, and any error it gives
            // ends preparation. The shard's precision is passed so the loaded values take that
            // precision.
            CODEGEN_TRY(whole, input_patch(inputs, input.name, shape));
            CODEGEN_CHECK(storage_.load(shard, whole, shape, record.tensor_type->format.precision));
            loaded.push_back(shard);
        }
    }
    return {};
}

// Tiles run in rounds. In each round every tile advances until it waits at an exchange or ends.
// The run stops when no tile is waiting. Otherwise every tile must wait at the same phase, which
// then runs. For example, waits of {4, 4, none} fault tile 2 as finished, and {4, 5, 4} fault tile
// 1.
std::expected<void, SimError> Simulator::run() {
    const std::size_t tiles = program_.tile_count;
    // stacks_ is reset so that each call starts every tile at its first entry. The root frame has
    // no run and is never ended through end_iteration.
    stacks_.assign(tiles, {});
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        // Work list i must describe tile i, because the frame pushed below and all later faults
        // use the index as the tile.
        if (program_.tiles[tile].tile != tile) {
            return fault_at(tile, "work list " + std::to_string(tile) + " is for tile " +
                                      std::to_string(program_.tiles[tile].tile));
        }
        stacks_[tile].push_back(Frame{&program_.tiles[tile], 0, nullptr, 0});
    }
    std::vector<std::optional<std::uint32_t>> waiting(tiles);
    while (true) {
        bool any = false;
        for (std::size_t tile = 0; tile < tiles; ++tile) {
            // A tile that has already finished has an empty stack, so advance returns none at once
            // and the tile stays finished in later rounds.
            CODEGEN_TRY(phase, advance(static_cast<std::uint16_t>(tile)));
            waiting[tile] = phase;
            any = any || phase.has_value();
        }
        if (!any) return {};
        // This is the lowest-numbered waiting tile. It exists because `any` is true, and its phase
        // is the one every other tile is measured against.
        const auto first = static_cast<std::uint16_t>(
            std::find_if(waiting.begin(), waiting.end(), [](const auto& w) { return w.has_value(); }) -
            waiting.begin());
        const std::uint32_t phase = *waiting[first];
        for (std::size_t tile = 0; tile < tiles; ++tile) {
            // An optional compared with a value is equal only when it holds that value. A finished
            // tile therefore falls through to the checks below.
            if (waiting[tile] == phase) continue;
            const auto t = static_cast<std::uint16_t>(tile);
            if (!waiting[tile]) {
                return fault_at(t, "tile " + std::to_string(tile) + " has finished its work while tile " +
                                       std::to_string(first) + " waits for exchange phase " + std::to_string(phase));
            }
            // The reported entry is the tile's exchange entry, because advance has already stepped
            // past it.
            return fault_at(t, "tile " + std::to_string(tile) + " meets exchange phase " +
                                   std::to_string(*waiting[tile]) + " while tile " + std::to_string(first) +
                                   " meets exchange phase " + std::to_string(phase),
                            current_entry(t));
        }
        // The exchange runs only after every tile agrees on the phase. In the next round each tile
        // resumes with the entry after its exchange.
        CODEGEN_CHECK(exchange(phase));
    }
}

// Each output's shards are checked before use, then assembled into a tensor whose shape is taken
// from the first shard.
std::expected<std::vector<HostTensor>, SimError> Simulator::outputs() const {
    std::vector<HostTensor> result;
    for (const low::LowValue& output : program_.outputs) {
        if (output.shards.empty()) return fault_at(0, "an output without shards");
        for (const LowShardId shard : output.shards) {
            if (shard.index() >= program_.shards.size()) return fault_at(0, "an output names an unknown shard");
        }
        auto tensor = storage_.assemble(output.shards, program_.shards[output.shards.front().index()].tensor_type->shape);
        // assemble returns nothing when some element of the shape lies in none of the listed
        // shards.
        if (!tensor) {
            return fault_at(0, "output value " + std::to_string(output.value.index()) +
                                   " has elements that none of its shards holds");
        }
        result.push_back(std::move(*tensor));
    }
    return result;
}

// The tile is narrowed to 16 bits to fit SimFault. The entry and the operation are optional
// context for the fault.
std::unexpected<SimError> Simulator::fault_at(std::size_t tile, std::string reason, std::vector<std::uint32_t> entry,
                                              std::optional<graph::OperationId> operation) const {
    return std::unexpected(SimError(
        SimError::Fault{SimFault{static_cast<std::uint16_t>(tile), std::move(entry), operation, std::move(reason)}}));
}

// advance moves next past an entry before running it, so next - 1 is the entry being run. For
// example, a root frame with next 3 and a loop frame with next 1 give {2, 0}.
std::vector<std::uint32_t> Simulator::current_entry(std::uint16_t tile) const {
    std::vector<std::uint32_t> entry;
    for (const Frame& frame : stacks_[tile]) entry.push_back(static_cast<std::uint32_t>(frame.next - 1));
    return entry;
}

std::expected<std::optional<std::uint32_t>, SimError> Simulator::advance(std::uint16_t tile) {
    std::vector<Frame>& stack = stacks_[tile];
    while (!stack.empty()) {
        Frame& frame = stack.back();
        // When a list is used up, the root frame ends the tile. A deeper frame is a loop body, and
        // end_iteration either restarts it or pops it.
        if (frame.next == frame.list->work.size()) {
            if (stack.size() == 1) {
                stack.clear();
                return std::nullopt;
            }
            CODEGEN_CHECK(end_iteration(tile));
            continue;
        }
        // The post-increment means that after an exchange returns, the next call resumes at the
        // following entry.
        const low::TileWork& work = frame.list->work[frame.next++];
        if (const auto* exchange = work.get_if<low::TileWork::Exchange>()) return exchange->phase.index();
        if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
            CODEGEN_CHECK(execute(tile, kernel->run));
            continue;
        }
        // Any entry that is neither an exchange nor a kernel is taken to be a Repeat.
        CODEGEN_CHECK(begin_loop(tile, work.get_if<low::TileWork::Repeat>()->run));
    }
    return std::nullopt;
}

// The bound is checked first so that the tile lookup never indexes past program_.shards.
std::expected<void, SimError> Simulator::shard_on(std::uint16_t tile, LowShardId shard, const std::string& role) const {
    if (shard.index() >= program_.shards.size()) {
        return fault_at(tile, role + " names shard " + std::to_string(shard.index()) + ", which the program does not hold",
                        current_entry(tile));
    }
    if (program_.shards[shard.index()].tile != tile) {
        return fault_at(tile, role + " names shard " + std::to_string(shard.index()) + ", which lies on tile " +
                                  std::to_string(program_.shards[shard.index()].tile),
                        current_entry(tile));
    }
    return {};
}

// Copies the whole of one shard into another on the same tile, rounding to the target's
// precision: a loop binding.
std::expected<void, SimError> Simulator::bind(std::uint16_t tile, LowShardId from, LowShardId to,
                                              const std::string& role) {
    // Both shards must lie on the running tile, because a binding moves data within one tile only.
    CODEGEN_CHECK(shard_on(tile, from, role));
    CODEGEN_CHECK(shard_on(tile, to, role));
    const low::LowShard& target = program_.shards[to.index()];
    if (program_.shards[from.index()].tensor_type->shape != target.tensor_type->shape) {
        return fault_at(tile, role + " binds shard " + std::to_string(from.index()) + " to shard " +
                                  std::to_string(to.index()) + " of another shape",
                        current_entry(tile));
    }
    // The source is snapshotted and then written into the target, rounded to the target's
    // precision. The shapes must match exactly, as checked above.
    return storage_.bind(storage_.snapshot(from), to, target.tensor_type->format.precision);
}

// Carried initials and invariants are bound to their arguments before the zero-count case is
// tested, so even a loop that never runs has them bound. The iterated lengths and the body's tile
// are checked before any body work is pushed.
std::expected<void, SimError> Simulator::begin_loop(std::uint16_t tile, const low::RepeatRun& run) {
    for (const low::RepeatCarried& carried : run.carried) {
        CODEGEN_CHECK(bind(tile, carried.initial, carried.argument, "a carried binding"));
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
        CODEGEN_CHECK(bind(tile, invariant.input, invariant.argument, "an invariant binding"));
    }
    for (const low::RepeatIterated& iterated : run.iterated) {
        // bind_iteration reads inputs[iteration] for each iteration below count, so fewer than
        // count inputs would run past the end. Extra inputs are not read.
        if (iterated.inputs.size() < run.count) {
            return fault_at(tile, "an iterated binding holds " + std::to_string(iterated.inputs.size()) +
                                      " shards for " + std::to_string(run.count) + " iterations",
                            current_entry(tile));
        }
    }
    // The body frame is pushed on this tile's stack, so the body must be this tile's work.
    if (run.body->tile != tile) return fault_at(tile, "a loop whose body is not this tile's", current_entry(tile));
    // With a count of zero the body never runs, so each result takes its initial value directly.
    if (run.count == 0) {
        for (const low::RepeatCarried& carried : run.carried) {
            CODEGEN_CHECK(bind(tile, carried.initial, carried.result, "a loop result"));
        }
        return {};
    }
    CODEGEN_CHECK(bind_iteration(tile, run, 0));
    // The body starts at entry 0 with iteration 0. Its inputs are already bound, and advance walks
    // the body next.
    stacks_[tile].push_back(Frame{&*run.body, 0, &run, 0});
    return {};
}

std::expected<void, SimError> Simulator::bind_iteration(std::uint16_t tile, const low::RepeatRun& run,
                                                        std::uint32_t iteration) {
    for (const low::RepeatIterated& iterated : run.iterated) {
        CODEGEN_CHECK(bind(tile, iterated.inputs[iteration], iterated.argument, "an iterated binding"));
    }
    return {};
}

// The end of one pass over a loop body: the yields become the arguments all at once, then either
// the next iteration starts or the arguments become the loop's results.
std::expected<void, SimError> Simulator::end_iteration(std::uint16_t tile) {
    // advance calls this only when a non-root frame has finished, so the back frame is a loop body
    // and its run is set.
    Frame& frame = stacks_[tile].back();
    const low::RepeatRun& run = *frame.run;
    std::vector<ShardStorage::Snapshot> yielded;
    // Every yield is snapshotted before any argument is written. If yields and arguments overlap,
    // as in a swap where a takes b and b takes a, each argument still gets this pass's value.
    for (const low::RepeatCarried& carried : run.carried) {
        CODEGEN_CHECK(shard_on(tile, carried.yielded, "a yield"));
        yielded.push_back(storage_.snapshot(carried.yielded));
    }
    for (std::size_t i = 0; i < run.carried.size(); ++i) {
        const LowShardId yield = run.carried[i].yielded;
        const LowShardId argument = run.carried[i].argument;
        CODEGEN_CHECK(shard_on(tile, argument, "a carried binding"));
        if (program_.shards[yield.index()].tensor_type->shape != program_.shards[argument.index()].tensor_type->shape) {
            return fault_at(tile, "a yield of another shape than its argument", current_entry(tile));
        }
        CODEGEN_CHECK(storage_.bind(yielded[i], argument, program_.shards[argument.index()].tensor_type->format.precision));
    }
    // With count 3, the passes end with the iteration at 1, 2 and 3. Only at 3, which equals
    // count, does the loop pop.
    if (++frame.iteration < run.count) {
        // Resetting next to 0 restarts the body list, and the next iteration's inputs are bound
        // before the body runs again.
        frame.next = 0;
        return bind_iteration(tile, run, frame.iteration);
    }
    // The frame is popped before the results are bound, so faults from those bindings point at the
    // enclosing Repeat entry.
    stacks_[tile].pop_back();
    for (const low::RepeatCarried& carried : run.carried) {
        // The arguments now hold the last pass's yields, so each result receives the final carried
        // value.
        CODEGEN_CHECK(bind(tile, carried.argument, carried.result, "a loop result"));
    }
    return {};
}

// For each transfer, the source view is checked and its box becomes the window. Each destination
// must be a copy of the source and able to hold that window before the window is copied into it.
std::expected<void, SimError> Simulator::exchange(std::uint32_t id) {
    if (id >= program_.exchange_phases.size()) {
        return fault_at(0, "exchange phase " + std::to_string(id) + " is not in the program", current_entry(0));
    }
    const low::ExchangePhase& phase = program_.exchange_phases[id];
    for (const low::LogicalExchange& transfer : phase.transfers) {
        const LowShardId source = transfer.source.shard;
        if (source.index() >= program_.shards.size()) {
            return fault_at(0, "exchange phase " + std::to_string(id) + " reads unknown shard " +
                                   std::to_string(source.index()));
        }
        // The tile is taken from the source shard itself, so view_fits does not fault on the tile
        // and checks only that the window agrees with the shard.
        const std::uint16_t tile = program_.shards[source.index()].tile;
        CODEGEN_CHECK(view_fits(tile, transfer.source, "the source of exchange phase " + std::to_string(id), {}));
        const Box window = box_of(transfer.source.extents);
        for (const LowShardId destination : transfer.destinations) {
            if (destination.index() >= program_.shards.size()) {
                return fault_at(tile, "exchange phase " + std::to_string(id) + " writes unknown shard " +
                                          std::to_string(destination.index()));
            }
            const low::LowShard& target = program_.shards[destination.index()];
            if (!low::copies(target, source)) {
                return fault_at(target.tile, "exchange phase " + std::to_string(id) + " writes shard " +
                                                 std::to_string(destination.index()) + ", which is no copy of shard " +
                                                 std::to_string(source.index()));
            }
            if (!storage_.holds(destination, window)) {
                return fault_at(target.tile, "exchange phase " + std::to_string(id) + " copies a window of shard " +
                                                 std::to_string(source.index()) + " that shard " +
                                                 std::to_string(destination.index()) + " cannot hold");
            }
            CODEGEN_CHECK(storage_.copy(source, destination, window));
        }
    }
    return {};
}

// stacks_ can be empty or shorter than the tile when this is called, so the entry is left out in
// those cases rather than read from a stack that does not exist.
std::expected<void, SimError> Simulator::view_fits(std::uint16_t tile, const ShardView& view, const std::string& role,
                                                   std::optional<graph::OperationId> operation) const {
    if (view.shard.index() >= program_.shards.size()) {
        return fault_at(tile, role + " names shard " + std::to_string(view.shard.index()) +
                                  ", which the program does not hold",
                        stacks_.empty() ? std::vector<std::uint32_t>{} : current_entry(tile), operation);
    }
    const low::LowShard& shard = program_.shards[view.shard.index()];
    const auto where = [&] { return stacks_.size() > tile ? current_entry(tile) : std::vector<std::uint32_t>{}; };
    if (shard.tile != tile) {
        return fault_at(tile, role + " names shard " + std::to_string(view.shard.index()) + ", which lies on tile " +
                                  std::to_string(shard.tile),
                        where(), operation);
    }
    if (!low::window_within(shard, view)) {
        return fault_at(tile, role + " is a view that disagrees with its shard " + std::to_string(view.shard.index()),
                        where(), operation);
    }
    return {};
}

}  // namespace detail

namespace detail {

// Preparation, the run and the outputs must happen in this order. Storage is moved out last
// because outputs reads it.
std::expected<std::pair<std::vector<HostTensor>, ShardStorage>, SimError> simulate_kept(const low::LowProgram& program,
                                                                                       const TensorMap& inputs) {
    Simulator simulator(program);
    CODEGEN_CHECK(simulator.prepare(inputs));
    CODEGEN_CHECK(simulator.run());
    CODEGEN_TRY(outputs, simulator.outputs());
    return std::pair{std::move(outputs), std::move(simulator).storage()};
}

}  // namespace detail

// take() turns the kept storage into the form that Simulation holds. Errors from any stage are
// passed through unchanged.
std::expected<Simulation, SimError> simulate(const low::LowProgram& program, const TensorMap& inputs) {
    CODEGEN_TRY(simulated, detail::simulate_kept(program, inputs));
    return Simulation{std::move(simulated.first), std::move(simulated.second).take()};
}

}  // namespace codegen::sim
