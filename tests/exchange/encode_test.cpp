// Instruction words and operand refusals of every encoder, and the encoders' error text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vek_exchange/encode.hpp"

namespace vek_exchange {
namespace {

// One encoder call with either the word it must produce or the Schedule message it must be refused
// with.
struct EncodeCase {
    const char* label;
    Encoded result;
    std::variant<std::uint32_t, const char*> expected;  // the word, or the Schedule message
};

// When add gets both register 16 and an out-of-range immediate, the immediate message wins, so the
// immediate is checked first.
TEST(Encoders, WordsAndRefusals) {
    // Registers run 0 to 15 in every encoder. setzi takes 20-bit immediates (0xFFFFF accepted,
    // 0x100000 refused), add a signed 16-bit one (-32768 to 32767), and shift, load and store
    // 12-bit ones (0xFFF accepted, 0x1000 refused). brz and call need a multiple of four below
    // 0x200000, so 0x1FFFFC is the highest and 6 or 0x60002 are refused.
    const std::vector<EncodeCase> cases = {
        {"branch", encode_br_m(0), 0x43000000U},
        {"branch r15", encode_br_m(15), 0x43F00000U},
        {"branch register 16", encode_br_m(16), "branch register"},
        {"setzi widest", encode_setzi_m(2, 0xFFFFF), 0x192FFFFFU},
        {"setzi immediate too wide", encode_setzi_m(2, 0x100000), "setzi operand"},
        {"setzi register 16", encode_setzi_m(16, 0), "setzi operand"},
        {"put special", encode_put_special_m(167, 15), 0x43F080A7U},
        {"put special any byte", encode_put_special_m(255, 0), 0x430080FFU},
        {"put register 16", encode_put_special_m(167, 16), "put source register"},
        {"add minus one", encode_add_m_immediate(1, 2, -1), 0x2221FFFFU},
        {"add lowest", encode_add_m_immediate(0, 0, -32768), 0x22008000U},
        {"add highest", encode_add_m_immediate(0, 0, 32767), 0x22007FFFU},
        {"add too high", encode_add_m_immediate(0, 0, 32768), "add immediate operand"},
        {"add too low", encode_add_m_immediate(0, 0, -32769), "add immediate operand"},
        {"add immediate before register", encode_add_m_immediate(16, 0, 32768), "add immediate operand"},
        {"add bad destination", encode_add_m_immediate(16, 0, 0), "add register operand"},
        {"add bad source", encode_add_m_immediate(0, 16, 0), "add register operand"},
        {"brz highest target", encode_brz_m_immediate(0, 0x1FFFFC), 0x1307FFFFU},
        {"brz register field", encode_brz_m_immediate(3, 8), 0x13300002U},
        {"brz target out of range", encode_brz_m_immediate(0, 0x200000), "brz operand"},
        {"brz target unaligned", encode_brz_m_immediate(0, 6), "brz operand"},
        {"brz register 16", encode_brz_m_immediate(16, 0), "brz operand"},
        {"shift left", encode_shl_m_immediate(0, 0, 12), 0x4200A00CU},
        {"shift left fields", encode_shl_m_immediate(1, 2, 0xFFF), 0x4221AFFFU},
        {"shift amount too wide", encode_shl_m_immediate(0, 0, 0x1000), "shift-left operand"},
        {"shift destination 16", encode_shl_m_immediate(16, 0, 0), "shift-left operand"},
        {"shift source 16", encode_shl_m_immediate(0, 16, 0), "shift-left operand"},
        {"call", encode_call_m_immediate(10, 0x60000), 0x18A18000U},
        {"call highest target", encode_call_m_immediate(7, 0x1FFFFC), 0x1877FFFFU},
        {"call target out of range", encode_call_m_immediate(10, 0x200000), "call operand"},
        {"call target unaligned", encode_call_m_immediate(10, 0x60002), "call operand"},
        {"call register 16", encode_call_m_immediate(16, 0), "call operand"},
        {"load", encode_ld32_m_immediate(0, 11, 15, 0), 0x01B0F000U},
        {"load fields", encode_ld32_m_immediate(1, 2, 3, 0xFFF), 0x01213FFFU},
        {"load offset too wide", encode_ld32_m_immediate(0, 11, 15, 0x1000), "ld32 operand"},
        {"load destination 16", encode_ld32_m_immediate(16, 0, 0, 0), "ld32 operand"},
        {"load delta 16", encode_ld32_m_immediate(0, 0, 16, 0), "ld32 operand"},
        {"store", encode_st32_m_immediate(0, 11, 15, 0), 0x4FB0F000U},
        {"store fields", encode_st32_m_immediate(1, 2, 3, 0xFFF), 0x4F213FFFU},
        {"store offset too wide", encode_st32_m_immediate(0, 11, 15, 0x1000), "st32 operand"},
        {"store base 16", encode_st32_m_immediate(0, 16, 0, 0), "st32 operand"},
    };
    // std::get_if picks the branch: an expected word or an expected message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (const auto* word = std::get_if<std::uint32_t>(&c.expected)) {
            // gtest evaluates the streamed message only on failure, so to_string runs only when
            // there is an error to read.
            ASSERT_TRUE(c.result.has_value()) << to_string(c.result.error());
            // std::hex prints a mismatched word in hex, matching the literals.
            EXPECT_EQ(*c.result, *word) << std::hex << *c.result;
        } else {
            // Likewise *c.result is printed only when the assertion fails, which is exactly when a
            // value exists.
            ASSERT_FALSE(c.result.has_value()) << std::hex << *c.result;
            // Refusals compare as whole ExchangeErrors, so both the Schedule variant and its
            // message must match.
            EXPECT_EQ(c.result.error(), ExchangeError(ExchangeError::Schedule{std::get<const char*>(c.expected)}));
        }
    }
}

