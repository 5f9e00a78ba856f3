// Running vekc in process on a file given as text, reading a file whole, and the overview graph
// file most driver tests use.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vekc/commands.hpp"

namespace vekc::testing_support {

// Whether the build runs under the address sanitizer, which slows computing programs many times
// and reserves more address space than any memory limit a test sets.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

inline Outcome run(std::vector<std::string_view> arguments, const std::string& file) {
    std::istringstream input(file);
    return run_vekc(arguments, input);
}

// The whole content of the file at `path`.
inline std::string slurp(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// x [64, 128] and w [128, 256] arriving row-sharded in F16 on four tiles; z = gelu(gemm(x, w)).
inline const std::string overview = R"({"tile_count": 4, "inputs": [
    {"name": "x", "kind": "Host", "shape": [64, 128], "format": {"precision": "F16", "layout": "row_sharded"}},
    {"name": "w", "kind": "Parameter", "shape": [128, 256], "format": {"precision": "F16", "layout": "row_sharded"}}],
  "operations": [{"op": "gemm", "inputs": ["x", "w"], "result": "y"}, {"op": "gelu", "inputs": ["y"], "result": "z"}],
  "outputs": ["z"]})";

}  // namespace vekc::testing_support
