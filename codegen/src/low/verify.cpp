// The checker of lowered programs.
#include "codegen/low/verify.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "../support/first_offence.hpp"

namespace codegen::low {

namespace {

// Extent `axis` of a shard or a window: for its axis, start <= logical end <= physical end.
bool well_formed(const ShardExtent& extent, std::size_t axis) {
    // The axis field must match the extent's position in its list, so extents stored out of order
    // fail here; an empty real range, where start equals the logical end, still passes.
    return extent.axis == axis && extent.start <= extent.logical_end && extent.logical_end <= extent.physical_end;
}

// Records only the first offence: fail() starts a message in the report and ok() turns false after
// it, and every loop below stops once ok() is false. check_shards must run before check_phases,
// because it sets canonical_, which check_phases uses to tell copies from canonical shards.
class Checker {
public:
    explicit Checker(const LowProgram& program) : program_(program) {}

    std::expected<void, InvariantError> run() {
        check_shards();
        check_phases();
        // Compared only after the shard and phase checks pass, so the report names the earliest
        // failed check.
        if (ok() && program_.tiles.size() != program_.tile_count) {
            fail() << program_.tiles.size() << " work lists for " << program_.tile_count << " tiles";
        }
        for (std::size_t i = 0; i < program_.tiles.size() && ok(); ++i) {
            const TileWorkList& list = program_.tiles[i];
            // Each work list must sit at the position of its own tile; walk then checks every
            // nested body against this same tile.
            if (list.tile != i) {
                fail() << "work list " << i << " is for tile " << list.tile;
                break;
            }
            // A fresh count per tile: walk must meet phases 0, 1, 2 and so on in that order, and
            // the check below then requires every tile to meet every phase.
            std::size_t met = 0;
            walk(list, list.tile, met);
            if (ok() && met != program_.exchange_phases.size()) {
                fail() << "tile " << i << " meets " << met << " of " << program_.exchange_phases.size() << " phases";
            }
        }
        return report_.result();
    }

private:
    std::ostream& fail() { return report_.fail(); }
    bool ok() const { return report_.ok(); }

    // Turns a flaw from shard_flaw into a message. The LaterSource case reads the ExchangeCopy
    // definition without a null check, which relies on shard_flaw reporting LaterSource only for
    // copies.
    void describe(const ShardFlaw& flaw, std::size_t i) {
        const LowShard& shard = program_.shards[i];
        switch (flaw.kind) {
        case ShardFlaw::Kind::Id: fail() << "shard at " << i << " has id " << shard.id.index(); return;
        case ShardFlaw::Kind::Tile: fail() << "shard " << i << " lies on tile " << shard.tile; return;
        case ShardFlaw::Kind::ExtentCount: fail() << "shard " << i << " extent count"; return;
        case ShardFlaw::Kind::Extent:
            fail() << "shard " << i << " extent " << flaw.axis << ": " << to_string(shard.extents[flaw.axis]);
            return;
        case ShardFlaw::Kind::LaterSource:
            fail() << "copy " << i << " of the later shard "
                   << shard.definition.get_if<ShardDefinition::ExchangeCopy>()->source.index();
            return;
        }
    }

    // Shards with a Value definition must form an unbroken prefix, and each must sit at value
    // index × tile count + tile. For example, with 4 tiles, value 2's shard on tile 1 belongs at
    // position 9. The walk stops at the first flawed shard, because later checks index the table
    // through it.
    void check_shards() {
        std::size_t canonical = 0;
        for (std::size_t i = 0; i < program_.shards.size() && ok(); ++i) {
            const LowShard& shard = program_.shards[i];
            if (const auto flaw = shard_flaw(program_, i)) {
                describe(*flaw, i);
                break;
            }
            if (const auto* value = shard.definition.get_if<ShardDefinition::Value>()) {
                if (canonical != i) fail() << "canonical shard " << i << " after an exchange copy";
                ++canonical;
                if (i != std::size_t{value->value.index()} * program_.tile_count + shard.tile) {
                    fail() << "canonical shard " << i << " of " << to_string(value->value) << " on tile " << shard.tile;
                }
            }
        }
        // Each input and output must list exactly one shard per tile, in tile order, and each must
        // lie in the canonical prefix on that tile.
        auto check_list = [&](const std::vector<LowShardId>& list, const std::string& what) {
            if (!ok()) return;
            if (list.size() != program_.tile_count) fail() << what << " lists " << list.size() << " shards";
            for (std::size_t t = 0; t < list.size() && ok(); ++t) {
                if (list[t].index() >= canonical || program_.shards[list[t].index()].tile != t) {
                    fail() << what << " shard " << t << " is not its canonical shard on tile " << t;
                }
            }
        };
        for (const LowInput& input : program_.inputs) check_list(input.shards, "input " + input.name);
        for (const LowValue& output : program_.outputs) check_list(output.shards, "output " + to_string(output.value));
        // Every shard past this prefix is treated as an exchange copy by check_phases.
        canonical_ = canonical;
    }

