/// @file
/// The machine a program is placed for: one tile's memory and the regions of its address space.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::place {

/// A range of tile addresses, [start, start + size).
struct MemoryRegion {
    std::uint32_t start = 0;
    std::uint32_t size = 0;

    /// One past the last byte, in 64 bits so that a region ending at 2^32 has an end.
    std::uint64_t end() const noexcept { return std::uint64_t{start} + size; }
    /// Whether [address, address + bytes) lies inside the region.
    bool holds(std::uint64_t address, std::uint64_t bytes) const noexcept {
        return address >= start && address + bytes <= end();
    }

    friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

/// One tile of the machine: its memory and how the address space is divided. Every tile of a
/// machine is alike. The regions follow each other from address 0 in this order:
///
/// | region | size | holds |
/// |---|---|---|
/// | routines | `routine_bytes` | one `routine_entry_bytes` entry per runtime or kernel routine |
/// | code | `code_bytes` | the tile's instruction words, loaded at the region's start |
/// | rows | `row_bytes` | the exchange rows, 36 bytes each |
/// | data | the rest | the tile's tables, then its shards |
/// | stack | `stack_bytes` | loop counter slots, below the initial register 11 (the region's end) |
///
/// The defaults keep everything that generated code calls or branches to (routines, code, rows)
/// below 2 MiB, where call and branch targets reach, and the data of a 2 MiB tile from 400 KiB;
/// addresses below 1 MiB load in one instruction word, higher ones in three.
struct MachineDescription {
    /// Bytes of one tile's memory.
    std::uint32_t tile_memory = 0x200000;
    /// Bytes of the routine region at address 0.
    std::uint32_t routine_bytes = 0x4000;
    /// Bytes of the code region, which follows the routines.
    std::uint32_t code_bytes = 0x40000;
    /// Bytes of the row region, which follows the code.
    std::uint32_t row_bytes = 0x20000;
    /// Bytes of the stack region at the top of the tile's memory.
    std::uint32_t stack_bytes = 0x400;
    /// Alignment of every shard in the data region: a power of two, at least 4.
    std::uint32_t alignment = 8;

    /// The default machine: a 2 MiB tile.
    MachineDescription() = default;

    [[nodiscard]] MachineDescription with_tile_memory(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_routine_bytes(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_code_bytes(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_row_bytes(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_stack_bytes(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_alignment(std::uint32_t bytes) &&;
    [[nodiscard]] MachineDescription with_tile_memory(std::uint32_t bytes) const&;
    [[nodiscard]] MachineDescription with_routine_bytes(std::uint32_t bytes) const&;
    [[nodiscard]] MachineDescription with_code_bytes(std::uint32_t bytes) const&;
    [[nodiscard]] MachineDescription with_row_bytes(std::uint32_t bytes) const&;
    [[nodiscard]] MachineDescription with_stack_bytes(std::uint32_t bytes) const&;
    [[nodiscard]] MachineDescription with_alignment(std::uint32_t bytes) const&;

    MemoryRegion routines() const noexcept;
    MemoryRegion code() const noexcept;
    MemoryRegion rows() const noexcept;
    /// Empty when the other regions leave no room (check() refuses such a machine).
    MemoryRegion data() const noexcept;
    MemoryRegion stack() const noexcept;
    /// Where the code is loaded: the code region's start.
    std::uint32_t code_address() const noexcept { return routine_bytes; }
    /// The initial value of register 11: the end of the tile's memory, the top of the stack.
    std::uint32_t stack_address() const noexcept { return tile_memory; }

    /// Why the machine cannot be placed for, as a message, or nothing. In this order: an
    /// alignment that is not a power of two of at least 4; a code region of fewer than 64 bytes;
    /// routines, code and rows that end beyond 2 MiB, where calls reach; regions and stack that
    /// leave no data region in the tile's memory.
    std::expected<void, std::string> check() const;

    friend bool operator==(const MachineDescription&, const MachineDescription&) = default;
};

/// Bytes of one routine entry in the routine region: room for a jump to the routine's code, which
/// the runtime's loader writes there.
inline constexpr std::uint32_t routine_entry_bytes = 16;
/// The highest address plus one that calls and branches reach.
inline constexpr std::uint32_t call_reach = 0x200000;

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::MemoryRegion, start, size)
CODEGEN_DESCRIBE_RECORD(codegen::place::MachineDescription, tile_memory, routine_bytes, code_bytes, row_bytes,
                        stack_bytes, alignment)
