// Passes 1 and 2 of placement: every buffer's lifetime on its tile, then every tile's memory plan.
#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <tuple>

#include "codegen/low/verify.hpp"
#include "codegen/place/kernel_symbols.hpp"
#include "codegen/support/saturating.hpp"
#include "placement_state.hpp"

namespace codegen::place::detail {

namespace {

using support::saturating_add;
using support::saturating_mul;

// Clamps to the 32-bit range instead of wrapping. For example, 5,000,000,000 becomes
// 4,294,967,295. Exchange tallies and addresses are narrowed this way.
std::uint32_t saturate32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// The first walk of one tile: positions, touches, loops and table words.
class LifetimeWalk {
public:
    // Visitor for TileWalk. Each callback that takes a step gets the next position from the tile's
    // step counter. Lifetimes go into the program-wide first/last arrays for shards and into the
    // tile's scratch records for scratch copies. Table words and loop bodies accumulate in the
    // tile's TileFacts.
    LifetimeWalk(ProgramFacts& facts, std::uint16_t tile) : facts_(facts), tile_(tile), tile_facts_(facts.tiles[tile]) {}

    // Stores the phase's position in the row-major table indexed by phase * tile_count + tile.
    // record_exchanges later reads this table to place the phase's transfers on each sending and
    // receiving tile.
    Walked exchange(low::ExchangePhaseId phase) {
        const std::uint32_t position = step();
        facts_.phase_positions[std::size_t{phase.index()} * facts_.tile_count + tile_] = position;
        ++tile_facts_.rows;
        return {};
    }

    // Every view of every input and the output shard are touched at the same single position, so
    // they all overlap there. A dense run adds no table words because its block_words is 0.
    Walked kernel(const low::KernelRun& run) {
        const std::uint32_t position = step();
        for (const low::KernelOperand& operand : run.inputs) {
            for (const low::ShardView& view : operand.views) touch(view.shard.index(), position);
        }
        touch(run.output.shard.index(), position);
        tile_facts_.table_words += run_form(*facts_.program, run).block_words;
        return {};
    }

    // The binding is rejected before any step is taken, so a failed walk leaves the counter
    // unmoved. Unlike copy_element, this binding adds no table words.
    Walked copy(BufferId from, BufferId to) {
        if (!same_storage(facts_.shard(facts_.storage_of(tile_, from).index()),
                          facts_.shard(facts_.storage_of(tile_, to).index()))) {
            return std::unexpected(InvariantError{"tile " + std::to_string(tile_) + ": a loop binds " + name(from) +
                                                  " to " + name(to) + ", whose storage differs"});
        }
        const std::uint32_t position = step();
        touch(from, position);
        touch(to, position);
        return {};
    }

    // Scratch ids follow the shard ids, so id - shard_count indexes the scratch list. The list
    // grows to fit the highest id seen. For example, with 10 shards, id 12 needs at least 3
    // entries. Only the storage link is set here; touch sets the lifetime later.
    Walked scratch(BufferId id, LowShardId like) {
        tile_facts_.scratches.resize(std::max<std::size_t>(tile_facts_.scratches.size(), id - facts_.shard_count + 1));
        tile_facts_.scratches[id - facts_.shard_count].like = like;
        return {};
    }

    // Only the first count inputs are checked and touched. Extra inputs beyond count are allowed,
    // but fewer is an error.
    Walked copy_element(const low::RepeatIterated& iterated, std::uint32_t count) {
        if (iterated.inputs.size() < count) {
            return std::unexpected(InvariantError{"tile " + std::to_string(tile_) + ": a loop of " +
                                                  std::to_string(count) + " passes iterates over " +
                                                  std::to_string(iterated.inputs.size()) + " shards"});
        }
        const low::LowShard& argument = facts_.shard(iterated.argument.index());
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!same_storage(facts_.shard(iterated.inputs[i].index()), argument)) {
                return std::unexpected(InvariantError{"tile " + std::to_string(tile_) + ": a loop binds " +
                                                      name(iterated.inputs[i].index()) + " to " +
                                                      name(iterated.argument.index()) + ", whose storage differs"});
            }
        }
        // One position covers every pass, so all bound inputs and the argument are live together.
        // The table takes 2 words plus one per pass; 3 passes cost 5 words.
        const std::uint32_t position = step();
        for (std::uint32_t i = 0; i < count; ++i) touch(iterated.inputs[i].index(), position);
        touch(iterated.argument.index(), position);
        tile_facts_.table_words += 2 + std::uint64_t{count};
        return {};
    }

