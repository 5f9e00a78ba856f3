// CODEGEN_TRY and CODEGEN_CHECK pass the first error up unchanged and run nothing after it.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "codegen/support/try.hpp"

namespace codegen::support {
namespace {

// Accepts only non-empty text made of digits, so a sign or a space is an error; the error quotes
// the text, so "x" gives not a number: "x".
std::expected<int, std::string> parse(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected("not a number: \"" + text + "\"");
    }
    return std::stoi(text);
}

// Fails only for zero; an empty std::expected<void> means the value passed.
std::expected<void, std::string> positive(int value) {
    if (value == 0) return std::unexpected(std::string("zero"));
    return {};
}

// Sums the numbers, recording each one it reaches.
std::expected<int, std::string> sum(const std::vector<std::string>& texts, std::vector<int>& reached) {
    int total = 0;
    for (const std::string& text : texts) {
        // On an error sum returns it at once, so for "1", "x", "y" the error names "x" and "y" is
        // never parsed.
        CODEGEN_TRY(value, parse(text));
        // For "4", "0", "x" the zero fails here, before it is recorded, so reached stays {4} and
        // "x" is never parsed.
        CODEGEN_CHECK(positive(value));
        reached.push_back(value);
        total += value;
    }
    return total;
}

TEST(ErrorPassing, ReturnsTheFirstErrorAndStopsThere) {
    struct Case {
        std::vector<std::string> texts;
        std::expected<int, std::string> result;
        std::vector<int> reached;
    };
    // An empty list sums to 0 and reaches nothing.
    const std::vector<Case> cases = {
        {{}, 0, {}},
        {{"1", "2"}, 3, {1, 2}},
        {{"1", "x", "y"}, std::unexpected("not a number: \"x\""), {1}},
        {{"4", "0", "x"}, std::unexpected("zero"), {4}},
    };
    for (const Case& c : cases) {
        std::vector<int> reached;
        EXPECT_EQ(sum(c.texts, reached), c.result);
        EXPECT_EQ(reached, c.reached);
    }
}

}  // namespace
}  // namespace codegen::support
