// The simulator of lowered programs: shard storage, tiles meeting at exchange phases, kernel runs
// computed from the windows their views name, and loops run as their bindings say.
#include "codegen/sim/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "codegen/graph/shape_inference.hpp"
#include "codegen/sim/rounding.hpp"
#include "kernels.hpp"
#include "reference_support.hpp"

namespace codegen::sim {

using detail::Box;
using detail::Patch;
using detail::Position;
using detail::Rounder;
using low::KernelRun;
using low::LowShardId;
using low::ShardView;

namespace {

std::string position_text(const Position& position) {
    std::string text = "[";
    for (std::size_t i = 0; i < position.size(); ++i) text += (i ? ", " : "") + std::to_string(position[i]);
    return text + "]";
}

Box box_of(const low::ShardExtents& extents) {
    Box box{Position(extents.size()), Position(extents.size())};
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        box.lo[axis] = extents[axis].start;
        box.hi[axis] = extents[axis].physical_end;
    }
    return box;
}

// Copies the values of `region` (inside both boxes) from one row-major box to another, a row of
// the last axis at a time.
template <class From, class To>
void copy_region(const Box& from_box, const From* from, const Box& to_box, To* to, const Box& region,
                 std::vector<std::uint8_t>* covered = nullptr) {
    if (region.empty()) return;
    const std::size_t rank = region.rank();
    if (rank == 0) {
        to[0] = static_cast<To>(from[0]);
        if (covered != nullptr) (*covered)[0] = 1;
        return;
    }
    Box rows = region;
    rows.hi[rank - 1] = rows.lo[rank - 1] + 1;
    const std::uint32_t length = region.hi[rank - 1] - region.lo[rank - 1];
    const auto offset = [](const Box& box, const Position& position) {
        std::size_t at = 0;
        for (std::size_t axis = 0; axis < box.rank(); ++axis) {
            at = at * (box.hi[axis] - box.lo[axis]) + (position[axis] - box.lo[axis]);
        }
        return at;
    };
    detail::for_each_position(rows, [&](const Position& position) {
        const std::size_t source = offset(from_box, position);
        const std::size_t target = offset(to_box, position);
        for (std::uint32_t i = 0; i < length; ++i) to[target + i] = static_cast<To>(from[source + i]);
        if (covered != nullptr) std::fill_n(covered->begin() + static_cast<std::ptrdiff_t>(target), length, 1);
    });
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

// One level of a tile's walk: a work list, the next entry, and the loop that runs it.
struct Frame {
    const low::TileWorkList* list = nullptr;
    std::size_t next = 0;
    const low::RepeatRun* run = nullptr;
    std::uint32_t iteration = 0;
};

class Simulator {
public:
    explicit Simulator(const low::LowProgram& program) : program_(program) {}

    std::expected<void, SimError> prepare(const TensorMap& inputs) {
        if (program_.tiles.size() != program_.tile_count) {
            return fault_at(0, "the program has " + std::to_string(program_.tiles.size()) + " work lists for " +
                                   std::to_string(program_.tile_count) + " tiles");
        }
        std::uint64_t total = 0;
        boxes_.reserve(program_.shards.size());
        for (std::size_t i = 0; i < program_.shards.size(); ++i) {
            const low::LowShard& shard = program_.shards[i];
            const std::string name = "shard " + std::to_string(i);
            if (shard.id.index() != i) return fault_at(0, name + " records id " + std::to_string(shard.id.index()));
            if (shard.tile >= program_.tile_count) return fault_at(0, name + " lies on no tile of the program");
            if (shard.extents.size() != shard.tensor_type->shape.rank()) {
                return fault_at(shard.tile, name + " has " + std::to_string(shard.extents.size()) +
                                                " extents for a tensor of rank " +
                                                std::to_string(shard.tensor_type->shape.rank()));
            }
            for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
                const low::ShardExtent& extent = shard.extents[axis];
                if (extent.axis != axis || extent.start > extent.logical_end ||
                    extent.logical_end > extent.physical_end) {
                    return fault_at(shard.tile, name + " has a malformed extent on axis " + std::to_string(axis));
                }
            }
            if (const auto* copy = shard.definition.get_if<low::ShardDefinition::ExchangeCopy>()) {
                if (copy->source.index() >= i) {
                    return fault_at(shard.tile, name + " copies shard " + std::to_string(copy->source.index()) +
                                                    ", which is not an earlier shard");
                }
            }
            boxes_.push_back(box_of(shard.extents));
            // The shard's storage, and the whole tensor a kernel may gather from it, must fit.
            std::uint64_t whole = 0;
            if (auto ok = detail::reserve_elements(shard.tensor_type->shape, whole); !ok) return ok;
            TensorShape storage;
            storage.dimensions.assign(boxes_.back().hi.begin(), boxes_.back().hi.end());
            for (std::size_t axis = 0; axis < storage.rank(); ++axis) storage.dimensions[axis] -= boxes_.back().lo[axis];
            if (auto ok = detail::reserve_elements(storage, total); !ok) return ok;
        }
        storage_.shards.resize(program_.shards.size());
        for (std::size_t i = 0; i < program_.shards.size(); ++i) storage_.shards[i].assign(boxes_[i].count(), 0.0f);

        for (const low::LowInput& input : program_.inputs) {
            for (const LowShardId shard : input.shards) {
                if (shard.index() >= program_.shards.size()) {
                    return fault_at(0, "input \"" + input.name + "\" names shard " + std::to_string(shard.index()) +
                                           ", which the program does not hold");
                }
                const low::LowShard& target = program_.shards[shard.index()];
                auto whole = detail::input_patch(inputs, input.name, target.tensor_type->shape);
                if (!whole) return std::unexpected(std::move(whole.error()));
                const Box region = boxes_[shard.index()].clipped(target.tensor_type->shape);
                Patch rounded = Patch::zeros(region);
                detail::convert(*whole, target.tensor_type->shape, Rounder{target.tensor_type->format.precision, {}},
                                rounded, nullptr);
                copy_region(region, rounded.data.data(), boxes_[shard.index()], storage_.shards[shard.index()].data(),
                            region);
            }
        }
        return {};
    }

    std::expected<void, SimError> run() {
        const std::size_t tiles = program_.tile_count;
        stacks_.assign(tiles, {});
        for (std::size_t tile = 0; tile < tiles; ++tile) {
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
                auto phase = advance(static_cast<std::uint16_t>(tile));
                if (!phase) return std::unexpected(std::move(phase.error()));
                waiting[tile] = *phase;
                any = any || phase->has_value();
            }
            if (!any) return {};
            const auto first = static_cast<std::uint16_t>(
                std::find_if(waiting.begin(), waiting.end(), [](const auto& w) { return w.has_value(); }) -
                waiting.begin());
            const std::uint32_t phase = *waiting[first];
            for (std::size_t tile = 0; tile < tiles; ++tile) {
                if (waiting[tile] == phase) continue;
                const auto t = static_cast<std::uint16_t>(tile);
                if (!waiting[tile]) {
                    return fault_at(t, "tile " + std::to_string(tile) + " has finished its work while tile " +
                                           std::to_string(first) + " waits for exchange phase " +
                                           std::to_string(phase));
                }
                return fault_at(t, "tile " + std::to_string(tile) + " meets exchange phase " +
                                       std::to_string(*waiting[tile]) + " while tile " + std::to_string(first) +
                                       " meets exchange phase " + std::to_string(phase),
                                current_entry(t));
            }
            if (auto ok = exchange(phase); !ok) return ok;
        }
    }

