// The emulator's machine on hand-written code: instruction meanings, faults and loading refusals.
#include <gtest/gtest.h>

#include <functional>

#include "codegen/emit/tile_code.hpp"
#include "vek_emulator/emulator.hpp"

namespace vek_emulator {
namespace {

using codegen::GeneratedProgram;
using codegen::SymbolMap;
using codegen::TileCode;

// Code is loaded at base, and kernel and complete lie above the code, so loading accepts them even
// though it refuses routines that lie inside the code.
constexpr std::uint32_t base = 0x1000;
constexpr std::uint32_t kernel = 0x8000;
constexpr std::uint32_t complete = 0x8004;

// The emulator reports calls by these names. The refusal test shows that two names for one
// address, or a routine inside the code, stop the load.
const SymbolMap symbols = {{"k", kernel}, {"vek_stack_static_complete", complete}};

GeneratedProgram program_of(const std::vector<std::uint32_t>& words, std::vector<codegen::PlacedExchangeRow> rows = {}) {
    GeneratedProgram program;
    for (const std::uint32_t word : words) {
        // Bytes go out least significant first, so 0x43000000 becomes 00 00 00 43 in the program.
        for (unsigned shift = 0; shift < 32; shift += 8) program.bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    program.exchange_rows = std::move(rows);
    return program;
}

// With the default of 3, each traced call of k carries registers 2, 3 and 4, as the three-value
// expectations below show.
RunOptions at_base(std::uint8_t kernel_registers = 3) {
    RunOptions options;
    options.code_address = base;
    options.kernel_registers = {{"k", kernel_registers}};
    return options;
}

// Builds code with `body`, then calls kernel k with return register 10 and completes.
std::expected<Trace, EmulatorError> run_body(const std::function<void(TileCode&)>& body,
                                             const RunOptions& options = at_base()) {
    TileCode code;
    body(code);
    // EXPECT rather than ASSERT, since ASSERT may only be used in a function returning void and
    // this one returns the trace.
    EXPECT_TRUE(code.call(kernel, 10).has_value());
    EXPECT_TRUE(code.jump(complete).has_value());
    return run(program_of(code.words), symbols, options);
}

// Returns the arguments of the first traced call, which in run_body's layout is the call of k; the
// second call is the completion routine.
std::vector<std::uint32_t> kernel_arguments(const std::expected<Trace, EmulatorError>& trace) {
    EXPECT_TRUE(trace.has_value()) << to_string(trace.error());
    // An empty vector on a failed run makes the caller's comparison fail instead of reading a
    // missing trace.
    if (!trace) return {};
    const auto all = calls(*trace);
    EXPECT_EQ(all.size(), 2u);
    return all.front().arguments;
}

TEST(Machine, InstructionsComputeWhatTheirEncodingsSay) {
    const auto trace = run_body([](TileCode& c) {
        ASSERT_TRUE(c.setzi(2, 0xFFFFFFFF).has_value());          // three words: load, shift, add
        ASSERT_TRUE(c.setzi(3, 0x12345678).has_value());
        // 0x12345678 plus -0x5678 gives 0x12340000, the second expected argument.
        ASSERT_TRUE(c.add_immediate(3, 3, -0x5678).has_value());  // signed immediate
        ASSERT_TRUE(c.setzi(5, 77).has_value());
        // Stores r5 at r11 + r15 + 3 words; the load below uses the same three operands, so it
        // reads back the same slot.
        ASSERT_TRUE(c.st32(5, 11, 15, 3).has_value());            // slot below the stack address
        // Clearing r4 first means the 77 it ends with can only come from the load.
        ASSERT_TRUE(c.setzi(4, 0).has_value());
        ASSERT_TRUE(c.ld32(4, 11, 15, 3).has_value());
    });
    EXPECT_EQ(kernel_arguments(trace), (std::vector<std::uint32_t>{0xFFFFFFFF, 0x12340000, 77}));
}

TEST(Machine, LoadsAndStoresAddBaseDeltaAndWordOffset) {
    const auto trace = run_body([](TileCode& c) {
        ASSERT_TRUE(c.setzi(6, 0x3000).has_value());
        ASSERT_TRUE(c.setzi(7, 0x10).has_value());
        ASSERT_TRUE(c.setzi(5, 9).has_value());
        ASSERT_TRUE(c.st32(5, 6, 7, 2).has_value());  // 0x3000 + 0x10 + 8
        // 0x3000 + 0x10 + 2 words = 0x3018, so this base reaches the stored word with zero delta
        // and zero offset.
        ASSERT_TRUE(c.setzi(8, 0x3018).has_value());
        ASSERT_TRUE(c.ld32(2, 8, 0, 0).has_value());  // register 0 holds 0 here
        ASSERT_TRUE(c.setzi(8, base).has_value());
        // Loads may read the code itself; the expected 0x19700010 is whatever word sits at base +
        // 4.
        ASSERT_TRUE(c.ld32(3, 8, 0, 1).has_value());  // the code's own second word
    });
    // Register 4 is never written in this body, so the third argument reads 0.
    EXPECT_EQ(kernel_arguments(trace), (std::vector<std::uint32_t>{9, 0x19700010, 0}));
}

TEST(Machine, BranchIfZeroTakesOnlyZero) {
    // r2 counts how often the loop body ran: a countdown from 3 with the brz at the loop end.
    const auto trace = run_body([](TileCode& c) {
        ASSERT_TRUE(c.setzi(2, 0).has_value());
        ASSERT_TRUE(c.setzi(1, 3).has_value());
        // head is the address the next emitted word will have, the loop's first word, and serves
        // as the backward jump target.
        const std::uint32_t head = *c.address(base);
        ASSERT_TRUE(c.add_immediate(2, 2, 1).has_value());
        ASSERT_TRUE(c.add_immediate(1, 1, -1).has_value());
        // exit is head plus five words, the first word after the loop in this layout.
        const std::uint32_t exit = head + 4 * 5;
        // r1 runs 3, 2, 1, 0 and the branch leaves only at 0, so the body adds 1 to r2 three
        // times, giving the expected {3, 0, 0}.
        ASSERT_TRUE(c.brz(1, exit).has_value());
        ASSERT_TRUE(c.jump(head).has_value());
    });
    EXPECT_EQ(kernel_arguments(trace), (std::vector<std::uint32_t>{3, 0, 0}));
}

TEST(Machine, RoutinesClobberAllButTheSlotBaseAndRegisterFifteen) {
    const auto trace = run_body([](TileCode& c) {
        ASSERT_TRUE(c.setzi(2, 5).has_value());
        // This inner call of k is the first traced call; run_body's own call is the second, whose
        // arguments the test checks.
        ASSERT_TRUE(c.call(kernel, 10).has_value());
        // Copying registers 11, 15 and 10 into the argument registers exposes what each holds
        // after the inner call returns.
        ASSERT_TRUE(c.add_immediate(2, 11, 0).has_value());
        ASSERT_TRUE(c.add_immediate(3, 15, 0).has_value());
        ASSERT_TRUE(c.add_immediate(4, 10, 0).has_value());
    });
    ASSERT_TRUE(trace.has_value());
    const auto all = calls(*trace);
    ASSERT_EQ(all.size(), 3u);
    // Register 11 still reads 0x80000 and register 15 still reads 0, while the return register 10
    // now holds clobber_value(10).
    EXPECT_EQ(all[1].arguments, (std::vector<std::uint32_t>{0x80000, 0, clobber_value(10)}));
}

TEST(Machine, FaultsNameTheWordThatCausedThem) {
    using E = EmulatorError;
    // An address outside the code that no routine has, so branching there is a JumpOutsideCode.
    const std::uint32_t far = 0x9000;
    struct Fault {
        const char* label;
        std::vector<std::uint32_t> words;
        EmulatorError expected;
    };
    // Each fault carries the address of the word at fault, which is base + 4 when a setup word
    // comes first. For the return past the end, it is the kernel's address, since the return to
    // base + 4 is made from the routine.
    const std::vector<Fault> faults = {
        {"unknown major code", {0xFFFFFFFF}, E::UndecodableWord{base, 0xFFFFFFFF}},
        {"special write with a bad fixed field", {0x19000000, 0x43F180A7}, E::UndecodableWord{base + 4, 0x43F180A7}},
        {"call with bit 19 set", {0x18A80000}, E::UndecodableWord{base, 0x18A80000}},
        {"branch to nowhere", {0x19009000, 0x43000000}, E::JumpOutsideCode{base + 4, far}},
        {"branch into the code off a word", {0x19001002, 0x43000000}, E::JumpOutsideCode{base + 4, base + 2}},
        {"last word falls through", {0x19000001}, E::RanPastEnd{base}},
        {"kernel entered by a branch", {0x19008000, 0x43000000}, E::UncalledRoutine{base + 4, "k"}},
        {"return past the end", {0x18A02000}, E::JumpOutsideCode{kernel, base + 4}},
        {"unaligned load", {0x19001002, 0x01100000}, E::UnalignedAccess{base + 4, base + 2}},
        {"load of unwritten memory", {0x19003000, 0x01100000}, E::UnwrittenLoad{base + 4, 0x3000}},
        {"store into the code", {0x19001000, 0x4F100000}, E::StoreIntoCode{base + 4, base}},
        {"endless loop", {0x13000400}, E::StepLimit{100}},
    };
    RunOptions options = at_base();
    // A small limit ends the endless loop quickly; StepLimit carries the limit, 100.
    options.step_limit = 100;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.label);
        // Every case shares the same options and symbols, so only the words differ.
        const auto trace = run(program_of(f.words), symbols, options);
        ASSERT_FALSE(trace.has_value());
        EXPECT_EQ(trace.error(), f.expected) << to_string(trace.error());
    }
}

TEST(Machine, LoadingRefusesAmbiguousPlacements) {
    using Row = codegen::PlacedExchangeRow;
    // One word is enough code for refusals about placement rather than content; nine is the
    // content of a nine-word row.
    const std::vector<std::uint32_t> one_word = {0x43000000};
    const std::vector<std::uint32_t> nine(9, 1);
    struct Refusal {
        const char* label;
        GeneratedProgram program;
        SymbolMap symbols;
        std::uint32_t code_address;
        std::string message;
    };
    // A nine-word row spans 36 bytes. A row at 0x6000 ends at 0x6024, past the start of the 0x6020
    // row, and one at base - 8 ends at base + 28, across the code. Two words at 0xFFFFFFFC would
    // end at 0x100000004, beyond 32 bits.
    const std::vector<Refusal> refusals = {
        {"unaligned code", program_of(one_word), symbols, base + 2, "code address 0x00001002 is not word aligned"},
        {"partial word", GeneratedProgram{{1, 2, 3}, {}}, symbols, base, "code of 3 bytes is not a whole number of words"},
        {"no code", GeneratedProgram{}, symbols, base, "there is no code to run"},
        {"code past the top", program_of({0, 0}), symbols, 0xFFFFFFFC,
         "code of 2 words at 0xFFFFFFFC runs past the end of the address space"},
        {"routine inside the code", program_of(one_word), {{"k", base}}, base,
         "routine k at 0x00001000 lies inside the code"},
        {"two names for one routine", program_of(one_word), {{"a", kernel}, {"b", kernel}}, base,
         "routines a and b share address 0x00008000"},
        {"row at a routine", program_of(one_word, {Row{kernel, nine}}), symbols, base,
         "exchange_rows[0] at 0x00008000 shares its address with routine k"},
        {"unaligned row", program_of(one_word, {Row{0x6002, nine}}), symbols, base,
         "exchange_rows[0] at 0x00006002 is not word aligned"},
        {"row in the code", program_of(one_word, {Row{base, nine}}), symbols, base,
         "exchange_rows[0] at 0x00001000 lies inside the code"},
        {"overlapping rows", program_of(one_word, {Row{0x6000, nine}, Row{0x6020, nine}}), symbols, base,
         "exchange_rows[1] at 0x00006020 overlaps the code or another row"},
        {"row over the code", program_of(one_word, {Row{base - 8, nine}}), symbols, base,
         "exchange_rows[0] at 0x00000FF8 overlaps the code or another row"},
        {"two rows at one address", program_of(one_word, {Row{0x6000, nine}, Row{0x6000, one_word}}), symbols, base,
         "exchange_rows[1] at 0x00006000 differs from exchange_rows[0]"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        // Only the code address varies between the cases.
        RunOptions options;
        options.code_address = r.code_address;
        const auto trace = run(r.program, r.symbols, options);
        ASSERT_FALSE(trace.has_value());
        // The message text is compared whole, so any change in the loader's wording fails here.
        EXPECT_EQ(trace.error(), EmulatorError(EmulatorError::Setup{r.message}));
    }
    // A row called from several steps is placed once per step, at one address.
    TileCode code;
    // Both calls target 0x6000, a row's address rather than a named routine.
    ASSERT_TRUE(code.call(0x6000, 10).has_value());
    ASSERT_TRUE(code.call(0x6000, 10).has_value());
    ASSERT_TRUE(code.jump(complete).has_value());
    // Two equal rows at one address load as one routine, unlike the differing pair refused above.
    const auto trace = run(program_of(code.words, {Row{0x6000, nine}, Row{0x6000, nine}}), symbols, at_base());
    ASSERT_TRUE(trace.has_value());
    // Two row calls plus the completion routine.
    EXPECT_EQ(calls(*trace).size(), 3u);
    // The shared row is reported under the name of its first entry.
    EXPECT_EQ(calls(*trace)[1].routine, "exchange_rows[0]");
}

}  // namespace
}  // namespace vek_emulator