    // Each phase must carry its own position as its id and hold at least one transfer. Its
    // transfers must be strictly ordered by source window. Every destination must be a copy of the
    // source shard, lie on another tile, and match the source window's extents and tensor type.
    void check_phases() {
        std::vector<std::uint32_t> copies_seen(program_.shards.size(), 0);
        for (std::size_t p = 0; p < program_.exchange_phases.size() && ok(); ++p) {
            const ExchangePhase& phase = program_.exchange_phases[p];
            if (phase.id.index() != p) fail() << "phase at " << p << " has id " << phase.id.index();
            if (phase.transfers.empty()) fail() << "phase " << p << " has no transfer";
            for (std::size_t i = 0; i < phase.transfers.size() && ok(); ++i) {
                const LogicalExchange& transfer = phase.transfers[i];
                // The order is strict, so two transfers with the same source view in one phase
                // also fail.
                if (i > 0 && !(phase.transfers[i - 1].source < transfer.source)) {
                    fail() << "phase " << p << " transfers out of order at " << i;
                }
                // This runs before the source shard is looked up, because window_inside first
                // checks that the id is within the table.
                if (!window_inside(transfer.source)) {
                    fail() << "phase " << p << " reads outside its source: " << to_string(transfer.source);
                    return;
                }
                const LowShard& source = program_.shards[transfer.source.shard.index()];
                for (const LowShardId destination : transfer.destinations) {
                    if (destination.index() >= program_.shards.size()) {
                        fail() << "phase " << p << " writes unknown shard " << destination.index();
                        return;
                    }
                    const LowShard& copy = program_.shards[destination.index()];
                    // A destination in the canonical prefix fails here, because only shards with
                    // an ExchangeCopy definition count as copies.
                    if (!copies(copy, transfer.source.shard)) {
                        fail() << "destination " << destination.index() << " is no copy of " << source.id.index();
                    } else if (copy.tile == source.tile) {
                        fail() << "destination " << destination.index() << " lies on its source's tile";
                    } else if (copy.extents != transfer.source.extents || copy.tensor_type != source.tensor_type) {
                        fail() << "destination " << destination.index() << " differs from its source window";
                    }
                    ++copies_seen[destination.index()];
                }
            }
        }
        // Every copy must be written by exactly one transfer across all phases. A copy that no
        // phase writes fails here just as a copy written twice does.
        for (std::size_t i = canonical_; i < program_.shards.size() && ok(); ++i) {
            if (copies_seen[i] != 1) fail() << "copy " << i << " is written by " << copies_seen[i] << " transfers";
        }
    }

    // Besides window_within, the window's logical end may not pass its shard's logical end, unless
    // the window is empty. For example, for a shard with start 0, logical end 10 and physical end
    // 16, a window with start 12 and logical end 12 passes, but one with start 8 and logical end
    // 12 fails.
    bool window_inside(const ShardView& view) const {
        if (view.shard.index() >= program_.shards.size()) return false;
        const LowShard& shard = program_.shards[view.shard.index()];
        if (!window_within(shard, view)) return false;
        for (std::size_t a = 0; a < view.extents.size(); ++a) {
            if (view.extents[a].logical_end > std::max(shard.extents[a].logical_end, view.extents[a].start)) return false;
        }
        return true;
    }

    // A kernel may only read and write shards on its own tile, so data from another tile must
    // first reach that tile as a copy.
    void check_view(const ShardView& view, std::uint16_t tile) {
        if (!window_inside(view)) {
            fail() << "tile " << tile << " runs over a window outside its shard: " << to_string(view);
        } else if (program_.shards[view.shard.index()].tile != tile) {
            fail() << "tile " << tile << " runs over shard " << view.shard.index() << " of tile "
                   << program_.shards[view.shard.index()].tile;
        }
    }