    std::expected<std::vector<HostTensor>, SimError> outputs() const {
        std::vector<HostTensor> result;
        for (const low::LowValue& output : program_.outputs) {
            if (output.shards.empty()) return fault_at(0, "an output without shards");
            std::optional<TensorShape> shape;
            for (const LowShardId shard : output.shards) {
                if (shard.index() >= program_.shards.size()) return fault_at(0, "an output names an unknown shard");
                if (!shape) shape = program_.shards[shard.index()].tensor_type->shape;
            }
            const Box whole = Box::whole(*shape);
            Patch tensor = Patch::zeros(whole);
            std::vector<std::uint8_t> covered(tensor.data.size(), 0);
            for (const LowShardId shard : output.shards) {
                const Box& box = boxes_[shard.index()];
                const Box region = box.intersection(whole);
                // Only elements no earlier shard gave: the first shard in tile order holding one wins.
                detail::for_each_position(region, [&](const Position& position) {
                    const std::size_t at = tensor.offset(position.data());
                    if (covered[at]) return;
                    covered[at] = 1;
                    std::size_t from = 0;
                    for (std::size_t axis = 0; axis < box.rank(); ++axis) {
                        from = from * (box.hi[axis] - box.lo[axis]) + (position[axis] - box.lo[axis]);
                    }
                    tensor.data[at] = storage_.shards[shard.index()][from];
                });
            }
            if (std::find(covered.begin(), covered.end(), 0) != covered.end()) {
                return fault_at(0, "output value " + std::to_string(output.value.index()) +
                                       " has elements that none of its shards holds");
            }
            result.push_back(detail::to_host(tensor));
        }
        return result;
    }

