// Tile lowering: the low-level program of shards, exchange phases and per-tile work.
#pragma once

#include "codegen/low/program.hpp"
