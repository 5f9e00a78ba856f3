// The lowered program's invariants as a test assertion, and a short picture of a work list.
#pragma once

#include <gtest/gtest.h>

#include "codegen/low.hpp"

namespace codegen::low::fixtures {

// low::verify as an assertion, naming the first broken invariant on failure.
::testing::AssertionResult satisfies_program_invariants(const LowProgram& program);

// Top-level work of one tile as a string of letters: E exchange, K kernel run, R repeat.
std::string work_kinds(const TileWorkList& list);

}  // namespace codegen::low::fixtures
