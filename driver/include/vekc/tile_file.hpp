// Placed tile program files: a tile program, its symbols, host program and options, with defaults.
#pragma once

#include <expected>
#include <string_view>

#include "codegen/emit.hpp"
#include "vekc/json.hpp"
#include "vekc/json_reader.hpp"

namespace vekc {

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

}  // namespace vekc

CODEGEN_DESCRIBE_RECORD(vekc::TileFile, program, symbols, host, options)