    // The body begins at the next step to be taken. Depth records the deepest nesting reached on
    // the tile; the pass count is not used here.
    Walked loop_begin(std::uint32_t) {
        open_loops_.push_back(tile_facts_.steps + 1);
        tile_facts_.depth = std::max<std::uint32_t>(tile_facts_.depth, static_cast<std::uint32_t>(open_loops_.size()));
        return {};
    }

    Walked loop_end() {
        const std::uint32_t first = open_loops_.back();
        open_loops_.pop_back();
        // A body that took no step has steps below its start and records no loop. For example, a
        // loop opened at steps 5 has a start of 6, so with no step in between nothing is added.
        if (tile_facts_.steps >= first) tile_facts_.loops.emplace_back(first, tile_facts_.steps);
        return {};
    }

private:
    // Pre-increments the counter, so each call returns a new position, one above the last.
    std::uint32_t step() { return ++tile_facts_.steps; }

    // Used only in error text. A scratch copy is described by the shard whose storage it uses.
    std::string name(BufferId id) const {
        if (id < facts_.shard_count) return "shard " + std::to_string(id);
        return "a scratch copy of shard " + std::to_string(facts_.storage_of(tile_, id).index());
    }

    // Widens the buffer's [first, last] range to include the position. A shard belongs to a single
    // tile, so its lifetime is kept in the program-wide arrays indexed by shard id.
    void touch(BufferId id, std::uint32_t position) {
        if (id >= facts_.shard_count) {
            Scratch& scratch = tile_facts_.scratches[id - facts_.shard_count];
            scratch.first = std::min(scratch.first, position);
            scratch.last = std::max(scratch.last, position);
            return;
        }
        facts_.first[id] = std::min(facts_.first[id], position);
        facts_.last[id] = std::max(facts_.last[id], position);
    }

    ProgramFacts& facts_;
    std::uint16_t tile_;
    TileFacts& tile_facts_;
    std::vector<std::uint32_t> open_loops_;
};

// The shard-only form of touch, used by the passes that run after the walks.
void touch_shard(ProgramFacts& facts, std::uint32_t shard, std::uint32_t position) {
    facts.first[shard] = std::min(facts.first[shard], position);
    facts.last[shard] = std::max(facts.last[shard], position);
}

// Every phase's transfers at the phase's position on the sending and the receiving tiles.
void record_exchanges(ProgramFacts& facts) {
    const low::LowProgram& program = *facts.program;
    const std::size_t tiles = facts.tile_count;
    for (const low::ExchangePhase& phase : program.exchange_phases) {
        const std::size_t row = std::size_t{phase.id.index()} * tiles;
        // A phase inside a loop of no passes is never met: it moves nothing and has no row.
        if (facts.phase_positions[row] == untouched) continue;
        for (const low::LogicalExchange& transfer : phase.transfers) {
            // The window's bytes are computed once per transfer and charged both to the sender and
            // to each destination.
            const low::LowShard& source = facts.shard(transfer.source.shard.index());
            const std::uint64_t bytes = window_bytes(transfer.source.extents, element_bytes(source));
            touch_shard(facts, transfer.source.shard.index(), facts.phase_positions[row + source.tile]);
            ExchangeShare& sender = facts.shares[row + source.tile];
            ++sender.sends;
            // Send entries cost 4 words, plus 2 per extent, plus 2 per destination. For example, a
            // rank-2 window sent to 3 destinations costs 4 + 4 + 6 = 14 words.
            sender.send_words = saturate32(saturating_add(
                sender.send_words, 4 + 2 * std::uint64_t{transfer.source.extents.size()} + 2 * transfer.destinations.size()));
            // The window is counted once per destination. For example, 1024 bytes sent to 3 tiles
            // adds 3072.
            sender.bytes_sent =
                saturate32(saturating_add(sender.bytes_sent, saturating_mul(bytes, transfer.destinations.size())));
            // Each destination is touched at this phase's position on its own tile, which may
            // differ from the sender's position.
            for (const LowShardId destination : transfer.destinations) {
                const std::uint16_t tile = facts.shard(destination.index()).tile;
                touch_shard(facts, destination.index(), facts.phase_positions[row + tile]);
                ExchangeShare& receiver = facts.shares[row + tile];
                ++receiver.receives;
                receiver.bytes_received = saturate32(saturating_add(receiver.bytes_received, bytes));
            }
        }
    }
    // This runs after every phase has been tallied, because a tile's share sums all the transfers
    // it takes part in before its words are charged to its tables.
    for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase) {
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            const ExchangeShare& share = facts.shares[phase * tiles + tile];
            facts.tiles[tile].table_words += share.send_words + std::uint64_t{receive_entry_words} * share.receives;
        }
    }
}

