// Tile program emission: exact words of the invocation loop, exchanges, kernels, samples and host
// phases, and every refusal in its order with no partial result.
#include <gtest/gtest.h>

#include <algorithm>

#include "programs.hpp"

namespace codegen {
namespace {

using namespace codegen::testing;
using Words = std::vector<std::uint32_t>;

// The step words of tile_seven() with an inactive row.
const Words tile_seven_steps = {0x41800003, 0x18A18000, 0x19270000, 0x19371000, 0x19472000, 0x19500040, 0x18A14400};
// These two words end every emitted program; an empty program consists of them alone.
const Words jump_to_complete = {0x19050004, 0x43000000};

// Joins the parts in order into one word list, so an expected program reads as its sections.
Words concat(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A failure is recorded against the test and gives an empty list, so the comparison that follows
// fails without reading an error as a value.
Words emitted_words(const TileProgram& program, const SymbolMap& symbols, const CodegenOptions& options,
                    const HostProgram& host = {}) {
    const auto result = emit(program, symbols, host, options);
    EXPECT_TRUE(result.has_value()) << to_string(result.error());
    return result ? result->words() : Words{};
}

// One invocation needs no loop: the seven step words and the two completion words make nine words.
TEST(Emit, OneInvocationCallsTheRowAndKernelThenCompletes) {
    const auto result = emit(tile_seven(), minimal_symbols(), {}, options_at(1));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(result->words(), concat({tile_seven_steps, jump_to_complete}));
    // Nine words take 36 bytes. The first word, 0x41800003, is stored low byte first as 03 00 80
    // 41.
    ASSERT_EQ(result->bytes.size(), 36u);
    EXPECT_EQ((std::vector<std::uint8_t>(result->bytes.begin(), result->bytes.begin() + 8)),
              (std::vector<std::uint8_t>{0x03, 0x00, 0x80, 0x41, 0x00, 0x80, 0xA1, 0x18}));
    // The exchange row is handed back with its address for placement rather than written into the
    // code.
    EXPECT_EQ(result->exchange_rows, (std::vector<PlacedExchangeRow>{{row_address, exchange_row(false)}}));
}

// More than one invocation adds three words before the steps and seven after them, and the count 2
// sits in the low bits of the second word.
TEST(Emit, SeveralInvocationsLoopOverACounterBelowRegisterEleven) {
    EXPECT_EQ(emitted_words(tile_seven(), minimal_symbols(), options_at(2)),
              concat({{0x22BBFFF8, 0x19000002, 0x4FB0F000},
                      tile_seven_steps,
                      {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13014810, 0x1905200C, 0x43000000, 0x22BB0008},
                      jump_to_complete}));
    // A count beyond 20 bits is loaded in three words, which moves the loop head and the exit.
    EXPECT_EQ(emitted_words(tile_seven(), minimal_symbols(), options_at(0x100000)),
              concat({{0x22BBFFF8, 0x19000100, 0x4200A00C, 0x22000000, 0x4FB0F000},
                      tile_seven_steps,
                      {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13014812, 0x19052014, 0x43000000, 0x22BB0008},
                      jump_to_complete}));
}

TEST(Emit, ActiveRowsSetUpSpecialRegistersAndWaitAtTheBarrier) {
    // These four set-up words come first whenever a row is active and all symbols are present.
    const Words setup = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
    // An active row's exchange takes three words instead of two, because the barrier call
    // 0x18714000 sits between its first word and the row call.
    const Words active_exchange_words = {0x41800003, 0x18714000, 0x18A18000};
    const Words kernel(tile_seven_steps.begin() + 2, tile_seven_steps.end());
    EXPECT_EQ(emitted_words(tile_seven(true), all_symbols(), options_at(1)),
              concat({setup, active_exchange_words, kernel, jump_to_complete}));
    // The set-up runs in every invocation, after the input phases.
    HostProgram host;
    host.inputs = {HostPhase{0x60100, false, std::nullopt}};
    const Words words = emitted_words(tile_seven(true), all_symbols(), options_at(2), host);
    // Words 3 to 9 follow the three loop words: first the three words of the input phase, then the
    // four set-up words, so the set-up repeats in every pass.
    EXPECT_EQ(Words(words.begin() + 3, words.begin() + 10),
              concat({{0x19200001, 0x19360100, 0x18914003}, setup}));
    // The prologue and input phase take 3 + 3 words, the set-up 4, the exchange 3 and the kernel
    // 5. That puts the tail at word 18, and its counter compare at word 21.
    EXPECT_EQ(words[21], 0x13014818U);
    EXPECT_EQ(words[22], 0x1905200CU) << "the loop head is at the input phases";
}

TEST(Emit, ProfilesBracketTheirStepsAndTheInvocation) {
    TileProgram program = tile_seven();
    program.steps[0].get_if<TileStep::Exchange>()->step.profile = {0x80000, std::nullopt};
    program.steps[1].get_if<TileStep::Compute>()->step.profile = {std::nullopt, 0x80004};
    CodegenOptions options = options_at(1);
    options.initial_profile_address = 0x80008;
    options.final_profile_address = 0x8000C;
    // A sample is two words: the address loaded into the low bits of one word, then a call.
    const auto sample = [](std::uint32_t address) { return Words{0x19200000 | address, 0x18A14004}; };
    // The initial sample comes before everything, a step's before-sample precedes that step, its
    // after-sample follows it, and the final sample comes just before completion.
    EXPECT_EQ(emitted_words(program, all_symbols(), options),
              concat({sample(0x80008), sample(0x80000), {tile_seven_steps.begin(), tile_seven_steps.begin() + 2},
                      {tile_seven_steps.begin() + 2, tile_seven_steps.end()}, sample(0x80004), sample(0x8000C),
                      jump_to_complete}));
}

TEST(Emit, HostPhasesRunOnceBeforeTheLoopAndAroundEveryPass) {
    HostProgram host;
    host.initialize = {HostPhase{0x60100, true, 0x61000}};
    host.inputs = {HostPhase{0x60200, false, std::nullopt}};
    host.outputs = {HostPhase{0x60300, false, std::nullopt}};
    // The active initialise phase loads its table 0x61000 and runs once before the loop in four
    // words, while the input and output phases take three words each inside every pass.
    EXPECT_EQ(emitted_words(tile_seven(), all_symbols(), options_at(2), host),
              concat({{0x19200001, 0x19361000, 0x19460100, 0x18914002},
                      {0x22BBFFF8, 0x19000002, 0x4FB0F000},
                      {0x19200001, 0x19360200, 0x18914003},
                      tile_seven_steps,
                      {0x19200001, 0x19360300, 0x18914003},
                      {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301481A, 0x1905201C, 0x43000000, 0x22BB0008},
                      jump_to_complete}));
}

TEST(Emit, AnEmptyProgramOnlyCompletes) {
    const SymbolMap complete_only = {{std::string(complete_symbol), complete_address}};
    const auto result = emit(TileProgram{}, complete_only, {}, CodegenOptions{});
    ASSERT_TRUE(result.has_value());
    // With nothing to run, the code is just the jump to completion.
    EXPECT_EQ(result->words(), jump_to_complete);
    // No rows are returned when the program has no exchange step.
    EXPECT_TRUE(result->exchange_rows.empty());
}

// A counted loop of `count` passes around tile_seven's kernel, loaded at code_address: the
// invocation loop's words over a slot of its own.
Words repeated_kernel(std::uint32_t count_word) {
    return concat({{0x22BBFFF8, count_word, 0x4FB0F000},
                   {tile_seven_steps.begin() + 2, tile_seven_steps.end()},
                   {0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x1301480E, 0x1905200C, 0x43000000, 0x22BB0008}});
}

TEST(Emit, RepeatStepsAreLoopsWhoseCodeDoesNotGrowWithTheCount) {
    // Each program is tile 7 with one repeat step wrapping the GEMM and no other steps.
    const auto program = [](std::uint32_t count) { return TileProgram{7, {RepeatStep{count, {gemm_step()}}}}; };
    EXPECT_EQ(emitted_words(program(3), minimal_symbols(), options_at(1)),
              concat({repeated_kernel(0x19000003), jump_to_complete}));
    // A count of 1000 appears as 0x3E8 in the count word; no other word changes.
    EXPECT_EQ(emitted_words(program(1000), minimal_symbols(), options_at(1)),
              concat({repeated_kernel(0x190003E8), jump_to_complete}));
    // The code for 2 passes and for 1000 passes has the same length, because the count is loaded
    // into a register and not unrolled.
    EXPECT_EQ(emitted_words(program(2), minimal_symbols(), options_at(1)).size(),
              emitted_words(program(1000), minimal_symbols(), options_at(1)).size());
    // A loop of no passes has no code; the steps around it are unchanged.
    TileProgram around = tile_seven();
    // The zero-count repeat sits between the exchange and the kernel, and the output must equal
    // tile_seven's as if it were not there.
    around.steps.insert(around.steps.begin() + 1, RepeatStep{0, {gemm_step()}});
    EXPECT_EQ(emitted_words(around, minimal_symbols(), options_at(1)), emitted_words(tile_seven(), minimal_symbols(), options_at(1)));
}

TEST(Emit, RowsInsideRepeatsArePlacedOnceAndCountForTheBarrier) {
    // The only active row is inside the loop: the set-up and the barrier are still emitted, once.
    const TileProgram program{7, {gemm_step(), RepeatStep{4, {ExchangeStep{row_address, exchange_row(true), {}}}}}};
    const auto result = emit(program, all_symbols(), {}, options_at(1));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    const Words words = result->words();
    // The set-up comes first, even though the active row is reached only through the loop.
    EXPECT_EQ(Words(words.begin(), words.begin() + 4), (Words{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6}));
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x18714000U), 1) << "one barrier call, inside the loop";
    // Four passes still place the row once, at its one address.
    EXPECT_EQ(result->exchange_rows, (std::vector<PlacedExchangeRow>{{row_address, exchange_row(true)}}));
}

TEST(ActiveExchange, OnlyExchangesWhoseRowDoesNotStartInactive) {
    EXPECT_FALSE(active_exchange(ExchangeStep{0, exchange_row(false), {}}));
    EXPECT_TRUE(active_exchange(ExchangeStep{0, exchange_row(true), {}}));
    // A step with an empty row counts as active; only a row that explicitly starts inactive makes
    // the exchange inactive.
    EXPECT_TRUE(active_exchange(ExchangeStep{0, {}, {}}));
    EXPECT_FALSE(active_exchange(gemm_step()));
    // A repeat step is not active even when its body's row is, so callers must look inside repeats
    // themselves.
    EXPECT_FALSE(active_exchange(RepeatStep{1, {ExchangeStep{0, exchange_row(true), {}}}}));
}

struct Refusal {
    const char* label;
    TileProgram program;
    SymbolMap symbols;
    HostProgram host;
    CodegenOptions options;
    CodegenError expected;
};

// Wraps a message as an exchange schedule error, the kind of refusal the instruction encoder
// produces.
CodegenError schedule(const char* message) {
    return vek_exchange::ExchangeError(vek_exchange::ExchangeError::Schedule{message});
}

// Takes the map by value and erases the one name, so the shared symbol set stays intact for other
// cases.
SymbolMap without(SymbolMap symbols, std::string_view name) {
    symbols.erase(std::string(name));
    return symbols;
}

TEST(Emit, RefusalsComeInOrderAndLeaveNoResult) {
    // Address 3 is not a multiple of four, which makes this program invalid even before any symbol
    // is looked up.
    const TileProgram bad_program{7, {ExchangeStep{3, {}, {}}}};
    HostProgram headless;
    // An active initialise phase with a table still needs the host-run symbol, which the minimal
    // symbols lack.
    headless.initialize = {HostPhase{0x60100, true, 0x61000}};
    HostProgram no_table;
    no_table.outputs = {HostPhase{0x60100, true, std::nullopt}};
    CodegenOptions profiled = options_at(1);
    profiled.initial_profile_address = 0x80000;
    TileProgram far_row = tile_seven();
    // Address 0x200000 lies beyond what a call operand can reach from the code.
    far_row.steps[0].get_if<TileStep::Exchange>()->step.address = 0x200000;
    TileProgram sampled_kernel = tile_seven();
    sampled_kernel.steps[1].get_if<TileStep::Compute>()->step.profile.before = 0x80000;

    // Each case passes every check above it and fails the next one, so the list fixes the order in
    // which emission refuses.
    const std::vector<Refusal> cases = {
        {"zero invocations before validation", bad_program, {}, {}, options_at(0),
         invalid("invocation count must be nonzero")},
        {"validation before symbols", bad_program, {}, {}, options_at(1),
         invalid("exchange row address is not word aligned")},
        {"completion before anything else", tile_seven(), {}, headless, options_at(1),
         invalid("missing runtime symbol vek_stack_static_complete")},
        {"initialise phases before the kernel", tile_seven(), minimal_symbols(), headless, options_at(1),
         invalid("missing runtime symbol vek_stack_static_host_run")},
        {"initial sample before the barrier", tile_seven(true), minimal_symbols(), {}, profiled,
         invalid("missing runtime symbol vek_stack_static_sample_cycle")},
        {"barrier for an active row", tile_seven(true), minimal_symbols(), {}, options_at(1),
         invalid("missing runtime symbol vek_stack_static_worker_barrier")},
        {"missing kernel", tile_seven(), without(all_symbols(), "gemm"), {}, options_at(1),
         invalid("tile 7 references missing kernel symbol gemm")},
        {"sample of a step", sampled_kernel, minimal_symbols(), {}, options_at(1),
         invalid("missing runtime symbol vek_stack_static_sample_cycle")},
        {"row beyond call range", far_row, minimal_symbols(), {}, options_at(1), schedule("call operand")},
        {"output phase without run table", tile_seven(), all_symbols(), no_table, options_at(1),
         invalid("active host phase has no run table")},
        {"loop head beyond the address space", tile_seven(), minimal_symbols(), {}, options_at(2, 0xFFFFFFFC),
         invalid("generated code address overflow")},
        {"loop exit beyond branch range", tile_seven(), minimal_symbols(), {}, options_at(2, 0x1FFFC0),
         schedule("brz operand")},
        {"code that wraps past the address space", tile_seven(), minimal_symbols(), {}, options_at(1, 0xFFFFFFF0),
         invalid("generated code address overflow")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = emit(c.program, c.symbols, c.host, c.options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
    }
    // The kernel's registers load before its symbol is found missing; the builder keeps them.
    TileCode code;
    EXPECT_EQ(emit_compute(code, 7, gemm_step(), {}).error(), invalid("tile 7 references missing kernel symbol gemm"));
    // The builder keeps every kernel word except the last, the call word, which needs the missing
    // symbol.
    EXPECT_EQ(code.words, Words(tile_seven_steps.begin() + 2, tile_seven_steps.end() - 1));
}

TEST(Emit, CodeMayEndAtTheTopOfTheAddressSpace) {
    const SymbolMap complete_only = {{std::string(complete_symbol), complete_address}};
    // Two words at 0xFFFFFFF8 end exactly at 2^32, and that is accepted; one more byte would
    // overflow.
    EXPECT_EQ(emitted_words(TileProgram{}, complete_only, options_at(1, 0xFFFFFFF8)), jump_to_complete);
}

TEST(EmitCompute, RegistersBeyondTheEncodableAreRefused) {
    // Without validation a kernel can ask for more registers than exist or than a u8 holds. The
    // argument guard cannot trigger: an argument register above 255 means an input register above
    // 15, which the encoder has refused first.
    struct Case {
        std::size_t inputs;
        std::size_t arguments;
        CodegenError expected;
    };
    // Which check fires depends on the input count: 256 fails the u8 count check, 253 fits in u8
    // but its registers overflow, and 14 passes both yet is refused by the encoder's operand
    // range.
    const std::vector<Case> cases = {
        {14, 0, schedule("setzi operand")},
        {256, 0, invalid("kernel input count exceeds u8")},
        {253, 0, invalid("kernel input register overflow")},
    };
    for (const auto& c : cases) {
        TileCode code;
        // The step has default-filled input and argument lists of the given lengths, and "k" is
        // the only symbol provided.
        const ComputeStep step{"k", 0, std::vector<std::uint32_t>(c.inputs), std::vector<std::uint32_t>(c.arguments), {}};
        EXPECT_EQ(emit_compute(code, 1, step, {{"k", 0x100}}).error(), c.expected);
    }
}

}  // namespace
}  // namespace codegen
