// The walk of one tile's work in step order, shared by every pass of placement so that they all
// meet the same steps at the same positions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/emit/tile_program.hpp"
#include "codegen/low/program.hpp"
#include "codegen/support/invariant_error.hpp"
#include "codegen/support/try.hpp"

namespace codegen::place::detail {

using low::LowShardId;

// A buffer of a tile: a shard (an id below the program's shard count) or a scratch buffer of a
// loop (an id from the shard count up, numbered per tile in walk order).
using BufferId = std::uint32_t;

using Walked = std::expected<void, InvariantError>;

// Walks a tile's work list and calls the visitor once per step placement makes, in order:
//
//   exchange(phase)                   an exchange entry
//   kernel(run)                       a kernel run
//   copy(from, to)                    a copy of one buffer into another of the same storage
//   copy_element(iterated, count)     the copy of a sequence's current element into its argument
//
// and around loop bodies loop_begin(count) and loop_end(), and scratch(buffer, like) before a
// scratch buffer's first copy. A loop with count n > 0 is: copies of the carried initial values
// and the invariant inputs into the body's arguments; loop_begin; an element copy per iterated
// sequence; the body; the yields copied into the carried arguments (each yield that is another
// carried argument first copied into a scratch buffer, so that all change at once); loop_end;
// copies of the carried arguments into the results. A loop of no passes is only copies of the
// initial values into the results. A copy of a buffer onto itself is left out. Loops deeper than
// the emission's limit are refused.
template <class Visitor>
class TileWalk {
public:
    TileWalk(Visitor& visitor, BufferId first_scratch) : visitor_(visitor), next_scratch_(first_scratch) {}

    Walked list(const low::TileWorkList& list, std::size_t depth = 0) {
        for (const low::TileWork& work : list.work) {
            if (const auto* exchange = work.get_if<low::TileWork::Exchange>()) {
                CODEGEN_CHECK(visitor_.exchange(exchange->phase));
            } else if (const auto* kernel = work.get_if<low::TileWork::Kernel>()) {
                CODEGEN_CHECK(visitor_.kernel(kernel->run));
            } else {
                CODEGEN_CHECK(repeat(work.get_if<low::TileWork::Repeat>()->run, depth));
            }
        }
        return {};
    }

    BufferId next_scratch() const { return next_scratch_; }

private:
    // A copy of a buffer onto itself is no step.
    Walked copy(BufferId from, BufferId to) {
        if (from == to) return {};
        return visitor_.copy(from, to);
    }

    Walked repeat(const low::RepeatRun& run, std::size_t depth) {
        if (depth >= max_repeat_depth) {
            return std::unexpected(InvariantError{"loops nest deeper than " + std::to_string(max_repeat_depth)});
        }
        if (run.count == 0) {
            for (const low::RepeatCarried& carried : run.carried) {
                CODEGEN_CHECK(copy(carried.initial.index(), carried.result.index()));
            }
            return {};
        }
        for (const low::RepeatCarried& carried : run.carried) {
            CODEGEN_CHECK(copy(carried.initial.index(), carried.argument.index()));
        }
        for (const low::RepeatInvariant& invariant : run.invariants) {
            CODEGEN_CHECK(copy(invariant.input.index(), invariant.argument.index()));
        }
        CODEGEN_CHECK(visitor_.loop_begin(run.count));
        for (const low::RepeatIterated& iterated : run.iterated) {
            CODEGEN_CHECK(visitor_.copy_element(iterated, run.count));
        }
        CODEGEN_CHECK(list(*run.body, depth + 1));
        // A yield that is another carried argument would be overwritten before it is copied.
        std::vector<BufferId> sources;
        sources.reserve(run.carried.size());
        for (std::size_t i = 0; i < run.carried.size(); ++i) {
            const LowShardId yielded = run.carried[i].yielded;
            bool clobbered = false;
            for (std::size_t j = 0; j < run.carried.size() && !clobbered; ++j) {
                clobbered = j != i && run.carried[j].argument == yielded;
            }
            if (!clobbered || yielded == run.carried[i].argument) {
                sources.push_back(yielded.index());
                continue;
            }
            const BufferId scratch = next_scratch_++;
            CODEGEN_CHECK(visitor_.scratch(scratch, yielded));
            CODEGEN_CHECK(copy(yielded.index(), scratch));
            sources.push_back(scratch);
        }
        for (std::size_t i = 0; i < run.carried.size(); ++i) {
            CODEGEN_CHECK(copy(sources[i], run.carried[i].argument.index()));
        }
        CODEGEN_CHECK(visitor_.loop_end());
        for (const low::RepeatCarried& carried : run.carried) {
            CODEGEN_CHECK(copy(carried.argument.index(), carried.result.index()));
        }
        return {};
    }

    Visitor& visitor_;
    BufferId next_scratch_;
};

}  // namespace codegen::place::detail
