/// @file
/// Structural checks of a placed tile program, run by emission before it writes anything.
#pragma once

#include <expected>

#include "codegen/emit/tile_program.hpp"

namespace codegen {

/// Walks the steps in order and reports the first fault as CodegenError::Invalid:
/// - an exchange row address that is not word aligned, then a row that is not exactly 9 words;
/// - an empty compute symbol, then a compute step without inputs or with more than 7 inputs and
///   arguments together (they must fit registers 3 to 9);
/// - repeat steps nested more than max_repeat_depth deep ("repeat steps nest deeper than 64").
/// The steps of a repeat are checked where the repeat stands, in order.
/// Symbols, profiles, host phases and address ranges are not examined here: missing symbols are
/// reported when emission first needs them, and the encoders reject out-of-range targets.
std::expected<void, CodegenError> validate(const TileProgram& program);

}  // namespace codegen
