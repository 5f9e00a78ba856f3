// Reading the input file of a run, bounded in size, and parsing it as JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "codegen/io/failure.hpp"
#include "codegen/io/json.hpp"

namespace codegen::io {

// The whole content of `path`, or of `standard_input` for "-", refused with an `input` failure
// when it cannot be read or is larger than `limits.max_bytes`.
std::expected<std::string, Failure> read_source(const std::string& path, std::istream& standard_input,
                                                const JsonLimits& limits = {});

// The whole content of the regular file at `path`, for files a run finds by name rather than
// being handed (the files of a compiled directory, a test data set's tensors). Opening never
// blocks and reading never runs on: a directory, a device, a FIFO or a socket is refused before
// a byte is read, as is a file of more than `max_bytes`, or of another size than `exact_bytes`
// when it is given. Every refusal is one `input` failure naming the path.
std::expected<std::string, Failure> read_regular_file(const std::string& path, std::uint64_t max_bytes,
                                                      std::optional<std::uint64_t> exact_bytes = std::nullopt);

// The parsed document, or an `input` failure naming the line and column of the fault.
std::expected<Json, Failure> parse_source(std::string_view text, const JsonLimits& limits = {});

}  // namespace codegen::io
