/// @file
/// What a lowered program's exchanges move, against what its kernel runs need moved at least.
#pragma once

#include <cstdint>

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

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::ExchangeTraffic, exchanged_bytes, max_received_bytes, lower_bound_bytes)
