// Validation of placed tile programs, symbol lookup, defaults and the records' text form.
#include <gtest/gtest.h>

#include "programs.hpp"

namespace codegen {
namespace {

using testing::gemm_step;

// Makes `inputs` input addresses and `arguments` argument values, and the register count in the
// messages is their sum: kernel(2, 6) needs 8.
ComputeStep kernel(std::size_t inputs, std::size_t arguments, std::string symbol = "gemm") {
    return ComputeStep{std::move(symbol), 0x70000, std::vector<std::uint32_t>(inputs, 0x71000),
                       std::vector<std::uint32_t>(arguments, 1), {}};
}

// Steps are checked in order, and each step reports only its first fault. An exchange at address 3
// with an empty row reports alignment rather than length, and an empty symbol is reported before
// the register count.
TEST(Validate, ReportsTheFirstFaultOfTheFirstBadStep) {
    const std::vector<std::pair<std::vector<TileStep>, const char*>> cases = {
        {{ExchangeStep{3, {}, {}}}, "exchange row address is not word aligned"},
        {{ExchangeStep{0x60000, std::vector<std::uint32_t>(8), {}}}, "exchange row has 8 words, expected 9"},
        {{ExchangeStep{0x60000, std::vector<std::uint32_t>(10), {}}}, "exchange row has 10 words, expected 9"},
        {{kernel(1, 0, "")}, "compute symbol is empty"},
        {{kernel(0, 0, "")}, "compute symbol is empty"},
        {{kernel(2, 6)}, "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
        {{kernel(0, 1)}, "kernel gemm needs 1 input/argument registers; 1..=7 are supported"},
        {{kernel(0, 0, "k")}, "kernel k needs 0 input/argument registers; 1..=7 are supported"},
        {{gemm_step(), ExchangeStep{0x60000, {}, {}}, kernel(0, 0)}, "exchange row has 0 words, expected 9"},
        // A repeat's steps are checked where the repeat stands, before the steps after it.
        {{gemm_step(), RepeatStep{3, {gemm_step(), kernel(2, 6)}}, ExchangeStep{3, {}, {}}},
         "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
    };
    for (const auto& [steps, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(validate(TileProgram{7, steps}).error(), invalid(message));
    }
}

// Repeats nested `depth` deep around one kernel.
TileStep nested(std::size_t depth) {
    // nested(0) is the bare kernel, and each further level wraps the previous step in a repeat of
    // count 2.
    TileStep step = gemm_step();
    for (std::size_t i = 0; i < depth; ++i) step = RepeatStep{2, {std::move(step)}};
    return step;
}

TEST(Validate, RepeatsNestAtMostTheDepthTheStackAllows) {
    // Exactly max_repeat_depth levels pass. One more is refused, and the message names the limit
    // of 64.
    EXPECT_TRUE(validate(TileProgram{7, {nested(max_repeat_depth)}}).has_value());
    EXPECT_EQ(validate(TileProgram{7, {nested(max_repeat_depth + 1)}}).error(),
              invalid("repeat steps nest deeper than 64"));
}

// validate checks only shapes and counts. An empty program passes, 7 registers pass, and an
// exchange at 0x200000 passes here even though the call encoder refuses that target.
TEST(Validate, AcceptsWhatFitsTheRegistersWithoutLookingAtAddresses) {
    EXPECT_TRUE(validate(TileProgram{}).has_value());
    EXPECT_TRUE(validate(TileProgram{1, {kernel(2, 5), kernel(7, 0), kernel(1, 0)}}).has_value());
    EXPECT_TRUE(validate(TileProgram{1, {ExchangeStep{0x200000, std::vector<std::uint32_t>(9), {}}}}).has_value());
}

TEST(Symbols, LookupReportsTheMissingName) {
    const SymbolMap symbols = {{"vek_stack_static_complete", 0x50004}};
    // complete_symbol is the same string used as the key here, so the lookup returns 0x50004. With
    // an empty map, the error names the symbol that was missing.
    EXPECT_EQ(symbol(symbols, complete_symbol), 0x50004U);
    EXPECT_EQ(symbol({}, "vek_stack_static_complete").error(),
              invalid("missing runtime symbol vek_stack_static_complete"));
}

TEST(EmitRecords, DefaultsAndTextForm) {
    // Default options are code address 0, one invocation and no profile addresses.
    EXPECT_EQ(CodegenOptions{}, (CodegenOptions{0, 1, std::nullopt, std::nullopt}));
    EXPECT_EQ(HostProgram{}, (HostProgram{{}, {}, {}}));
    EXPECT_EQ(to_string(CodegenOptions{}),
              "CodegenOptions { code_address: 0, invocations: 1, initial_profile_address: None, "
              "final_profile_address: None }");
    const TileProgram program{7, {ExchangeStep{16, {1}, {std::nullopt, 5}}, kernel(1, 1, "k")}};
    // Numbers print in decimal, so 458752 is 0x70000 and 462848 is 0x71000. Absent optionals print
    // as None and present ones as Some(...).
    EXPECT_EQ(to_string(program),
              "TileProgram { tile: 7, steps: [Exchange(ExchangeStep { address: 16, row: [1], profile: StepProfile { "
              "before: None, after: Some(5) } }), Compute(ComputeStep { symbol: \"k\", output_address: 458752, "
              "input_addresses: [462848], arguments: [1], profile: StepProfile { before: None, after: None } })] }");
    EXPECT_EQ(to_string(HostProgram{{HostPhase{4, true, 8}}, {}, {HostPhase{}}}),
              "HostProgram { initialize: [HostPhase { address: 4, active: true, run_table: Some(8) }], inputs: [], "
              "outputs: [HostPhase { address: 0, active: false, run_table: None }] }");
    EXPECT_EQ(to_string(GeneratedProgram{{3, 0, 0, 67}, {PlacedExchangeRow{8, {1, 2}}}}),
              "GeneratedProgram { bytes: [3, 0, 0, 67], exchange_rows: [PlacedExchangeRow { address: 8, words: [1, 2] "
              "}] }");
    EXPECT_EQ(to_string(TileCode{{1}}), "TileCode { words: [1] }");
}

}  // namespace
}  // namespace codegen
