/// @file
/// Tile lowering: the low-level program of shards, exchange phases and per-tile work.
#pragma once

#include "codegen/low/exchange_traffic.hpp"
#include "codegen/low/lower_to_tiles.hpp"
#include "codegen/low/program.hpp"
#include "codegen/low/program_size.hpp"
#include "codegen/low/shard_extents.hpp"
#include "codegen/low/verify.hpp"
