// Symbol lookup and the word view of generated code.
#include "codegen/emit/tile_program.hpp"

namespace codegen {

// The name is copied into a std::string for the lookup, and a name with no entry becomes an
// invalid error that quotes the name.
std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name) {
    const auto found = symbols.find(std::string(name));
    if (found == symbols.end()) return std::unexpected(invalid("missing runtime symbol " + std::string(name)));
    return found->second;
}

std::vector<std::uint32_t> GeneratedProgram::words() const {
    std::vector<std::uint32_t> result;
    result.reserve(bytes.size() / 4);
    // Each group of four bytes is read least significant byte first, so the bytes 01 02 03 04 give
    // the word 0x04030201. A trailing group of one to three bytes is dropped.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        result.push_back(static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                         static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    }
    return result;
}

}  // namespace codegen
