// Placed tile program files: a tile program, its symbols, host program and options, with defaults.
#pragma once

#include <expected>
#include <string_view>

#include "codegen/emit.hpp"
#include "codegen/io/failure.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/json_reader.hpp"

namespace codegen::io {

// The input of emission for one tile, as a `*.tile.json` file holds it.
struct TileFile {
    codegen::TileProgram program;
    codegen::SymbolMap symbols;
    codegen::HostProgram host;
    codegen::CodegenOptions options;

    friend bool operator==(const TileFile&, const TileFile&) = default;
};

// The tile file in a parsed document, every field in its JSON form; unknown fields are refused.
std::expected<TileFile, InputError> read_tile_file(const Json& document);

// The placed tile program file in `source`; faults of the text or of the file are `input` failures.
std::expected<TileFile, Failure> load_tile_file(std::string_view source);

// The file's tile program emitted with its symbols, host program and options; a refusal is an
// `emit` failure.
std::expected<codegen::GeneratedProgram, Failure> emit_tile_file(const TileFile& file);

}  // namespace codegen::io

// The host program and the options may be left out of a tile file.
CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(codegen::io::TileFile, (host, options), program, symbols, host, options)
