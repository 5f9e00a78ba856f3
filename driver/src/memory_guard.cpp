// The memory budget of a lowering.
#include "vekc/memory_guard.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>


namespace vekc {

// Returns MemAvailable from /proc/meminfo text in bytes, for example "MemAvailable:   2048 kB"
// gives 2097152; returns nothing when the number is missing or is not followed by " kB".
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    std::size_t at = meminfo.find(key);
    // The key must start a line, so the same text inside another line is not taken.
    if (at == std::string_view::npos || (at > 0 && meminfo[at - 1] != '\n')) return std::nullopt;
    at = meminfo.find_first_not_of(' ', at + key.size());
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t kilobytes = 0;
    const auto parsed = std::from_chars(meminfo.data() + at, meminfo.data() + meminfo.size(), kilobytes);
    if (parsed.ec != std::errc() || !std::string_view(parsed.ptr, meminfo.data() + meminfo.size()).starts_with(" kB")) {
        return std::nullopt;
    }
    // Saturates, because a count above UINT64_MAX / 1024 would overflow when multiplied.
    if (kilobytes > UINT64_MAX / 1024) return UINT64_MAX;
    return kilobytes * 1024;
}

// Returns nothing where /proc/meminfo cannot be opened.
std::optional<std::uint64_t> available_memory() {
    std::ifstream file("/proc/meminfo");
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return meminfo_available(text);
}

std::expected<void, io::Failure> check_memory_budget(const codegen::low::ProgramSize& size, std::uint64_t budget) {
    // A size equal to the budget passes; only a larger one fails, and the message gives its bytes,
    // shards and views.
    if (size.bytes <= budget) return {};
    return std::unexpected(io::Failure{
        io::Stage::tiles, "the lowered program would take " + std::to_string(size.bytes) + " bytes (" +
                          std::to_string(size.shards) + " shards, " + std::to_string(size.views) +
                          " views), more than the memory budget of " + std::to_string(budget) + " bytes"});
}

}  // namespace vekc