// Every output's runs per tile: each element from the first tile whose shard holds it. Identical
// boxes (replicas) are left to their first holder without comparing elements.
void record_output_runs(ProgramFacts& facts) {
    // Shards are taken in the output's own order, and each one subtracts the boxes of the shards
    // before it. A skipped replica leaves its tile's run list empty, and record_host_phases then
    // treats that tile as reading nothing.
    const low::LowProgram& program = *facts.program;
    facts.output_runs.resize(program.outputs.size());
    for (std::size_t o = 0; o < program.outputs.size(); ++o) {
        const low::LowValue& output = program.outputs[o];
        facts.output_runs[o].resize(facts.tile_count);
        std::vector<const low::ShardExtents*> earlier;
        for (const LowShardId id : output.shards) {
            const low::LowShard& shard = facts.shard(id.index());
            const bool repeated = std::any_of(earlier.begin(), earlier.end(),
                                              [&](const low::ShardExtents* box) { return same_box(*box, shard.extents); });
            if (repeated) continue;
            facts.output_runs[o][shard.tile] = host_runs(shard, earlier);
            earlier.push_back(&shard.extents);
        }
    }
}

// The tile's host phases: inputs with bytes are written at position 0 (the rest of the shard
// zeroed), outputs read after the last step where they hold elements no earlier tile holds; their
// run tables count among the tile's tables.
void record_host_phases(ProgramFacts& facts) {
    const low::LowProgram& program = *facts.program;
    // Input shards without bytes are never touched here, so unless a kernel or exchange uses them
    // they get no lifetime and no address.
    for (const low::LowInput& input : program.inputs) {
        for (const LowShardId id : input.shards) {
            const low::LowShard& shard = facts.shard(id.index());
            if (shard_bytes(shard) == 0) continue;
            touch_shard(facts, id.index(), 0);
            facts.tiles[shard.tile].table_words += host_table_words(host_runs(shard, {}).size());
        }
    }
    // Outputs are read at steps + 1, one past the tile's last step. That keeps every output shard
    // live to the end of the tile, but only for tiles that hold runs of the output.
    for (std::size_t o = 0; o < program.outputs.size(); ++o) {
        for (const LowShardId id : program.outputs[o].shards) {
            const std::uint16_t tile = facts.shard(id.index()).tile;
            const auto& runs = facts.output_runs[o][tile];
            if (runs.empty()) continue;
            touch_shard(facts, id.index(), facts.tiles[tile].steps + 1);
            facts.tiles[tile].table_words += host_table_words(runs.size());
        }
    }
}

// Every touched shard into its tile's list, ordered by first position (a counting sort over
// tile and position, so that the order is the shard order within a position).
void collect_buffers(ProgramFacts& facts) {
    // Each tile gets steps + 2 slots, for positions 0 to steps + 1. For example, a tile with 3
    // steps takes 5 slots, so the next tile's base is 5.
    std::vector<std::size_t> base(std::size_t{facts.tile_count} + 1, 0);
    for (std::uint16_t tile = 0; tile < facts.tile_count; ++tile) {
        base[tile + 1] = base[tile] + facts.tiles[tile].steps + 2;
    }
    std::vector<std::uint32_t> counts(base.back() + 1, 0);
    for (std::uint32_t id = 0; id < facts.shard_count; ++id) {
        // Counting at index + 1 makes the prefix sum exclusive: afterwards counts[base + p] is the
        // number of touched shards placed before position p of that tile.
        if (facts.first[id] != untouched) ++counts[base[facts.shard(id).tile] + facts.first[id] + 1];
    }
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    facts.order.resize(counts.back());
    for (std::uint32_t id = 0; id < facts.shard_count; ++id) {
        // Shards are visited in id order and each slot's cursor is advanced after use. This keeps
        // id order within a position and leaves each cursor at the end of its position.
        if (facts.first[id] != untouched) facts.order[counts[base[facts.shard(id).tile] + facts.first[id]]++] = id;
    }
    // counts[base[t] + p] now ends position p of tile t; the tile's range ends where its last ends.
    std::size_t begin = 0;
    for (std::uint16_t tile = 0; tile < facts.tile_count; ++tile) {
        const std::size_t end = counts[base[tile + 1] - 1];
        // The spans point into facts.order, so that vector must not be resized while the tiles'
        // shard lists are in use.
        facts.tiles[tile].shards = std::span<BufferId>(facts.order).subspan(begin, end - begin);
        begin = end;
    }
}

