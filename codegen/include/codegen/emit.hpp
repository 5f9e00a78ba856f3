/// @file
/// Code emission: placed tile programs to instruction words.
#pragma once

#include "codegen/emit/error.hpp"
#include "codegen/emit/host_phases.hpp"
#include "codegen/emit/tile_code.hpp"
#include "codegen/emit/tile_emission.hpp"
#include "codegen/emit/tile_program.hpp"
#include "codegen/emit/validate.hpp"
#include "vek_exchange/encode.hpp"
