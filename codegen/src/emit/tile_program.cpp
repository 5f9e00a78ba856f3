// Symbol lookup and the word view of generated code.
#include "codegen/emit/tile_program.hpp"

namespace codegen {

std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name) {
    const auto found = symbols.find(std::string(name));
    if (found == symbols.end()) return std::unexpected(invalid("missing runtime symbol " + std::string(name)));
    return call_target("routine " + std::string(name), found->second);
}

std::expected<std::uint32_t, CodegenError> call_target(std::string_view what, std::uint32_t address) {
    if (address % 4 == 0 && address < call_target_limit) return address;
    constexpr char digits[] = "0123456789ABCDEF";
    std::string hex = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(digits[(address >> shift) & 0xF]);
    return std::unexpected(invalid(std::string(what) + " at " + hex +
                                   " cannot be called: calls and branches reach word-aligned addresses below "
                                   "0x00200000; place it there"));
}

std::vector<std::uint32_t> GeneratedProgram::words() const {
    std::vector<std::uint32_t> result;
    result.reserve(bytes.size() / 4);
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        result.push_back(static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                         static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    }
    return result;
}

}  // namespace codegen