// Loops widen the lifetimes that cross their bodies' bounds: a buffer defined before a loop and
// used in it lives to the body's end, one defined in the body and used after it from the body's
// start. Innermost loops first, so that a widened lifetime meets the enclosing loops in turn.
// Returns whether some first position moved.
bool widen_for_loops(ProgramFacts& facts, std::uint16_t tile) {
    // A nested body is shorter than the body that encloses it, so sorting by length puts inner
    // loops before outer ones.
    TileFacts& tile_facts = facts.tiles[tile];
    std::sort(tile_facts.loops.begin(), tile_facts.loops.end(),
              [](const auto& a, const auto& b) { return a.second - a.first < b.second - b.first; });
    bool moved = false;
    const auto widen = [&](std::uint32_t& first, std::uint32_t& last) {
        for (const auto& [start, end] : tile_facts.loops) {
            // For example, with a body of [5, 9], a buffer living [2, 7] is widened to [2, 9], and
            // one living [7, 12] becomes [5, 12]. A buffer starting exactly at the body's start is
            // left alone.
            if (first < start && last >= start && last < end) last = end;
            if (first > start && first <= end && last > end) {
                first = start;
                moved = true;
            }
        }
    };
    // Only a change to a first position is reported, since first positions are the order the shard
    // list was sorted by.
    for (const BufferId id : tile_facts.shards) widen(facts.first[id], facts.last[id]);
    for (Scratch& scratch : tile_facts.scratches) widen(scratch.first, scratch.last);
    return moved;
}

