// Reading the input file of a run, bounded in size, and parsing it as JSON.
#pragma once

#include <expected>
#include <istream>
#include <string>
#include <string_view>

#include "codegen/io/failure.hpp"
#include "codegen/io/json.hpp"

namespace codegen::io {

// The whole content of `path`, or of `standard_input` for "-", refused with an `input` failure
// when it cannot be read or is larger than `limits.max_bytes`.
std::expected<std::string, Failure> read_source(const std::string& path, std::istream& standard_input,
                                                const JsonLimits& limits = {});

// The parsed document, or an `input` failure naming the line and column of the fault.
std::expected<Json, Failure> parse_source(std::string_view text, const JsonLimits& limits = {});

}  // namespace codegen::io