    SimulatedShards take_storage() && { return std::move(storage_); }

private:
    std::unexpected<SimError> fault_at(std::size_t tile, std::string reason, std::vector<std::uint32_t> entry = {},
                                       std::optional<graph::OperationId> operation = std::nullopt) const {
        return std::unexpected(SimError(
            SimError::Fault{SimFault{static_cast<std::uint16_t>(tile), std::move(entry), operation, std::move(reason)}}));
    }

    // The position of the tile's entry being run, from the outermost list inward.
    std::vector<std::uint32_t> current_entry(std::uint16_t tile) const {
        std::vector<std::uint32_t> entry;
        for (const Frame& frame : stacks_[tile]) entry.push_back(static_cast<std::uint32_t>(frame.next - 1));
        return entry;
    }

    // Runs the tile's work up to its next exchange phase, whose id it returns, or to its end.
    std::expected<std::optional<std::uint32_t>, SimError> advance(std::uint16_t tile) {
        std::vector<Frame>& stack = stacks_[tile];
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.list->work.size()) {
                if (stack.size() == 1) {
                    stack.clear();
                    return std::nullopt;
                }
                if (auto ok = end_iteration(tile); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            const low::TileWork& work = frame.list->work[frame.next++];
            if (const auto* exchange = work.get_if<low::TileWork::Exchange>()) return exchange->phase.index();
            if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
                if (auto ok = execute(tile, kernel->run); !ok) return std::unexpected(std::move(ok.error()));
                continue;
            }
            const low::RepeatRun& run = work.get_if<low::TileWork::Repeat>()->run;
            if (auto ok = begin_loop(tile, run); !ok) return std::unexpected(std::move(ok.error()));
        }
        return std::nullopt;
    }

    std::expected<void, SimError> shard_on(std::uint16_t tile, LowShardId shard, const std::string& role) const {
        if (shard.index() >= program_.shards.size()) {
            return fault_at(tile, role + " names shard " + std::to_string(shard.index()) +
                                      ", which the program does not hold",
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
    std::expected<void, SimError> bind(std::uint16_t tile, LowShardId from, LowShardId to, const std::string& role) {
        if (auto ok = shard_on(tile, from, role); !ok) return ok;
        if (auto ok = shard_on(tile, to, role); !ok) return ok;
        const low::LowShard& target = program_.shards[to.index()];
        if (program_.shards[from.index()].tensor_type->shape != target.tensor_type->shape) {
            return fault_at(tile, role + " binds shard " + std::to_string(from.index()) + " to shard " +
                                      std::to_string(to.index()) + " of another shape",
                            current_entry(tile));
        }
        const Box& to_box = boxes_[to.index()];
        const Box region = boxes_[from.index()].intersection(to_box);
        std::vector<float> values = storage_.shards[from.index()];
        std::vector<float> bound = storage_.shards[to.index()];
        copy_region(boxes_[from.index()], values.data(), to_box, bound.data(), region);
        for (float& value : bound) value = static_cast<float>(round_to(target.tensor_type->format.precision, value));
        storage_.shards[to.index()] = std::move(bound);
        return {};
    }

    std::expected<void, SimError> begin_loop(std::uint16_t tile, const low::RepeatRun& run) {
        for (const low::RepeatCarried& carried : run.carried) {
            if (auto ok = bind(tile, carried.initial, carried.argument, "a carried binding"); !ok) return ok;
        }
        for (const low::RepeatInvariant& invariant : run.invariants) {
            if (auto ok = bind(tile, invariant.input, invariant.argument, "an invariant binding"); !ok) return ok;
        }
        for (const low::RepeatIterated& iterated : run.iterated) {
            if (iterated.inputs.size() < run.count) {
                return fault_at(tile, "an iterated binding holds " + std::to_string(iterated.inputs.size()) +
                                          " shards for " + std::to_string(run.count) + " iterations",
                                current_entry(tile));
            }
        }
        if (run.body->tile != tile) {
            return fault_at(tile, "a loop whose body is not this tile's", current_entry(tile));
        }
        if (run.count == 0) {
            for (const low::RepeatCarried& carried : run.carried) {
                if (auto ok = bind(tile, carried.initial, carried.result, "a loop result"); !ok) return ok;
            }
            return {};
        }
        if (auto ok = bind_iteration(tile, run, 0); !ok) return ok;
        stacks_[tile].push_back(Frame{&*run.body, 0, &run, 0});
        return {};
    }

    std::expected<void, SimError> bind_iteration(std::uint16_t tile, const low::RepeatRun& run,
                                                 std::uint32_t iteration) {
        for (const low::RepeatIterated& iterated : run.iterated) {
            if (auto ok = bind(tile, iterated.inputs[iteration], iterated.argument, "an iterated binding"); !ok) {
                return ok;
            }
        }
        return {};
    }

    // The end of one pass over a loop body: the yields become the arguments all at once, then
    // either the next iteration starts or the arguments become the loop's results.
    std::expected<void, SimError> end_iteration(std::uint16_t tile) {
        Frame& frame = stacks_[tile].back();
        const low::RepeatRun& run = *frame.run;
        std::vector<std::vector<float>> yielded;
        for (const low::RepeatCarried& carried : run.carried) {
            if (auto ok = shard_on(tile, carried.yielded, "a yield"); !ok) return ok;
            yielded.push_back(storage_.shards[carried.yielded.index()]);
        }
        for (std::size_t i = 0; i < run.carried.size(); ++i) {
            const LowShardId yield = run.carried[i].yielded;
            const LowShardId argument = run.carried[i].argument;
            if (auto ok = shard_on(tile, argument, "a carried binding"); !ok) return ok;
            if (program_.shards[yield.index()].tensor_type->shape != program_.shards[argument.index()].tensor_type->shape) {
                return fault_at(tile, "a yield of another shape than its argument", current_entry(tile));
            }
            const Box region = boxes_[yield.index()].intersection(boxes_[argument.index()]);
            std::vector<float>& target = storage_.shards[argument.index()];
            copy_region(boxes_[yield.index()], yielded[i].data(), boxes_[argument.index()], target.data(), region);
            const mid::Precision& precision = program_.shards[argument.index()].tensor_type->format.precision;
            for (float& value : target) value = static_cast<float>(round_to(precision, value));
        }
        if (++frame.iteration < run.count) {
            frame.next = 0;
            return bind_iteration(tile, run, frame.iteration);
        }
        stacks_[tile].pop_back();
        for (const low::RepeatCarried& carried : run.carried) {
            if (auto ok = bind(tile, carried.argument, carried.result, "a loop result"); !ok) return ok;
        }
        return {};
    }

    std::expected<void, SimError> exchange(std::uint32_t id) {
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
            const std::uint16_t tile = program_.shards[source.index()].tile;
            if (auto ok = view_fits(tile, transfer.source, "the source of exchange phase " + std::to_string(id), {});
                !ok) {
                return ok;
            }
            const Box window = box_of(transfer.source.extents);
            for (const LowShardId destination : transfer.destinations) {
                if (destination.index() >= program_.shards.size()) {
                    return fault_at(tile, "exchange phase " + std::to_string(id) + " writes unknown shard " +
                                              std::to_string(destination.index()));
                }
                const low::LowShard& target = program_.shards[destination.index()];
                const auto* copy = target.definition.get_if<low::ShardDefinition::ExchangeCopy>();
                if (copy == nullptr || copy->source != source) {
                    return fault_at(target.tile, "exchange phase " + std::to_string(id) + " writes shard " +
                                                     std::to_string(destination.index()) +
                                                     ", which is no copy of shard " + std::to_string(source.index()));
                }
                const Box& target_box = boxes_[destination.index()];
                if (window.intersection(target_box).count() != window.count()) {
                    return fault_at(target.tile, "exchange phase " + std::to_string(id) + " copies a window of shard " +
                                                     std::to_string(source.index()) + " that shard " +
                                                     std::to_string(destination.index()) + " cannot hold");
                }
                copy_region(boxes_[source.index()], storage_.shards[source.index()].data(), target_box,
                            storage_.shards[destination.index()].data(), window);
            }
        }
        return {};
    }

    // Whether a view names a shard on `tile` and lies inside its storage.
    std::expected<void, SimError> view_fits(std::uint16_t tile, const ShardView& view, const std::string& role,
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
        bool inside = view.extents.size() == shard.extents.size();
        for (std::size_t axis = 0; inside && axis < view.extents.size(); ++axis) {
            const low::ShardExtent& e = view.extents[axis];
            inside = e.axis == axis && e.start <= e.logical_end && e.logical_end <= e.physical_end &&
                     e.start >= shard.extents[axis].start && e.physical_end <= shard.extents[axis].physical_end;
        }
        if (!inside) {
            return fault_at(tile, role + " is a view that disagrees with its shard " +
                                      std::to_string(view.shard.index()),
                            where(), operation);
        }
        return {};
    }

    // The values of `box` of one operand, from its views; a fault names the first element none
    // of them holds.
    std::expected<Patch, SimError> gather(std::uint16_t tile, const KernelRun& run, std::size_t input,
                                          const Box& box) const {
        Patch patch = Patch::zeros(box);
        std::vector<std::uint8_t> covered(patch.data.size(), 0);
        for (const ShardView& view : run.inputs[input].views) {
            const Box region = box_of(view.extents).intersection(box);
            copy_region(boxes_[view.shard.index()], storage_.shards[view.shard.index()].data(), box, patch.data.data(),
                        region, &covered);
        }
        const auto missing = std::find(covered.begin(), covered.end(), 0);
        if (missing != covered.end()) {
            // The position of the first missing element, from its offset in the box.
            std::size_t offset = static_cast<std::size_t>(missing - covered.begin());
            Position position(box.rank());
            for (std::size_t axis = box.rank(); axis > 0; --axis) {
                const std::size_t extent = box.hi[axis - 1] - box.lo[axis - 1];
                position[axis - 1] = box.lo[axis - 1] + static_cast<std::uint32_t>(offset % extent);
                offset /= extent;
            }
            return fault_at(tile, "the run reads element " + position_text(position) + " of input " +
                                      std::to_string(input) + ", which none of its views holds",
                            current_entry(tile), run.source);
        }
        return patch;
    }

    std::expected<void, SimError> execute(std::uint16_t tile, const KernelRun& run) {
        if (auto ok = view_fits(tile, run.output, "the output", run.source); !ok) return ok;
        std::vector<TensorShape> shapes;
        for (std::size_t i = 0; i < run.inputs.size(); ++i) {
            if (run.inputs[i].views.empty()) {
                return fault_at(tile, "input " + std::to_string(i) + " has no views", current_entry(tile), run.source);
            }
            for (const ShardView& view : run.inputs[i].views) {
                if (auto ok = view_fits(tile, view, "input " + std::to_string(i), run.source); !ok) return ok;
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
            const graph::OperationKind kind =
                spec.is<mid::TileKernelSpec::Gelu>()             ? graph::OperationKind(graph::OperationKind::Gelu{})
                : spec.is<mid::TileKernelSpec::Add>()            ? graph::OperationKind(graph::OperationKind::Add{})
                : spec.is<mid::TileKernelSpec::FlashAttention>() ? graph::OperationKind(graph::OperationKind::FlashAttention{})
                                                                 : graph::OperationKind(graph::OperationKind::Gemm{});
            if (!shapes_fit(kind, shapes, output)) {
                return fault_at(tile, "the run's operand shapes do not give its output's shape", current_entry(tile),
                                run.source);
            }
            if (spec.is<mid::TileKernelSpec::Gelu>() || spec.is<mid::TileKernelSpec::Add>()) {
                const std::size_t count = spec.is<mid::TileKernelSpec::Gelu>() ? 1 : 2;
                if (auto ok = arity(count, 0); !ok) return ok;
                std::vector<Patch> in;
                for (std::size_t i = 0; i < count; ++i) {
                    auto patch = gather(tile, run, i, detail::broadcast_box(box, output, shapes[i]));
                    if (!patch) return std::unexpected(std::move(patch.error()));
                    in.push_back(std::move(*patch));
                }
                if (count == 1) {
                    if (shapes[0] != output) return fault_at(tile, "a GELU run changes the shape", current_entry(tile), run.source);
                    detail::gelu(in[0], output, round, out, nullptr);
                } else {
                    detail::add(in[0], shapes[0], in[1], shapes[1], output, round, out, nullptr);
                }
            } else if (spec.is<mid::TileKernelSpec::FlashAttention>()) {
                if (auto ok = arity(3, 2); !ok) return ok;
                const detail::AttentionBoxes boxes = detail::attention_boxes(box, output, shapes[0], shapes[1], shapes[2]);
                auto query = gather(tile, run, 0, boxes.query);
                if (!query) return std::unexpected(std::move(query.error()));
                auto key = gather(tile, run, 1, boxes.key);
                if (!key) return std::unexpected(std::move(key.error()));
                auto value = gather(tile, run, 2, boxes.value);
                if (!value) return std::unexpected(std::move(value.error()));
                detail::attention(*query, shapes[0], *key, shapes[1], *value, shapes[2], output, round, out, nullptr);
            } else {
                const auto& gemm = *spec.get_if<mid::TileKernelSpec::Gemm>();
                if (auto ok = arity(2, 2); !ok) return ok;
                // The inner positions of the step are the left operand's window of its last axis,
                // padding included.
                std::uint32_t inner_lo = UINT32_MAX;
                std::uint32_t inner_hi = 0;
                for (const ShardView& view : run.inputs[0].views) {
                    inner_lo = std::min(inner_lo, view.extents.back().start);
                    inner_hi = std::max(inner_hi, view.extents.back().physical_end);
                }
                const detail::GemmBoxes boxes = detail::gemm_boxes(box, output, shapes[0], shapes[1], inner_lo, inner_hi);
                auto left = gather(tile, run, 0, boxes.left);
                if (!left) return std::unexpected(std::move(left.error()));
                auto right = gather(tile, run, 1, boxes.right);
                if (!right) return std::unexpected(std::move(right.error()));
                std::optional<Patch> previous;
                if (gemm.mode == mid::GemmKernelMode::Accumulate) {
                    previous = Patch::zeros(box);
                    copy_region(boxes_[run.output.shard.index()], storage_.shards[run.output.shard.index()].data(), box,
                                previous->data.data(), box);
                }
                detail::gemm_step(*left, shapes[0], *right, shapes[1], output, inner_lo, inner_hi,
                                  previous ? &*previous : nullptr, Rounder{std::nullopt, gemm.accumulate}, round, out,
                                  nullptr);
            }
        } else {
            // A cast or a rearrangement: the same elements, in the output's precision and layout.
            if (auto ok = arity(1, 0); !ok) return ok;
            if (shapes[0] != output) return fault_at(tile, "a conversion changes the shape", current_entry(tile), run.source);
            auto in = gather(tile, run, 0, box.clipped(output));
            if (!in) return std::unexpected(std::move(in.error()));
            detail::convert(*in, output, round, out, nullptr);
        }
        copy_region(box, out.data.data(), boxes_[run.output.shard.index()], storage_.shards[run.output.shard.index()].data(),
                    box);
        return {};
    }

    const low::LowProgram& program_;
    std::vector<Box> boxes_;
    SimulatedShards storage_;
    std::vector<std::vector<Frame>> stacks_;
};

}  // namespace

std::expected<Simulation, SimError> simulate(const low::LowProgram& program, const TensorMap& inputs) {
    Simulator simulator(program);
    if (auto ok = simulator.prepare(inputs); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = simulator.run(); !ok) return std::unexpected(std::move(ok.error()));
    auto outputs = simulator.outputs();
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return Simulation{std::move(*outputs), std::move(simulator).take_storage()};
}

}  // namespace codegen::sim
