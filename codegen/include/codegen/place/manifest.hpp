/// @file
/// The manifest of a placed program: what a loader or a whole-machine emulator needs to know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/place/placement.hpp"

namespace codegen::place {

/// One shard of a value: its tile, its address (none when its tile never touches it) and bytes.
struct ManifestShard {
    LowShardId shard;
    std::uint16_t tile = 0;
    std::optional<std::uint32_t> address;
    std::uint64_t bytes = 0;

    friend bool operator==(const ManifestShard&, const ManifestShard&) = default;
};

/// One value and every shard holding its elements: its canonical shards and their exchange
/// copies, in shard order.
struct ManifestValue {
    MidValueId value;
    /// The program input's name for an input; otherwise empty.
    std::string name;
    std::vector<ManifestShard> shards;

    friend bool operator==(const ManifestValue&, const ManifestValue&) = default;
};

/// One tile: where its code, rows and tables lie, the initial register 11 and its host phases.
struct ManifestTile {
    std::uint16_t tile = 0;
    std::uint32_t code_address = 0;
    std::uint32_t code_bytes = 0;
    MemoryRegion rows;
    MemoryRegion tables;
    std::uint32_t stack_address = 0;
    HostProgram host;

    friend bool operator==(const ManifestTile&, const ManifestTile&) = default;
};

struct Manifest {
    MachineDescription machine;
    SymbolMap symbols;
    std::vector<ManifestTile> tiles;
    /// Every value with shards, in value order.
    std::vector<ManifestValue> values;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// The manifest of `placement`, which must come from place() for `program`.
Manifest make_manifest(const low::LowProgram& program, const Placement& placement);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestShard, shard, tile, address, bytes)
CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestValue, value, name, shards)
CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestTile, tile, code_address, code_bytes, rows, tables, stack_address, host)
CODEGEN_DESCRIBE_RECORD(codegen::place::Manifest, machine, symbols, tiles, values)