// The tile's memory plan: buffers of equal lifetime side by side, the groups placed greedily,
// and the figures.
void plan_tile(ProgramFacts& facts, std::uint16_t tile) {
    TileFacts& tile_facts = facts.tiles[tile];
    // When a first position moves, the counting-sort order of the shard list may no longer hold.
    const bool moved = !tile_facts.loops.empty() && widen_for_loops(facts, tile);
    const auto by_lifetime = [&](BufferId a, BufferId b) {
        const auto fa = facts.first_of(tile, a), fb = facts.first_of(tile, b);
        if (fa != fb) return fa < fb;
        const auto la = facts.last_of(tile, a), lb = facts.last_of(tile, b);
        return la != lb ? la < lb : a < b;
    };
    // The tile's buffers by lifetime: its shards in place, with its scratch buffers in a list of
    // their own when it has any.
    std::vector<BufferId> with_scratches;
    // Without scratches, buffers aliases the tile's own shard list, so the sorts below reorder
    // that list in place.
    std::span<BufferId> buffers = tile_facts.shards;
    if (!tile_facts.scratches.empty()) {
        with_scratches.assign(buffers.begin(), buffers.end());
        for (std::size_t i = 0; i < tile_facts.scratches.size(); ++i) {
            with_scratches.push_back(facts.shard_count + static_cast<BufferId>(i));
        }
        buffers = with_scratches;
    }
    // Appended scratch ids are not in lifetime order, and moved first positions break the existing
    // order, so both cases need a full sort.
    if (moved || !tile_facts.scratches.empty()) {
        std::sort(buffers.begin(), buffers.end(), by_lifetime);
        // When scratches made buffers a separate copy, the tile's own shard list is sorted as
        // well, to keep it ordered after the widening.
        if (moved) std::sort(tile_facts.shards.begin(), tile_facts.shards.end(), by_lifetime);
    } else {
        // Ordered by first position already; order each position's run by last position, which
        // is mostly one value.
        for (std::size_t begin = 0; begin < buffers.size();) {
            std::size_t end = begin + 1;
            bool uniform = true;
            // This path holds only shards, so the program-wide arrays are read directly. Within a
            // run of equal first positions, ids are already ascending from the counting sort, so a
            // run with one last position is already in by_lifetime order.
            while (end < buffers.size() && facts.first[buffers[end]] == facts.first[buffers[begin]]) {
                uniform = uniform && facts.last[buffers[end]] == facts.last[buffers[begin]];
                ++end;
            }
            if (!uniform) {
                std::sort(buffers.begin() + static_cast<std::ptrdiff_t>(begin),
                          buffers.begin() + static_cast<std::ptrdiff_t>(end), by_lifetime);
            }
            begin = end;
        }
    }
    std::vector<std::uint64_t> sizes(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) sizes[i] = facts.planned_bytes(tile, buffers[i]);

    // Groups of equal lifetime.
    std::vector<Item> groups;
    std::vector<std::size_t> group_begin;
    // Sorting by lifetime makes buffers of equal (first, last) adjacent, so each run becomes one
    // item sized at their sum. For example, three buffers living [2, 5] of 64, 32 and 64 bytes
    // form one 160-byte item. group_begin marks where each run starts, ending with a sentinel.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const BufferId id = buffers[i];
        const std::uint32_t first = facts.first_of(tile, id);
        const std::uint32_t last = facts.last_of(tile, id);
        if (groups.empty() || groups.back().first != first || groups.back().last != last) {
            groups.push_back(Item{first, last, 0});
            group_begin.push_back(i);
        }
        groups.back().size = saturating_add(groups.back().size, sizes[i]);
    }
    group_begin.push_back(buffers.size());
    const std::uint32_t positions = tile_facts.steps + 2;

    // The live bytes at every position, and where they peak first.
    std::vector<std::uint64_t> delta(std::size_t{positions} + 1, 0);
    for (const Item& group : groups) {
        delta[group.first] += group.size;
        delta[group.last + 1] -= group.size;
    }
    std::uint64_t live = 0;
    std::uint64_t live_peak = 0;
    std::uint32_t peak_position = 0;
    if (tile_facts.keep_live_bytes) tile_facts.live_bytes.resize(positions);
    for (std::uint32_t position = 0; position < positions; ++position) {
        live += delta[position];
        if (tile_facts.keep_live_bytes) tile_facts.live_bytes[position] = live;
        if (live > live_peak) {
            live_peak = live;
            peak_position = position;
        }
    }
    tile_facts.peak_position = peak_position;
    std::vector<std::uint64_t> offsets;
    // Groups are placed as single blocks. allocate stops trying further orders as soon as its peak
    // is no higher than live_peak.
    const std::uint64_t peak = allocate(groups, positions, live_peak, offsets);

    TileMemory& memory = tile_facts.memory;
    memory.tile = tile;
    memory.tables = saturating_mul(tile_facts.table_words, 4);
    memory.peak = peak;
    memory.live_peak = live_peak;
    memory.fragmentation = peak - live_peak;
    const std::uint64_t data_start = facts.machine.data().start;
    // Covers the bytes from the start of the data region to the top of the placed buffers, which
    // is the table area rounded up to alignment plus the peak. For example, with a start of 4096,
    // 100 table words, alignment 8 and a peak of 1000, the shard base is 4496 and 1400 bytes are
    // needed.
    memory.needed = saturating_add(facts.shard_base(tile) - data_start, peak);
    memory.available = facts.machine.data().size;

    // Addresses: each group's members side by side from the group's offset.
    const std::uint64_t base = facts.shard_base(tile);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::uint64_t at = saturating_add(base, offsets[g]);
        // A group's members follow one another in lifetime order, each advancing by its planned
        // (aligned) size. Their sum is the group's size, so the members fill exactly the space
        // allocate gave the group.
        for (std::size_t i = group_begin[g]; i < group_begin[g + 1]; ++i) {
            const BufferId id = buffers[i];
            const std::uint32_t address = saturate32(at);
            if (id < facts.shard_count) {
                facts.addresses[id] = address;
            } else {
                tile_facts.scratches[id - facts.shard_count].address = address;
            }
            at = saturating_add(at, sizes[i]);
        }
    }

    // The largest buffers live where the live bytes peak.
    std::vector<std::pair<std::uint64_t, BufferId>> live_there;
    for (const BufferId id : buffers) {
        // Sizes here are the unaligned shard bytes of the storage, not planned bytes. The top five
        // are chosen by size, largest first, with ties broken by lower id.
        if (facts.first_of(tile, id) <= peak_position && facts.last_of(tile, id) >= peak_position) {
            live_there.emplace_back(shard_bytes(facts.shard(facts.storage_of(tile, id).index())), id);
        }
    }
    const std::size_t shown = std::min<std::size_t>(live_there.size(), 5);
    std::partial_sort(live_there.begin(), live_there.begin() + static_cast<std::ptrdiff_t>(shown), live_there.end(),
                      [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    memory.largest.clear();
    for (std::size_t i = 0; i < shown; ++i) {
        const LowShardId shard = facts.storage_of(tile, live_there[i].second);
        // Name and operation are left empty here; name_buffers fills them once the plan is done.
        memory.largest.push_back(LiveBuffer{shard, value_of(*facts.program, shard), {}, std::nullopt, live_there[i].first});
    }
}

// The graph operation each listed buffer is made or first read for: the run that writes a
// canonical shard, or the first run that reads a copy.
struct OperationSearch {
    const low::LowProgram& program;
    std::vector<LiveBuffer>& buffers;

    // Work is scanned in list order and repeat bodies are entered recursively, so "first" means
    // first in that nested order.
    void list(const low::TileWorkList& list) {
        for (const low::TileWork& work : list.work) {
            if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
                run(kernel->run);
            } else if (const auto* repeat = work.get_if<low::TileWork::Repeat>()) {
                this->list(*repeat->run.body);
            }
        }
    }

    void run(const low::KernelRun& run) {
        for (LiveBuffer& buffer : buffers) {
            // A buffer that already has an operation keeps it, so the earliest matching run wins.
            if (buffer.operation) continue;
            const bool copy = program.shards[buffer.shard.index()].definition.is<low::ShardDefinition::ExchangeCopy>();
            // A canonical shard matches the run that writes it, while a copy matches the run that
            // reads it through any view.
            bool found = !copy && run.output.shard == buffer.shard;
            for (const low::KernelOperand& operand : run.inputs) {
                for (const low::ShardView& view : operand.views) found = found || (copy && view.shard == buffer.shard);
            }
            if (found) buffer.operation = run.source;
        }
    }
};

