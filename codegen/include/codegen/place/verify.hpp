/// @file
/// The checker of placements: what a placed program must hold for its tiles to run it.
#pragma once

#include <expected>

#include "codegen/place/manifest.hpp"
#include "codegen/place/placement.hpp"
#include "codegen/support/invariant_error.hpp"

namespace codegen::place {

/// Checks `placement` against `program` and names the first broken promise, in this order:
/// - the machine is valid, the routines lie in the routine region at distinct addresses, and
///   every tile's code, rows and tables lie in their regions;
/// - every shard with an address lies in its tile's data region above the tables, and no two
///   shards of a tile that are live at one step overlap;
/// - every tile's steps are its work's: each exchange step's row lies in the row region and says
///   what the phase sends and receives there, each compute step calls the routine of its run with
///   the address of every view it reads and writes, each view lying inside the shard it names at
///   that shard's address (argument blocks, transfer and element tables read back from
///   tile_data()), each loop is its copies and a repeat step of its count;
/// - every tile's host program moves the program's inputs and outputs, and its emitted code has
///   the recorded size.
/// Tests use it, and vekc runs it in debug and sanitizer builds.
std::expected<void, InvariantError> verify_placement(const low::LowProgram& program, const Placement& placement);

/// Checks that `manifest` describes `placement`: the same machine, symbols, tiles (code, rows,
/// tables, stack and host phases) and every value's shards with their tiles and addresses.
std::expected<void, InvariantError> verify_manifest(const low::LowProgram& program, const Placement& placement,
                                                    const Manifest& manifest);

}  // namespace codegen::place
