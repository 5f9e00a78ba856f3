/// @file
/// The calling convention of tile code: registers, argument order, the counter slot and the
/// runtime routines. Emission writes code that follows it, validation checks programs against
/// it and the emulator stands in for routines by it; all three read it from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace codegen {

/// The registers of a tile and their roles in generated code. Generated code never writes
/// register 15 and writes register 11 only to reserve and release loop counter slots (the
/// invocation loop's and one per repeat step); every routine must leave both registers, and those
/// slots, unchanged.
namespace tile_registers {

/// Registers 0 to 15 exist.
inline constexpr std::uint8_t count = 16;
/// Scratch register of a jump (loaded with the target, then branched through) and a loop
/// counter while it is loaded, decremented and stored.
inline constexpr std::uint8_t scratch = 0;
/// Argument registers start here: a kernel's output address, or a routine's first argument.
inline constexpr std::uint8_t first_argument = 2;
/// A kernel's input addresses start here, after its output; its arguments follow its inputs.
inline constexpr std::uint8_t first_kernel_input = 3;
/// Return register of the worker barrier.
inline constexpr std::uint8_t barrier_return = 7;
/// Holds the value written to special register 166 by the exchange set-up.
inline constexpr std::uint8_t special_value = 8;
/// Return register of the host phase routines.
inline constexpr std::uint8_t host_return = 9;
/// Return register of kernels, exchange rows and the cycle-sampling routine.
inline constexpr std::uint8_t call_return = 10;
/// The stack pointer: loop counter slots are reserved below it, the innermost at the word it
/// points to. Generated code writes it only to reserve and release those slots.
inline constexpr std::uint8_t stack = 11;
/// Never written by generated code, so it holds 0: the delta of every slot access and the value
/// written to special registers 167 and 164.
inline constexpr std::uint8_t never_written = 15;

}  // namespace tile_registers

/// Bytes reserved below the stack register for one loop counter (the invocation loop's or a
/// repeat step's); the counter is the slot's first word.
inline constexpr std::int32_t counter_slot_bytes = 8;
/// The most input and argument registers one kernel call passes (registers 3 to 9).
inline constexpr std::size_t max_kernel_operands = 7;

/// The tile runtime's routines, called by generated code under these names.
/// The program ends with a jump here; nothing is passed.
inline constexpr std::string_view complete_symbol = "vek_stack_static_complete";
/// Called before every active exchange row, return register 7; nothing is passed.
inline constexpr std::string_view worker_barrier_symbol = "vek_stack_static_worker_barrier";
/// Runs a group of active host phases: register 2 the group size, 3 the run table, 4 the phase
/// address; return register 9.
inline constexpr std::string_view host_run_symbol = "vek_stack_static_host_run";
/// Passes over a group of inactive host phases: register 2 the group size, 3 the first phase's
/// address; return register 9.
inline constexpr std::string_view repeat_call_symbol = "vek_stack_static_repeat_call";
/// Takes a cycle sample: register 2 the sample's address; return register 10.
inline constexpr std::string_view sample_cycle_symbol = "vek_stack_static_sample_cycle";
/// Copies bytes within the tile's memory: register 2 the destination, 3 the source, 4 the byte
/// count; return register 10. Generated code calls it as a compute step; placement uses it for
/// the bindings of loop-carried and invariant values and for loop results.
inline constexpr std::string_view copy_symbol = "vek_stack_static_copy";
/// Copies the current element of an iterated sequence: register 2 the destination, 3 the address
/// of the sequence's element table; return register 10. The table holds the element count n,
/// the bytes of one element, then the address of every element in order. The routine reads the
/// innermost loop's counter slot (the word at register 11), which holds the passes still to run,
/// r, and copies element n - r. Called as a compute step at the start of every pass.
inline constexpr std::string_view copy_element_symbol = "vek_stack_static_copy_element";

/// One runtime routine: its name and how many registers, from register 2 upward, it is passed.
struct RuntimeRoutine {
    std::string_view name;
    std::uint8_t arguments = 0;
};

/// Every runtime routine generated code may call.
inline constexpr std::array<RuntimeRoutine, 7> runtime_routines = {{
    {complete_symbol, 0},
    {worker_barrier_symbol, 0},
    {host_run_symbol, 3},
    {repeat_call_symbol, 2},
    {sample_cycle_symbol, 1},
    {copy_symbol, 3},
    {copy_element_symbol, 2},
}};

}  // namespace codegen