// When several inputs share the value, the name of the last matching input is kept. Buffers that
// match no input keep an empty name.
void name_buffers(const ProgramFacts& facts, std::uint16_t tile, std::vector<LiveBuffer>& buffers) {
    if (buffers.empty()) return;
    for (LiveBuffer& buffer : buffers) {
        for (const low::LowInput& input : facts.program->inputs) {
            if (input.value == buffer.value) buffer.name = input.name;
        }
    }
    OperationSearch search{*facts.program, buffers};
    search.list(facts.program->tiles[tile]);
}

}  // namespace

// Every buffer takes at least one alignment unit, so a zero-byte buffer still gets space. For
// example, with alignment 16, 0 bytes plan as 16 and 20 bytes plan as 32.
std::uint64_t ProgramFacts::planned_bytes(std::uint16_t tile, BufferId id) const {
    // Beyond 2^32 bytes a shard fits no tile; capping keeps every sum of a tile's sizes exact.
    const std::uint64_t bytes = std::min(shard_bytes(shard(storage_of(tile, id).index())), std::uint64_t{1} << 32);
    return std::max<std::uint64_t>(align_up(bytes, machine.alignment), machine.alignment);
}

// The tile's tables sit at the start of the data region, and its buffers begin at the next aligned
// address after them.
std::uint64_t ProgramFacts::shard_base(std::uint16_t tile) const {
    return align_up(saturating_add(machine.data().start, saturating_mul(tiles[tile].table_words, 4)),
                    machine.alignment);
}

// Follows ExchangeCopy sources back until it reaches a shard defined by a value.
MidValueId value_of(const low::LowProgram& program, LowShardId shard) {
    // Copies name earlier shards (low::verify), so the chain ends.
    for (;;) {
        const low::ShardDefinition& definition = program.shards[shard.index()].definition;
        if (const auto* value = definition.get_if<low::ShardDefinition::Value>()) return value->value;
        shard = definition.get_if<low::ShardDefinition::ExchangeCopy>()->source;
    }
}

// Each run maps a byte offset within the shard to an element offset in the row-major tensor, for a
// span of consecutive elements. Only elements inside the shape and outside every earlier box are
// listed. A rank-0 shard is a single element, listed only when no earlier box exists.
std::vector<HostRun> host_runs(const low::LowShard& shard, std::span<const low::ShardExtents* const> earlier) {
    std::vector<HostRun> runs;
    const graph::TensorShape& shape = shard.tensor_type->shape;
    const std::size_t rank = shard.extents.size();
    const std::uint64_t element = element_bytes(shard);
    if (rank == 0) {
        if (earlier.empty()) runs.push_back(HostRun{0, 0, 1});
        return runs;
    }
    // The logical part of the box, [start, logical_end) clipped to the shape.
    std::vector<std::uint32_t> lo(rank), hi(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        lo[axis] = shard.extents[axis].start;
        hi[axis] = std::min(shard.extents[axis].logical_end, shape.dimensions[axis]);
        // A box that is empty on any axis after clipping has no elements and yields no runs.
        if (lo[axis] >= hi[axis]) return runs;
    }
    // The strides are in bytes: offsets built from them are compared with run lengths times the
    // element size.
    const auto box_strides = strides(shard);
    std::vector<std::uint32_t> at(lo);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (;;) {
        // The row at `at` (outer coordinates), minus what earlier boxes hold of it.
        pieces.assign(1, {lo[rank - 1], hi[rank - 1]});
        // Only earlier boxes of the same rank whose outer ranges contain this row cut it. Each one
        // removes its innermost [start, logical_end) from every piece. For example, a row of [0,
        // 10) cut by [3, 6) leaves [0, 3) and [6, 10).
        for (const low::ShardExtents* box : earlier) {
            bool holds_row = box->size() == rank;
            for (std::size_t axis = 0; holds_row && axis + 1 < rank; ++axis) {
                holds_row = (*box)[axis].start <= at[axis] && at[axis] < (*box)[axis].logical_end;
            }
            if (!holds_row) continue;
            const std::uint32_t cut_lo = (*box)[rank - 1].start;
            const std::uint32_t cut_hi = (*box)[rank - 1].logical_end;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
            for (const auto& [a, b] : pieces) {
                if (cut_hi <= a || cut_lo >= b) {
                    kept.emplace_back(a, b);
                    continue;
                }
                if (a < cut_lo) kept.emplace_back(a, cut_lo);
                if (cut_hi < b) kept.emplace_back(cut_hi, b);
            }
            pieces = std::move(kept);
        }
        for (const auto& [a, b] : pieces) {
            std::uint64_t shard_offset = 0;
            std::uint64_t tensor_offset = 0;
            for (std::size_t axis = 0; axis < rank; ++axis) {
                const std::uint32_t position = axis + 1 == rank ? a : at[axis];
                shard_offset += (position - shard.extents[axis].start) * box_strides[axis];
                tensor_offset = tensor_offset * shape.dimensions[axis] + position;
            }
            const std::uint64_t elements = b - a;
            // Runs are merged when the next piece continues the last run in both shard bytes and
            // tensor elements. For example, whole rows of a box spanning the full inner dimension
            // become one run.
            if (!runs.empty() && runs.back().shard_offset + runs.back().elements * element == shard_offset &&
                runs.back().tensor_offset + runs.back().elements == tensor_offset) {
                runs.back().elements += elements;
            } else {
                runs.push_back(HostRun{shard_offset, tensor_offset, elements});
            }
        }
        // The next row: the outer coordinates counted up, the innermost outer axis fastest.
        std::size_t axis = rank - 1;
        for (;;) {
            if (axis == 0) return runs;
            --axis;
            if (++at[axis] < hi[axis]) break;
            at[axis] = lo[axis];
        }
    }
}

