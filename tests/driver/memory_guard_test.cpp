// The memory budget: the available memory read from the kernel's figures, and the refusal.
#include <gtest/gtest.h>

#include "vekc/memory_guard.hpp"

namespace vekc {
namespace {

// Each case pairs the kernel's text with the expected byte count: the kilobyte figure is
// multiplied by 1024, and a missing, misnamed or unparsable line gives nothing.
TEST(MemoryGuard, TheAvailableMemoryIsReadFromItsLineInKilobytes) {
    // The "XMemAvailable" case shows the name must begin its line. A figure past 64 bits, or a
    // unit other than kB, gives nothing. 2^54 kB overflows 64 bits when multiplied by 1024 and
    // clamps to the largest value.
    const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
        {"MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:   18677500 kB\n", std::uint64_t{18677500} * 1024},
        {"MemAvailable: 0 kB\n", 0u},
        {"MemTotal: 100 kB\n", std::nullopt},
        {"XMemAvailable: 100 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"MemAvailable: 100 MB\n", std::nullopt},
        {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
        {"MemAvailable: 18014398509481984 kB\n", 18446744073709551615u},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(meminfo_available(text), bytes) << text;
}

TEST(MemoryGuard, AProgramOverItsBudgetIsATilesFailure) {
    // An empty graph fits even a budget of 0 bytes; a value in the result means the budget accepts
    // the program.
    EXPECT_TRUE(check_memory_budget(codegen::low::predict_program_size(codegen::mid::MidGraph{}, 4), 0).has_value());
    codegen::mid::MidGraph one_value;
    one_value.values.resize(1);
    const auto refused = check_memory_budget(codegen::low::predict_program_size(one_value, 4), 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, codegen::io::Stage::tiles);
    // The refusal's text names the predicted size, the shard and view counts, and the budget.
    EXPECT_TRUE(refused.error().text.starts_with("the lowered program would take ")) << refused.error().text;
    EXPECT_TRUE(refused.error().text.ends_with(" bytes (4 shards, 0 views), more than the memory budget of 10 bytes"))
        << refused.error().text;
}

}  // namespace
}  // namespace vekc
