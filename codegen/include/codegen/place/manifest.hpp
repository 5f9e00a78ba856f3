/// @file
/// The manifest of a placed program: what a loader or a whole-machine emulator needs to know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

/// A file written beside the manifest: its name in the directory, its size and the SHA-256 of its
/// bytes (64 lower-case hexadecimal digits, as `sha256sum` prints it), so that a reader refuses a
/// file that was damaged or swapped instead of running it.
struct ManifestFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::string sha256;

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
    MachineDescription machine;
    SymbolMap symbols;
    std::vector<ManifestTile> tiles;
    /// Every value with shards, in value order.
    std::vector<ManifestValue> values;
    /// The files a writer put beside the manifest, in the order it wrote them. make_manifest()
    /// leaves it empty: the bytes are the writer's (`vekc compile` lists every tile's code, rows
    /// and tables, then `host.json`).
    std::vector<ManifestFile> files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// The manifest of `placement`, which must come from place() for `program`.
Manifest make_manifest(const low::LowProgram& program, const Placement& placement);

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// The entry of a file named `name` holding `bytes`.
ManifestFile manifest_file(std::string name, std::span<const std::uint8_t> bytes);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestShard, shard, tile, address, bytes)
CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestValue, value, name, shards)
CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestTile, tile, code_address, code_bytes, rows, tables, stack_address, host)
CODEGEN_DESCRIBE_RECORD(codegen::place::ManifestFile, name, bytes, sha256)
CODEGEN_DESCRIBE_RECORD(codegen::place::Manifest, machine, symbols, tiles, values, files)