RunForm run_form(const low::LowProgram& program, const low::KernelRun& run) {
    const low::LowShard& output = program.shards[run.output.shard.index()];
    // A dense run needs these conditions: an element-wise kernel, a run that writes the output's
    // whole box, an element count that fits 32 bits, and operands within the kernel limit.
    bool dense = element_wise(*run.kernel) && same_box(run.output.extents, output.extents) &&
                 box_elements(output.extents) <= UINT32_MAX && run.inputs.size() + 1 <= max_kernel_operands;
    for (const low::KernelOperand& operand : run.inputs) {
        if (!dense) break;
        // Each input must be one view of a whole shard with the output's box and shape; one
        // failing input makes the run a block run.
        dense = operand.views.size() == 1;
        if (!dense) break;
        const low::LowShard& shard = program.shards[operand.views.front().shard.index()];
        dense = same_box(operand.views.front().extents, shard.extents) && same_box(shard.extents, output.extents) &&
                shard.tensor_type->shape == output.tensor_type->shape;
    }
    if (dense) return RunForm{ArgumentForm::Dense, 0};
    // The input count, then an operand record for the output and for each input.
    const auto record = [](std::size_t rank, std::size_t views) {
        // For example, an output of rank 2 takes 1 + (2 + 2 + 9) = 14 words, and an input with two
        // rank-2 views adds 2 + 2 + 18 = 22.
        return 2 + std::uint64_t{rank} + std::uint64_t{views} * (1 + 4 * std::uint64_t{rank});
    };
    std::uint64_t words = 1 + record(run.output.extents.size(), 1);
    for (const low::KernelOperand& operand : run.inputs) {
        // An operand with no views counts as rank 0.
        const std::size_t rank = operand.views.empty() ? 0 : operand.views.front().extents.size();
        words = saturating_add(words, record(rank, operand.views.size()));
    }
    return RunForm{ArgumentForm::Block, words};
}

std::expected<ProgramFacts, PlacementError> plan(const low::LowProgram& program, const MachineDescription& machine,
                                                 std::span<const std::uint16_t> keep_live_bytes) {
    // The machine and the program are checked before any facts are built. The walks and passes
    // below rely on a verified program.
    if (auto checked = machine.check(); !checked) {
        return std::unexpected(PlacementError(PlacementError::InvalidMachine{checked.error()}));
    }
    if (auto verified = low::verify(program); !verified) {
        return std::unexpected(PlacementError(PlacementError::InvalidProgram{verified.error()}));
    }
    ProgramFacts facts;
    facts.program = &program;
    facts.machine = machine;
    facts.shard_count = static_cast<std::uint32_t>(program.shards.size());
    facts.tile_count = program.tile_count;
    // untouched marks a shard no walk or pass reached; collect_buffers leaves such shards out of
    // every tile.
    facts.first.assign(program.shards.size(), untouched);
    facts.last.assign(program.shards.size(), 0);
    facts.addresses.assign(program.shards.size(), 0);
    facts.phase_positions.assign(program.exchange_phases.size() * program.tile_count, untouched);
    facts.shares.assign(program.exchange_phases.size() * program.tile_count, ExchangeShare{});
    facts.tiles.resize(program.tile_count);
    // Tile numbers out of range are ignored here; tile_layouts reports them itself.
    for (const std::uint16_t tile : keep_live_bytes) {
        if (tile < program.tile_count) facts.tiles[tile].keep_live_bytes = true;
    }

    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        LifetimeWalk visitor(facts, tile);
        TileWalk<LifetimeWalk> walk(visitor, facts.shard_count);
        if (auto walked = walk.list(program.tiles[tile]); !walked) {
            return std::unexpected(PlacementError(PlacementError::InvalidProgram{walked.error()}));
        }
    }
    // These passes run in a fixed order. Exchanges need the phase positions from the walks. Host
    // phases read the output runs and each tile's final step count. collect_buffers needs every
    // first position except the loop widening, which plan_tile sorts for afterwards.
    record_exchanges(facts);
    record_output_runs(facts);
    record_host_phases(facts);
    collect_buffers(facts);
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        plan_tile(facts, tile);
        name_buffers(facts, tile, facts.tiles[tile].memory.largest);
    }
    // The facts hold a pointer to the program, so the program must outlive them.
    return facts;
}

}  // namespace codegen::place::detail

