/// @file
/// The whole public API of the compiler: its four stages, from the compute graph to emission
/// (codegen::codegen). The simulator, built on them, has its own: <codegen/sim.hpp> (codegen::sim).
#pragma once

#include "codegen/emit.hpp"
#include "codegen/graph.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "codegen/place.hpp"
