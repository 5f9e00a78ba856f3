// How many shards a lowering will make, computed before it starts (predict_program_size's count).
#pragma once

#include <cstdint>

#include "codegen/mid/mid_graph.hpp"

namespace codegen::low {

// The number of shards that lowering `graph` for `tiles` tiles makes when it succeeds: the
// canonical shards, the whole-shard copies of every region's conversions (each input value is
// gathered onto every tile once per region) and a block copy per GEMM step and receiving tile.
// The shard table is reserved for this many, so that it is never regrown; saturates at 2^64 - 1.
std::uint64_t expected_shard_count(const mid::MidGraph& graph, std::uint16_t tiles);

}  // namespace codegen::low