// The unchecked forms assemble the same words as the checked encoders for valid operands.
TEST(Encoders, RawFormsSkipValidation) {
    EXPECT_EQ(br_m(0), 0x43000000U);
    EXPECT_EQ(br_m(7), 0x43700000U);
    // 0x70000 fits the 20-bit field and leaves the register field untouched.
    EXPECT_EQ(setzi_m(2, 0x70000), 0x19270000U);
    // The immediate is ORed in unchanged, spilling into the register field.
    EXPECT_EQ(setzi_m(0, 0x100000), 0x19100000U);
}

TEST(ExchangeErrorForm, TagsFollowDeclarationOrderAndTextNamesTheVariant) {
    // Tags count up from 0 in declaration order. The text is the variant name with any payload in
    // parentheses, and Schedule messages are quoted with their quotes and backslashes escaped, as
    // the second Schedule case shows.
    const std::vector<std::tuple<ExchangeError, std::uint16_t, std::string>> cases = {
        {ExchangeError::Tile{3}, 0, "Tile(3)"},
        {ExchangeError::DuplicateTile{}, 1, "DuplicateTile"},
        {ExchangeError::Count{70000}, 2, "Count(70000)"},
        {ExchangeError::ReceiverSet{}, 3, "ReceiverSet"},
        {ExchangeError::Schedule{"call operand"}, 4, "Schedule(\"call operand\")"},
        {ExchangeError::Schedule{"a \"b\" \\"}, 4, R"(Schedule("a \"b\" \\"))"},
        {ExchangeError::Address{393216}, 5, "Address(393216)"},
        {ExchangeError::HostPacket{}, 6, "HostPacket"},
    };
    for (const auto& [error, tag, text] : cases) {
        EXPECT_EQ(error.tag(), tag);
        EXPECT_EQ(to_string(error), text);
        std::ostringstream stream;
        // The stream operator must give exactly the to_string text.
        stream << error;
        EXPECT_EQ(stream.str(), text);
    }
    // Equality looks at the message, not just the variant.
    EXPECT_NE(ExchangeError(ExchangeError::Schedule{"brz operand"}),
              ExchangeError(ExchangeError::Schedule{"call operand"}));
}

}  // namespace
}  // namespace vek_exchange
