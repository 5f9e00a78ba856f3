// The memory warmup beside a lowering: it changes no result, never writes into the memory it
// prepares, and stops as soon as it is ended.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codegen/low.hpp"
#include "vekc/memory_warmup.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {
namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// The process's resident memory (VmRSS), or nothing where /proc cannot tell.
std::optional<std::uint64_t> resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

TEST(MemoryWarmup, StartsOnlyForLargeLoweringsWhereSupported) {
    EXPECT_FALSE(MemoryWarmup(0).active());
    EXPECT_FALSE(MemoryWarmup(MemoryWarmup::minimum_bytes - 1).active());
    EXPECT_EQ(MemoryWarmup(MemoryWarmup::minimum_bytes).active(), MemoryWarmup::supported());
    // More than the address space holds: no block, so no thread.
    EXPECT_FALSE(MemoryWarmup(std::uint64_t{1} << 62).active());
    EXPECT_FALSE(MemoryWarmup(UINT64_MAX).active());
}

TEST(MemoryWarmup, MemoryFilledBesideItKeepsWhatWasStored) {
    const MemoryWarmup warmup(64 * mebibyte);
    // Blocks of many sizes, small ones from the heap's bins and large ones from the warmed block.
    std::vector<std::vector<std::uint32_t>> blocks;
    std::size_t stored = 0;
    for (std::uint32_t i = 0; stored < 64 * mebibyte; ++i) {
        const std::size_t size = (std::size_t{1} << (i % 18)) + i;
        blocks.emplace_back(size);
        for (std::size_t at = 0; at < size; ++at) blocks.back()[at] = i * 2654435761u + static_cast<std::uint32_t>(at);
        stored += size * sizeof(std::uint32_t);
    }
    for (std::uint32_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t at = 0; at < blocks[i].size(); ++at) {
            ASSERT_EQ(blocks[i][at], i * 2654435761u + static_cast<std::uint32_t>(at)) << "block " << i << " at " << at;
        }
    }
}

TEST(MemoryWarmup, LoweringBesideItMakesTheSameProgram) {
    Invocation invocation;
    invocation.command = "tiles";
    invocation.file = VEKC_EXAMPLES "/road.graph.json";
    invocation.tiles = 96;
    std::ifstream file(invocation.file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto planned = plan_graph_file(invocation, text);
    ASSERT_TRUE(planned.has_value());
    const codegen::low::LowLoweringConfig config{96};
    const auto plain = codegen::low::lower_to_tiles(planned->planned, config);
    ASSERT_TRUE(plain.has_value()) << to_string(plain.error());
    std::optional<MemoryWarmup> warmup;
    warmup.emplace(32 * mebibyte);
    const auto warmed = codegen::low::lower_to_tiles(planned->planned, config);
    warmup.reset();
    ASSERT_TRUE(warmed.has_value()) << to_string(warmed.error());
    EXPECT_TRUE(*plain == *warmed);
}

TEST(MemoryWarmup, EndingItStopsThePopulating) {
    if (!MemoryWarmup::supported() || !resident_bytes()) GTEST_SKIP() << "no warmup or no /proc here";
    const std::uint64_t before = *resident_bytes();
    { const MemoryWarmup warmup(2048 * mebibyte); }
    // Ended at once, it populated at most a few steps of the 2 GiB it was given.
    EXPECT_LT(*resident_bytes() - before, 256 * mebibyte);
}

}  // namespace
}  // namespace vekc
