// One check of every invariant a lowered program promises, run on every program the tests lower.
#pragma once

#include <gtest/gtest.h>

#include "codegen/low.hpp"

namespace codegen::low::fixtures {

// Checks, naming the first offence:
// - one work list per tile, list i for tile i; every repeat body belongs to its list's tile;
// - shard ids are positions; canonical shards come first, the value at position v on tile t
//   being shard v x tile_count + t; the inputs and outputs list canonical shards in tile order;
// - every view of every run (inputs and output) and every repeat binding names a shard on the
//   run's tile, and every view is a window inside its shard's extents;
// - phase ids are positions; each phase has transfers in strictly ascending source order, each
//   destination an ExchangeCopy of the transfer's source on another tile, with the source
//   window's extents and the source's type; every copy is the destination of exactly one
//   transfer;
// - walking any tile's list, bodies included, meets every phase exactly once, in id order.
::testing::AssertionResult satisfies_program_invariants(const LowProgram& program);

// Top-level work of one tile as a string of letters: E exchange, K kernel run, R repeat.
std::string work_kinds(const TileWorkList& list);

}  // namespace codegen::low::fixtures
