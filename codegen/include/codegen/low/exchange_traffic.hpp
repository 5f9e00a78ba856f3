/// @file
/// What a lowered program's exchanges move, against what its kernel runs need moved at least.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::low {

/// Bytes a program's exchanges move, and the least any program with the same runs must move.
/// Elements count by their value's precision (`Precision::bytes`); only real elements count,
/// never padding; a loop body counts once, as it is lowered once.
struct ExchangeTraffic {
    /// Bytes the program's transfers copy, each destination counted: the real elements of every
    /// transfer's source window times its destinations.
    std::uint64_t exchanged_bytes = 0;
    /// The most bytes any one tile receives.
    std::uint64_t max_received_bytes = 0;
    /// Summed over tiles: the bytes of the distinct elements the tile's kernel runs read (what
    /// each kernel needs of its operands for the real elements it writes) that the tile's own
    /// canonical shard of the value does not hold.
    std::uint64_t lower_bound_bytes = 0;

    friend bool operator==(const ExchangeTraffic&, const ExchangeTraffic&) = default;
};

/// The traffic of `program`. The lower bound depends only on the runs (their kernels, outputs
/// and the inner window of GEMM steps), so programs with the same runs can be compared whatever
/// their exchanges. A view of a shard the program does not hold is passed over.
ExchangeTraffic exchange_traffic(const LowProgram& program);

/// Where a program's exchange traffic goes, counted as exchange_traffic() counts it (real
/// elements by their precision, each destination counted, a loop body's phases once).
struct TrafficBreakdown {
    /// By phase, in program order: bytes the phase's transfers copy.
    std::vector<std::uint64_t> phase_bytes;
    /// By tile: bytes the tile receives (its destination shards) and sends (its source shards,
    /// once per destination).
    std::vector<std::uint64_t> received_bytes;
    std::vector<std::uint64_t> sent_bytes;
    /// By tile: the tile's share of exchange_traffic()'s lower bound.
    std::vector<std::uint64_t> lower_bound_bytes;

    friend bool operator==(const TrafficBreakdown&, const TrafficBreakdown&) = default;
};

/// The traffic of `program` by phase and by tile: exchange_traffic()'s figures are the sum of
/// `phase_bytes`, the most of `received_bytes` and the sum of `lower_bound_bytes`. A transfer
/// from a shard the program does not have is passed over, and so is a tile the program does not
/// have in the figures by tile.
TrafficBreakdown traffic_breakdown(const LowProgram& program);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::ExchangeTraffic, exchanged_bytes, max_received_bytes, lower_bound_bytes)
CODEGEN_DESCRIBE_RECORD(codegen::low::TrafficBreakdown, phase_bytes, received_bytes, sent_bytes,
                        lower_bound_bytes)
