/// @file
/// Placement: low-level programs placed on a machine, as every tile's placed program and data.
#pragma once

#include "codegen/place/error.hpp"
#include "codegen/place/formats.hpp"
#include "codegen/place/kernel_symbols.hpp"
#include "codegen/place/machine.hpp"
#include "codegen/place/manifest.hpp"
#include "codegen/place/memory_plan.hpp"
#include "codegen/place/placement.hpp"
#include "codegen/place/verify.hpp"
