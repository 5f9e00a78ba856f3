/// @file
/// The error of placement, and the buffers it names when a tile's memory is too small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/emit/error.hpp"
#include "codegen/low/program.hpp"
#include "codegen/support/invariant_error.hpp"

namespace codegen::place {

using graph::OperationId;
using low::LowShardId;
using mid::MidValueId;

/// One shard that is live where a tile's live bytes peak.
struct LiveBuffer {
    LowShardId shard;
    /// The value whose elements it holds (for an exchange copy, the value of the shard copied).
    MidValueId value;
    /// The program input's name for an input's shard; otherwise empty, for the caller to fill
    /// with its own name of the value.
    std::string name;
    /// The graph operation of the run that writes the shard, or, for an exchange copy, of the
    /// first run that reads it; none for an input.
    std::optional<OperationId> operation;
    std::uint64_t bytes = 0;

    friend bool operator==(const LiveBuffer&, const LiveBuffer&) = default;
};

/// The regions whose room placement checks besides the data region.
enum class PlacedRegion : std::uint8_t {
    Routines = 0,
    Code = 1,
    Rows = 2,
    Stack = 3,
};

struct PlacementErrorCases {
    /// The machine description cannot be placed for; the message says why.
    struct InvalidMachine {
        std::string message;
        friend bool operator==(const InvalidMachine&, const InvalidMachine&) = default;
    };
    /// The low-level program breaks a promise of tile lowering that placement relies on.
    struct InvalidProgram {
        InvariantError error;
        friend bool operator==(const InvalidProgram&, const InvalidProgram&) = default;
    };
    /// A tile's tables and shards need more bytes than its data region holds; `largest` lists the
    /// largest shards live where the tile's live bytes peak, largest first (at most five).
    struct TileMemoryExceeded {
        std::uint16_t tile = 0;
        std::uint64_t needed = 0;
        std::uint64_t available = 0;
        std::vector<LiveBuffer> largest;
        friend bool operator==(const TileMemoryExceeded&, const TileMemoryExceeded&) = default;
    };
    /// A tile's code, rows or loop counters need more bytes than their region holds, or (with no
    /// tile) the routines every tile calls need more than the routine region.
    struct RegionExceeded {
        std::optional<std::uint16_t> tile;
        PlacedRegion region = PlacedRegion::Code;
        std::uint64_t needed = 0;
        std::uint64_t available = 0;
        friend bool operator==(const RegionExceeded&, const RegionExceeded&) = default;
    };
    /// Emission refused a tile's placed program.
    struct Emission {
        std::uint16_t tile = 0;
        CodegenError error;
        friend bool operator==(const Emission&, const Emission&) = default;
    };
    using Variant = std::variant<InvalidMachine, InvalidProgram, TileMemoryExceeded, RegionExceeded, Emission>;
};

/// Why a program could not be placed.
struct PlacementError : support::Union<PlacementErrorCases> {
    using Union::Union;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_RECORD(codegen::place::LiveBuffer, shard, value, name, operation, bytes)
CODEGEN_DESCRIBE_ENUM(codegen::place::PlacedRegion, Routines, Code, Rows, Stack)
CODEGEN_DESCRIBE_NEWTYPE(codegen::place::PlacementError::InvalidMachine, message)
CODEGEN_DESCRIBE_NEWTYPE(codegen::place::PlacementError::InvalidProgram, error)
CODEGEN_DESCRIBE_RECORD(codegen::place::PlacementError::TileMemoryExceeded, tile, needed, available, largest)
CODEGEN_DESCRIBE_RECORD(codegen::place::PlacementError::RegionExceeded, tile, region, needed, available)
CODEGEN_DESCRIBE_RECORD(codegen::place::PlacementError::Emission, tile, error)
CODEGEN_DESCRIBE_UNION(codegen::place::PlacementError)
