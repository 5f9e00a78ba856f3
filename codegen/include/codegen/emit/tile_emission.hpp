/// @file
/// Tile program emission: a placed tile program as instruction bytes and placed exchange rows.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/emit/tile_code.hpp"
#include "codegen/emit/tile_program.hpp"

namespace codegen {

/// The tile's code, in order: the initialise host phases; with more than one invocation, a
/// counter slot reserved below register 11 and set to the invocation count; then the loop body
/// (input host phases, the exchange set-up of special registers 167, 164 and 166 when some row is
/// active, the initial cycle sample, every step, the final cycle sample, the output host phases);
/// with more than one invocation, the counter decremented and the loop repeated until it reaches
/// zero, then the slot released; last, a jump to the completion routine.
///
/// An exchange step is the word 0x41800003, a worker barrier call for an active row, and a call
/// of the row; a compute step loads its registers and calls its kernel. Either may be bracketed
/// by cycle samples. A repeat step is a loop with the invocation loop's words around its steps
/// (a slot reserved and set to the count, the steps, the count decremented and the loop repeated
/// until zero, the slot released), so its code does not grow with the count; a count of 0 emits
/// nothing. Active exchanges inside repeat steps count for the set-up and the barrier. Every row
/// is returned in `exchange_rows` for the loader, in the order the steps are emitted.
///
/// Checks run in this order, the first failure being returned with no partial result: a zero
/// invocation count ("invocation count must be nonzero"), validate(), the completion symbol,
/// then each symbol, encoder operand and code address as the code reaches it.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const CodegenOptions& options);

/// Whether the step is an exchange whose row does not start with the inactive word. An empty row
/// counts as active; a compute step never does.
bool active_exchange(const TileStep& step);

/// Appends one compute step: setzi of register 2 (output), 3 upward (inputs), then the arguments,
/// then the kernel's lookup and its call with return register 10. A missing kernel fails with
/// "tile T references missing kernel symbol S" after the registers are loaded.
std::expected<void, CodegenError> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& compute,
                                               const SymbolMap& symbols);

/// Appends one cycle sample: setzi(2, address), then the call of the sampling routine with return
/// register 10. The routine is looked up after the setzi is appended.
std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                                    std::uint32_t address);

}  // namespace codegen
