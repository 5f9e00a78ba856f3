// The memory budget of a lowering: refused before anything is allocated when it would not fit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "codegen/io/failure.hpp"
#include "codegen/low/program_size.hpp"

namespace vekc {

namespace io = codegen::io;

// The bytes the machine has available now (MemAvailable of /proc/meminfo), or nothing when
// that cannot be read.
std::optional<std::uint64_t> available_memory();

// The MemAvailable figure of a /proc/meminfo text, in bytes, or nothing when it holds none.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// Refuses, as a `tiles` failure naming both figures, a lowering whose predicted program (`size`,
// from codegen::low::predict_program_size) takes more than `budget` bytes.
std::expected<void, io::Failure> check_memory_budget(const codegen::low::ProgramSize& size, std::uint64_t budget);

}  // namespace vekc
