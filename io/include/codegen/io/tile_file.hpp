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

// Every other field of a tile file is required; these take the records' own defaults.
template <>
struct JsonDefaults<TileFile> {
    static constexpr bool omittable(std::string_view field) { return field == "host" || field == "options"; }
};
template <>
struct JsonDefaults<codegen::CodegenOptions> {
    static constexpr bool omittable(std::string_view) { return true; }
};
template <>
struct JsonDefaults<codegen::ComputeStep> {
    static constexpr bool omittable(std::string_view field) { return field == "profile"; }
};
template <>
struct JsonDefaults<codegen::ExchangeStep> {
    static constexpr bool omittable(std::string_view field) { return field == "profile"; }
};
template <>
struct JsonDefaults<codegen::StepProfile> {
    static constexpr bool omittable(std::string_view) { return true; }
};
template <>
struct JsonDefaults<codegen::HostPhase> {
    static constexpr bool omittable(std::string_view field) { return field == "run_table"; }
};

// The tile file in a parsed document, every field in its JSON form; unknown fields are refused.
std::expected<TileFile, InputError> read_tile_file(const Json& document);

// The placed tile program file in `source`; faults of the text or of the file are `input` failures.
std::expected<TileFile, Failure> load_tile_file(std::string_view source);

// The file's tile program emitted with its symbols, host program and options; a refusal is an
// `emit` failure.
std::expected<codegen::GeneratedProgram, Failure> emit_tile_file(const TileFile& file);

}  // namespace codegen::io

CODEGEN_DESCRIBE_RECORD(codegen::io::TileFile, program, symbols, host, options)
