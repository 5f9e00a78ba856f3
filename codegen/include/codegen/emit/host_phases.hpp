/// @file
/// Host phase emission: a list of host phases as grouped calls of the host runtime routines.
#pragma once

#include <expected>

#include "codegen/emit/tile_code.hpp"
#include "codegen/emit/tile_program.hpp"
#include "codegen/support/list_view.hpp"

namespace codegen {

/// Appends the tile's part of `phases`. Consecutive phases fold into one call with a count, so a
/// long run of equal phases costs one call:
/// - an active phase leads a group of the following active phases at its address:
///   setzi(2, size), setzi(3, run table), setzi(4, address), call host_run with register 9;
/// - an inactive phase leads a group of all following inactive phases, whatever their address:
///   setzi(2, size), setzi(3, address), call repeat_call with register 9.
/// Only the leader's address and run table reach the words. The routines are looked up before
/// anything is appended, repeat_call first; an empty list appends and looks up nothing. A leader
/// without a run table fails with "active host phase has no run table" when its group is reached;
/// the words appended before a failure stay in `code`, which emission then discards.
std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                                   support::ListView<HostPhase> phases);

}  // namespace codegen
