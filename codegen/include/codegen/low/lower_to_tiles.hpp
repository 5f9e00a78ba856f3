/// @file
/// The entry of tile lowering: a mid-level graph becomes per-tile shards, exchanges and work.
#pragma once

#include <expected>

#include "codegen/low/program.hpp"

namespace codegen::low {

/// Lowers `graph` for `config.tile_count` tiles.
///
/// Every value is split into one canonical shard per tile; the top-level operations are walked in
/// order, each dispatched by its kind (pointwise and blocked GEMM operators by their plan's
/// dispatch, precision casts and rearrangements as conversions, repeats structurally with their
/// bodies lowered once); then the graph's inputs and outputs are listed with their canonical
/// shards. The result satisfies the program's invariants: every run's views lie on its tile, every
/// copy is an ExchangeCopy of its transfer's source, and every phase is named on every tile.
///
/// Errors come in the order the work meets them: EmptyTileGroup for 0 tiles; then the values'
/// errors in value order; then the operations' in region order, depth first into loop bodies;
/// then UnknownValue for the first unknown input, then output. Nothing survives a failure, and
/// the same graph and configuration always give the same program.
std::expected<LowProgram, LowLoweringError> lower_to_tiles(const mid::MidGraph& graph, const LowLoweringConfig& config);

}  // namespace codegen::low
