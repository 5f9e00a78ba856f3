// The tile code builder: word sequences of each append, refusals that append nothing, addresses.
#include <gtest/gtest.h>

#include <functional>

#include "codegen/emit.hpp"

namespace codegen {
namespace {

using Words = std::vector<std::uint32_t>;
using Schedule = vek_exchange::ExchangeError::Schedule;

// One append to try: the builder call to make, and the words it must add after whatever the code
// already holds.
struct AppendCase {
    const char* label;
    std::function<TileCode::Appended(TileCode&)> append;
    Words words;
};

// setzi changes form at 20 bits. 0xFFFFF fits one word, while 0x100000 and above take three words,
// high part first and low 12 bits last; for example, 0x12345678 gives 0x19012345 and ends with
// 0x22000678. jump loads its target into r0 this way and adds one jump word, so a far jump is four
// words.
TEST(TileCode, AppendsTheWordsOfEachInstruction) {
    const std::vector<AppendCase> cases = {
        {"raw word", [](TileCode& c) { return c.instruction(0x41800003); }, {0x41800003}},
        {"load", [](TileCode& c) { return c.ld32(0, 11, 15, 0); }, {0x01B0F000}},
        {"store", [](TileCode& c) { return c.st32(0, 11, 15, 0); }, {0x4FB0F000}},
        {"special", [](TileCode& c) { return c.put_special(166, 8); }, {0x438080A6}},
        {"add", [](TileCode& c) { return c.add_immediate(11, 11, -8); }, {0x22BBFFF8}},
        {"branch if zero", [](TileCode& c) { return c.brz(0, 0x52040); }, {0x13014810}},
        {"call takes target first", [](TileCode& c) { return c.call(0x60000, 10); }, {0x18A18000}},
        {"narrow setzi", [](TileCode& c) { return c.setzi(2, 0x70000); }, {0x19270000}},
        {"widest narrow setzi", [](TileCode& c) { return c.setzi(0, 0xFFFFF); }, {0x190FFFFF}},
        {"narrowest wide setzi", [](TileCode& c) { return c.setzi(0, 0x100000); },
         {0x19000100, 0x4200A00C, 0x22000000}},
        {"wide setzi", [](TileCode& c) { return c.setzi(0, 0x12345678); }, {0x19012345, 0x4200A00C, 0x22000678}},
        {"all ones", [](TileCode& c) { return c.setzi(5, 0xFFFFFFFF); }, {0x195FFFFF, 0x4255A00C, 0x22550FFF}},
        {"jump", [](TileCode& c) { return c.jump(0x50004); }, {0x19050004, 0x43000000}},
        {"far jump", [](TileCode& c) { return c.jump(0x100000); }, {0x19000100, 0x4200A00C, 0x22000000, 0x43000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The code starts with a sentinel word, so each case also shows that appends go after
        // existing words and leave them unchanged.
        TileCode code{{0xAAAAAAAA}};
        ASSERT_TRUE(c.append(code).has_value());
        Words expected{0xAAAAAAAA};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(code.words, expected);
    }
}

// Each refusal leaves the code at {1, 2} and returns a Schedule error naming the operand. Examples
// are a call target that is not a multiple of 4 (0x60002), a target of 0x200000, register 16, or
// an add immediate of 40000 where -8 encodes.
TEST(TileCode, RefusedOperandsAppendNothing) {
    const std::vector<std::pair<std::function<TileCode::Appended(TileCode&)>, const char*>> cases = {
        {[](TileCode& c) { return c.call(0x60002, 10); }, "call operand"},
        {[](TileCode& c) { return c.call(0x200000, 10); }, "call operand"},
        {[](TileCode& c) { return c.setzi(16, 1); }, "setzi operand"},
        {[](TileCode& c) { return c.setzi(16, 0x12345678); }, "setzi operand"},
        {[](TileCode& c) { return c.add_immediate(0, 0, 40000); }, "add immediate operand"},
        {[](TileCode& c) { return c.brz(0, 0x200000); }, "brz operand"},
        {[](TileCode& c) { return c.ld32(0, 0, 0, 0x1000); }, "ld32 operand"},
        {[](TileCode& c) { return c.st32(16, 0, 0, 0); }, "st32 operand"},
        {[](TileCode& c) { return c.put_special(1, 16); }, "put source register"},
    };
    for (const auto& [append, message] : cases) {
        SCOPED_TRACE(message);
        TileCode code{{1, 2}};
        const auto result = append(code);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodegenError(vek_exchange::ExchangeError(Schedule{message})));
        EXPECT_EQ(code.words, (Words{1, 2}));
    }
}

// address(base) is base plus 4 per word held, that is, where the next word would go: 9 words from
// 0x52000 give 0x52024. One word from 0xFFFFFFF8 gives 0xFFFFFFFC, but two words from either base
// would pass 2^32, so they are refused rather than wrapped.
TEST(TileCode, AddressIsBasePlusFourPerWordAndOverflowIsRefused) {
    TileCode code;
    EXPECT_EQ(code.address(0x52000), 0x52000U);
    code.words.resize(9);
    EXPECT_EQ(code.address(0x52000), 0x52024U);
    code.words.resize(1);
    EXPECT_EQ(code.address(0xFFFFFFF8), 0xFFFFFFFCU);
    code.words.resize(2);
    for (const std::uint32_t base : {0xFFFFFFF8U, 0xFFFFFFFCU}) {
        EXPECT_EQ(code.address(base).error(), invalid("generated code address overflow"));
    }
}

// An ExchangeError converts implicitly into the Exchange alternative with an equal value, and
// to_string prints it nested in Exchange(...). invalid() also takes a string built at run time and
// equals an Invalid made from that string directly.
TEST(CodegenErrors, ExchangeErrorsConvertUnchangedAndPrintNested) {
    const vek_exchange::ExchangeError schedule = Schedule{"call operand"};
    const CodegenError converted = schedule;
    ASSERT_TRUE(converted.is<CodegenError::Exchange>());
    EXPECT_EQ(converted.get_if<CodegenError::Exchange>()->error, schedule);
    EXPECT_EQ(to_string(converted), "Exchange(Schedule(\"call operand\"))");
    EXPECT_EQ(to_string(invalid("tile 7 references missing kernel symbol gemm")),
              "Invalid(\"tile 7 references missing kernel symbol gemm\")");
    const std::string owned = "exchange row has " + std::to_string(8) + " words";
    EXPECT_EQ(invalid(owned), CodegenError(CodegenError::Invalid{owned}));
}

// The encoders print without this library; the generic printer walks the description that the
// emission headers give. Both must say the same for every variant.
TEST(CodegenErrors, BothTextFormsOfExchangeErrorAgree) {
    using E = vek_exchange::ExchangeError;
    // Every ExchangeError alternative appears once, and the Schedule text contains quotes, so the
    // two printers must also agree on escaping.
    for (const E& error : {E(E::Tile{3}), E(E::DuplicateTile{}), E(E::Count{9}), E(E::ReceiverSet{}),
                           E(Schedule{"brz \"operand\""}), E(E::Address{0x60000}), E(E::HostPacket{})}) {
        const std::string own = vek_exchange::to_string(error);
        EXPECT_EQ(text::to_string(error), own);
        EXPECT_EQ(text::to_string(CodegenError(error)), "Exchange(" + own + ")");
    }
}

}  // namespace
}  // namespace codegen