namespace codegen::place {

std::expected<MemoryPlan, PlacementError> plan_memory(const low::LowProgram& program,
                                                      const MachineDescription& machine) {
    // Plans without keeping live bytes for any tile, then moves each tile's memory summary out of
    // the facts.
    auto facts = detail::plan(program, machine);
    if (!facts) return std::unexpected(std::move(facts.error()));
    MemoryPlan result{machine, {}};
    result.tiles.reserve(facts->tiles.size());
    for (detail::TileFacts& tile : facts->tiles) result.tiles.push_back(std::move(tile.memory));
    return result;
}

std::expected<std::vector<TileLayout>, PlacementError> tile_layouts(const low::LowProgram& program,
                                                                    const MachineDescription& machine,
                                                                    std::span<const std::uint16_t> tiles) {
    // The requested tiles also keep their per-position live bytes. A tile out of range is ignored
    // by plan and rejected just below.
    auto planned = detail::plan(program, machine, tiles);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const detail::ProgramFacts& facts = *planned;
    for (const std::uint16_t tile : tiles) {
        if (tile >= program.tile_count) {
            return std::unexpected(PlacementError(PlacementError::InvalidProgram{
                InvariantError{"tile " + std::to_string(tile) + " is not one of the program's " +
                               std::to_string(program.tile_count) + " tiles"}}));
        }
    }
    std::vector<TileLayout> layouts;
    layouts.reserve(tiles.size());
    for (const std::uint16_t tile : tiles) {
        const detail::TileFacts& tile_facts = facts.tiles[tile];
        std::vector<detail::BufferId> ids(tile_facts.shards.begin(), tile_facts.shards.end());
        for (std::size_t i = 0; i < tile_facts.scratches.size(); ++i) {
            ids.push_back(facts.shard_count + static_cast<detail::BufferId>(i));
        }
        // Buffers are listed by lifetime, then by storage shard, then by id, so the listing is the
        // same on every run.
        std::ranges::sort(ids, [&](detail::BufferId a, detail::BufferId b) {
            const auto key = [&](detail::BufferId id) {
                return std::tuple(facts.first_of(tile, id), facts.last_of(tile, id),
                                  facts.storage_of(tile, id).index(), id);
            };
            return key(a) < key(b);
        });
        std::vector<LiveBuffer> named;
        named.reserve(ids.size());
        for (const detail::BufferId id : ids) {
            const LowShardId shard = facts.storage_of(tile, id);
            named.push_back(LiveBuffer{shard, detail::value_of(program, shard), {}, std::nullopt,
                                       detail::shard_bytes(facts.shard(shard.index()))});
        }
        // Every buffer of the tile is named here, not just the five largest.
        detail::name_buffers(facts, tile, named);

        TileLayout& layout = layouts.emplace_back();
        layout.memory = tile_facts.memory;
        layout.steps = tile_facts.steps;
        layout.peak_position = tile_facts.peak_position;
        layout.shard_base = detail::saturate32(facts.shard_base(tile));
        layout.buffers.reserve(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Ids at or above the shard count are scratch copies. Their address and planned size
            // come from the scratch record through the facts.
            layout.buffers.push_back(PlacedBuffer{std::move(named[i]), ids[i] >= facts.shard_count,
                                                  facts.first_of(tile, ids[i]), facts.last_of(tile, ids[i]),
                                                  facts.address_of(tile, ids[i]), facts.planned_bytes(tile, ids[i])});
        }
        layout.live_bytes = tile_facts.live_bytes;
    }
    return layouts;
}

}  // namespace codegen::place