    // The ok() guard is here because the callers loop over bindings without checking it.
    void check_binding(LowShardId shard, std::uint16_t tile) {
        if (ok() && (shard.index() >= program_.shards.size() || program_.shards[shard.index()].tile != tile)) {
            fail() << "tile " << tile << " binds shard " << shard.index() << " of another tile";
        }
    }

    // Walks one list, loop bodies included, counting the phases met; each must be the next.
    void walk(const TileWorkList& list, std::uint16_t tile, std::size_t& met) {
        // A loop body is walked with the tile of the list that holds it, so a body naming another
        // tile fails.
        if (list.tile != tile) fail() << "a body in tile " << tile << "'s list is for tile " << list.tile;
        for (const TileWork& work : list.work) {
            if (!ok()) return;
            if (const auto* exchange = work.get_if<TileWork::Exchange>()) {
                if (exchange->phase.index() != met) {
                    fail() << "tile " << tile << " meets phase " << exchange->phase.index() << " where phase " << met
                           << " is next";
                }
                // The count advances even on a mismatch; the report already holds the first
                // failure.
                ++met;
            } else if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
                for (const KernelOperand& operand : kernel->run.inputs) {
                    for (const ShardView& view : operand.views) {
                        if (ok()) check_view(view, tile);
                    }
                }
                if (ok()) check_view(kernel->run.output, tile);
            } else {
                // Anything that is neither an Exchange nor a Kernel is taken to be a Repeat.
                const RepeatRun& run = work.get_if<TileWork::Repeat>()->run;
                for (const RepeatCarried& c : run.carried) {
                    for (const LowShardId s : {c.initial, c.argument, c.yielded, c.result}) check_binding(s, tile);
                }
                for (const RepeatInvariant& i : run.invariants) {
                    for (const LowShardId s : {i.input, i.argument}) check_binding(s, tile);
                }
                for (const RepeatIterated& i : run.iterated) {
                    // A sequence must supply one shard per iteration of the loop.
                    if (ok() && i.inputs.size() != run.count) {
                        fail() << "tile " << tile << " binds " << i.inputs.size() << " sequence shards for "
                               << run.count << " iterations";
                    }
                    for (const LowShardId s : i.inputs) check_binding(s, tile);
                    check_binding(i.argument, tile);
                }
                // The body is walked once with the same counter, so its phases continue the
                // enclosing numbering however many times the loop runs.
                if (ok()) walk(*run.body, tile, met);
            }
        }
    }

    const LowProgram& program_;
    support::FirstOffence report_;
    std::size_t canonical_ = 0;
};

}  // namespace

std::expected<void, InvariantError> verify(const LowProgram& program) { return Checker(program).run(); }

// The index must be within the table. A copy must name an earlier shard as its source, which
// orders every copy after its source and rules out cycles of copies.
std::optional<ShardFlaw> shard_flaw(const LowProgram& program, std::size_t index) {
    const LowShard& shard = program.shards[index];
    if (shard.id.index() != index) return ShardFlaw{ShardFlaw::Kind::Id};
    if (shard.tile >= program.tile_count) return ShardFlaw{ShardFlaw::Kind::Tile};
    // This dereferences the shard's tensor type, so every shard must carry one.
    if (shard.extents.size() != shard.tensor_type->shape.rank()) return ShardFlaw{ShardFlaw::Kind::ExtentCount};
    for (std::size_t axis = 0; axis < shard.extents.size(); ++axis) {
        if (!well_formed(shard.extents[axis], axis)) return ShardFlaw{ShardFlaw::Kind::Extent, axis};
    }
    if (const auto* copy = shard.definition.get_if<ShardDefinition::ExchangeCopy>(); copy && copy->source.index() >= index) {
        return ShardFlaw{ShardFlaw::Kind::LaterSource};
    }
    return std::nullopt;
}

// Checks only rank, well-formedness and the bounds from start to physical end. The logical end is
// left to window_inside.
bool window_within(const LowShard& shard, const ShardView& view) {
    if (view.extents.size() != shard.extents.size()) return false;
    for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
        const ShardExtent& window = view.extents[axis];
        if (!well_formed(window, axis) || window.start < shard.extents[axis].start ||
            window.physical_end > shard.extents[axis].physical_end) {
            return false;
        }
    }
    return true;
}

// True only for an ExchangeCopy whose source is exactly this id.
bool copies(const LowShard& shard, LowShardId source) {
    const auto* copy = shard.definition.get_if<ShardDefinition::ExchangeCopy>();
    return copy != nullptr && copy->source == source;
}

}  // namespace codegen::low
