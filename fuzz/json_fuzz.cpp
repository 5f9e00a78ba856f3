// Fuzz target: the strict JSON reader alone, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codegen/io/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    codegen::io::JsonLimits limits;
    limits.max_depth = 64;
    auto parsed = codegen::io::parse_json(text, limits);
    if (parsed) {
        // A parsed document compares equal to itself, members and all.
        if (!(*parsed == *parsed)) __builtin_trap();
    } else if (parsed.error().line == 0 || parsed.error().column == 0 || parsed.error().message.empty()) {
        __builtin_trap();
    }
    return 0;
}
