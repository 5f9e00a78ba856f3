/// @file
/// The whole public API of the codegen library.
#pragma once

#include "codegen/emit.hpp"
#include "codegen/graph.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "codegen/place.hpp"
