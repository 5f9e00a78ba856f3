// Host phase emission: grouping, symbol lookups and refusals.
#include <gtest/gtest.h>

#include "programs.hpp"

namespace codegen {
namespace {

using testing::all_symbols;
using Words = std::vector<std::uint32_t>;

// Builds an active phase whose run table defaults to 0x61000, the value that active_group() places
// in its second word. Passing std::nullopt lets a test reach the missing-table refusal.
HostPhase active(std::uint32_t address, std::optional<std::uint32_t> run_table = 0x61000) {
    return HostPhase{address, true, run_table};
}
// Inactive phases carry no run table, which matches the three-word groups that have no table word.
HostPhase inactive(std::uint32_t address) { return HostPhase{address, false, std::nullopt}; }

// One group's words, with the routines of testing::all_symbols().
Words active_group(std::uint32_t size, std::uint32_t address) {
    // By the setzi and call encodings checked in tile_code_test, these words set r2 to the group
    // size, r3 to 0x61000 and r4 to the leader's address, then call host_run at 0x50008 with
    // return register 9. For example, active_group(2, 0x60100) starts with 0x19200002.
    return {0x19200000 | size, 0x19361000, 0x19400000 | address, 0x18914002};
}
Words inactive_group(std::uint32_t size, std::uint32_t address) {
    // Same layout without a table word: the size goes in r2 and the leader's address in r3, then a
    // call is made to repeat_call at 0x5000C.
    return {0x19200000 | size, 0x19300000 | address, 0x18914003};
}
Words concat(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A group ends when the phase kind changes, or, for active phases only, when the address changes.
// Each group's first word carries its phase count, and a group uses only its leader's address and
// run table.
TEST(HostPhases, ConsecutivePhasesFoldIntoGroups) {
    // In the wide case, 0x12345678 is past the one-word setzi range, so r3 takes TileCode's
    // three-word wide form and the group grows to six words.
    const std::vector<std::tuple<const char*, std::vector<HostPhase>, Words>> cases = {
        {"three active at one address", {active(0x60100), active(0x60100), active(0x60100)},
         {0x19200003, 0x19361000, 0x19460100, 0x18914002}},
        {"active group splits at a new address", {active(0x60100), active(0x60100), active(0x60200)},
         concat({active_group(2, 0x60100), active_group(1, 0x60200)})},
        {"inactive phases group whatever their address", {inactive(0x60100), inactive(0x60200), inactive(0x60300)},
         {0x19200003, 0x19360100, 0x18914003}},
        {"kinds alternate", {active(0x60100), inactive(0x60100), active(0x60100)},
         concat({active_group(1, 0x60100), inactive_group(1, 0x60100), active_group(1, 0x60100)})},
        {"only the leader's run table is used", {active(0x60100), active(0x60100, std::nullopt), active(0x60100, 4)},
         active_group(3, 0x60100)},
        {"wide run table", {active(0x60100, 0x12345678)},
         {0x19200001, 0x19312345, 0x4233A00C, 0x22330678, 0x19460100, 0x18914002}},
    };
    for (const auto& [label, phases, words] : cases) {
        SCOPED_TRACE(label);
        TileCode code;
        // Each case starts from an empty TileCode, so the expected words are exactly the groups of
        // that phase list.
        ASSERT_TRUE(emit_host_phases(code, all_symbols(), phases).has_value());
        EXPECT_EQ(code.words, words);
    }
}

// The map needs only the routines the list uses: an empty list needs none and appends nothing. The
// last two calls share one TileCode, which is why the final check sees both groups in order.
TEST(HostPhases, LookUpOnlyTheRoutinesTheListNeeds) {
    const SymbolMap host_run_only = {{"vek_stack_static_host_run", 0x50008}};
    const SymbolMap repeat_only = {{"vek_stack_static_repeat_call", 0x5000C}};
    TileCode code;
    EXPECT_TRUE(emit_host_phases(code, {}, {}).has_value());
    EXPECT_TRUE(code.words.empty());
    EXPECT_TRUE(emit_host_phases(code, host_run_only, {active(0x60100)}).has_value());
    EXPECT_TRUE(emit_host_phases(code, repeat_only, {inactive(0x60100)}).has_value());
    EXPECT_EQ(code.words, concat({active_group(1, 0x60100), inactive_group(1, 0x60100)}));
}

TEST(HostPhases, RefusalsInTheirOrder) {
    const SymbolMap host_run_only = {{"vek_stack_static_host_run", 0x50008}};
    const SymbolMap repeat_only = {{"vek_stack_static_repeat_call", 0x5000C}};
    const SymbolMap out_of_range = {{"vek_stack_static_host_run", 0x50008},
                                    {"vek_stack_static_repeat_call", 0x200000}};
    struct Refusal {
        const char* label;
        SymbolMap symbols;
        std::vector<HostPhase> phases;
        CodegenError expected;
        std::size_t words_left;  // what earlier groups appended before the failure
    };
    // Both needed routines are looked up before any word is written, repeat_call first, so lookup
    // refusals leave 0 words. Later refusals keep what is already appended: 1 is the leader's
    // count word, 5 is a full active group plus the next count, and 2 are the inactive setzi words
    // before the call to 0x200000 is refused.
    const std::vector<Refusal> cases = {
        {"repeat call is looked up first", {}, {active(0x60100), inactive(0x60200)},
         invalid("missing runtime symbol vek_stack_static_repeat_call"), 0},
        {"host run", repeat_only, {inactive(0x60200), active(0x60100)},
         invalid("missing runtime symbol vek_stack_static_host_run"), 0},
        {"repeat call without host run", host_run_only, {active(0x60100), inactive(0x60200)},
         invalid("missing runtime symbol vek_stack_static_repeat_call"), 0},
        {"leader without run table", host_run_only, {active(0x60100, std::nullopt), active(0x60100)},
         invalid("active host phase has no run table"), 1},
        {"later leader without run table", host_run_only, {active(0x60100), active(0x60200, std::nullopt)},
         invalid("active host phase has no run table"), 5},
        {"routine beyond call range", out_of_range, {inactive(0x60100)},
         CodegenError(vek_exchange::ExchangeError::Schedule{"call operand"}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TileCode code;
        EXPECT_EQ(emit_host_phases(code, c.symbols, c.phases).error(), c.expected);
        EXPECT_EQ(code.words.size(), c.words_left);
    }
}

}  // namespace
}  // namespace codegen
