// The strict JSON parser: faults and their places, exact values, limits, and no crash on any input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/io/graph_file.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/json_form.hpp"

namespace codegen::io {
namespace {

// One malformed text with the 1-based line and column the parser must report, and its exact
// message.
struct Malformed {
    std::string text;
    std::size_t line;
    std::size_t column;
    std::string message;
};

TEST(JsonParser, MalformedTextIsRefusedWithItsPlace) {
    // The place is where the fault is seen. Whitespace-only input reports its start, and a
    // trailing comma reports the closing bracket after it. A duplicate key reports the opening
    // quote of its second use, an unterminated string its opening quote, and a bad escape its
    // backslash. A bad hexadecimal digit reports that digit, and invalid UTF-8 reports the first
    // byte of the bad sequence, which the message names.
    const std::vector<Malformed> cases = {
        {"", 1, 1, "the input is empty; expected a JSON value"},
        {" \n\t ", 1, 1, "the input is empty; expected a JSON value"},
        {"[", 1, 2, "unexpected end of input; expected a value"},
        {"{\"a\": 1,}", 1, 9, "trailing comma before '}'"},
        {"[1, 2,]", 1, 7, "trailing comma before ']'"},
        {"{\"a\" 1}", 1, 6, "expected ':' after the key \"a\""},
        {"{\"a\": 1, \"a\": 2}", 1, 10, "duplicate key \"a\""},
        {"{1: 2}", 1, 2, "expected a string key, found '1'"},
        {"{\n  \"a\": [1 2]\n}", 2, 11, "expected ',' or ']' after an array element, found '2'"},
        {"[1]\n[2]", 2, 1, "unexpected text after the JSON value"},
        {"[01]", 1, 2, "a number may not start with a leading zero"},
        {"[+1]", 1, 2, "unexpected character '+'; expected a value"},
        {"[NaN]", 1, 2, "unexpected character 'N'; expected a value"},
        {"[tru]", 1, 2, "invalid literal; expected true, false or null"},
        {"-", 1, 2, "expected a digit after '-'"},
        {"1.", 1, 3, "expected a digit after the decimal point"},
        {"1e+", 1, 4, "expected a digit in the exponent"},
        {"\"abc", 1, 1, "unterminated string"},
        {"\"a\tb\"", 1, 3, "control character U+0009 in a string; write it as an escape"},
        {"\"\\x\"", 1, 2, "invalid escape \\x in a string"},
        {"\"\\u12g4\"", 1, 6, "expected four hexadecimal digits after \\u"},
        {"\"\\ud800\"", 1, 2, "unpaired surrogate in a \\u escape"},
        {"\"\\udc00\"", 1, 2, "unpaired surrogate in a \\u escape"},
        // Non-UTF-8: a stray byte, an overlong form, an encoded surrogate, a cut sequence.
        {"[\"\xff\"]", 1, 3, "invalid UTF-8 (byte 0xFF)"},
        {"[\"\xc0\xaf\"]", 1, 3, "invalid UTF-8 (byte 0xC0)"},
        {"\"\xed\xa0\x80\"", 1, 2, "invalid UTF-8 (byte 0xED)"},
        {"\"\xe2\x82", 1, 2, "invalid UTF-8 (byte 0xE2)"},
        // Columns count characters, not bytes; a byte order mark is skipped.
        {"[\"\xc3\xa9\", x]", 1, 7, "unexpected character 'x'; expected a value"},
        {"\xef\xbb\xbf[1,]", 1, 4, "trailing comma before ']'"},
    };
    for (const Malformed& malformed : cases) {
        const auto parsed = parse_json(malformed.text);
        ASSERT_FALSE(parsed.has_value()) << malformed.text;
        // Line, column and message are compared together; on failure the case text and the error's
        // printed form are shown.
        EXPECT_EQ(parsed.error(), (JsonParseError{malformed.line, malformed.column, malformed.message}))
            << malformed.text << "\n" << to_string(parsed.error());
    }
}

TEST(JsonParser, ValuesAreExactAndKeepTheirOrder) {
    const auto parsed = parse_json(
        R"({"big": 18446744073709551615, "huge": 123456789012345678901234567890, "neg": -12,
            "text": "a\u00e9\ud83d\ude00\n\"\/", "list": [true, false, null, 1.5e3], "empty": {}})");
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    const Json::Object& members = parsed->object();
    std::vector<std::string> keys;
    for (const Json::Member& member : members) keys.push_back(member.key);
    // Members come back in document order, not sorted by key.
    EXPECT_EQ(keys, (std::vector<std::string>{"big", "huge", "neg", "text", "list", "empty"}));
    EXPECT_EQ(parsed->find("big")->number_literal(), "18446744073709551615");
    EXPECT_EQ(parsed->find("huge")->number_literal(), "123456789012345678901234567890");
    EXPECT_EQ(parsed->find("text")->string(), "a\xc3\xa9\xf0\x9f\x98\x80\n\"/");
    // find returns null for an absent key rather than failing.
    EXPECT_EQ(parsed->find("missing"), nullptr);
    // Written back, the document keeps every literal, escape-free where it can be.
    EXPECT_EQ(to_json(*parsed),
              "{\"big\": 18446744073709551615, \"huge\": 123456789012345678901234567890, \"neg\": -12, "
              "\"text\": \"a\xc3\xa9\xf0\x9f\x98\x80\\n\\\"/\", \"list\": [true, false, null, 1.5e3], "
              "\"empty\": {}}");
}

TEST(JsonParser, LimitsBoundDepthSizeAndLargeObjects) {
    // nested(d) builds d opening brackets followed by d closing ones, which is d levels of
    // nesting.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)).has_value());
    const auto deep = parse_json(nested(100000));
    ASSERT_FALSE(deep.has_value());
    // 128 levels are accepted, and the refusal is placed at column 129, the first bracket past the
    // limit.
    EXPECT_EQ(deep.error(), (JsonParseError{1, 129, "nesting deeper than 128 levels"}));

    // The input is 15 bytes against a 10-byte limit, and the error sits at column 11, the first
    // byte beyond that limit.
    const auto large = parse_json("[1, 2, 3, 4, 5]", JsonLimits{10, 128});
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), (JsonParseError{1, 11, "the input is larger than the limit of 10 bytes"}));

    // Past a few members, duplicates are found through a set of keys; the answer is the same.
    std::string object = "{";
    for (int i = 0; i < 40; ++i) object += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // With 40 members before the last key, duplicate detection runs past its small-object path. A
    // fresh key is accepted, and a repeat of k3 is refused by name.
    EXPECT_TRUE(parse_json(object + "\"last\": 0}").has_value());
    const auto duplicate = parse_json(object + "\"k3\": 0}");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().message, "duplicate key \"k3\"");
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysValidUtf8) {
    std::string out;
    write_json_string(out, std::string_view("q\"b\\s\n\t\x01\x7f\xc3\xa9\xff\xe2\x82", 14));
    EXPECT_EQ(out, "\"q\\\"b\\\\s\\n\\t\\u0001\x7f\xc3\xa9\\ufffd\\ufffd\\ufffd\"");
    EXPECT_TRUE(parse_json(out).has_value());
}

// Mutations of a valid graph file: the parser and the graph file reader answer every one of them
// with a value or an error, and whatever parses is written back to the same document.
TEST(JsonParser, NoInputCrashesTheParserOrTheGraphReader) {
    // The seed is a valid graph file with both input kinds, a value sequence, a repeat with
    // carried, invariant and iterated values, and a gelu, so mutations can reach each part of the
    // reader.
    const std::string seed = R"({"tile_count": 4,
      "inputs": [{"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": {"F8F143": {"scale_exponent": -3}}, "layout": {"amp_left": 64}}},
                 {"name": "w", "kind": "Parameter", "shape": [16, 16], "format": {"precision": "F16", "layout": "replicated"}}],
      "operations": [{"op": "value_sequence", "name": "s", "values": ["w", "w"]},
                     {"op": "repeat", "count": 2, "carried": ["x"], "invariants": ["w"], "iterated": ["s"],
                      "arguments": ["h", "i", "v"], "body": [{"op": "gemm", "inputs": ["h", "v"], "result": "g"},
                      {"op": "add", "inputs": ["g", "h"], "result": "a"}], "yields": ["a"], "results": ["r"]},
                     {"op": "gelu", "inputs": ["r"], "result": "z"}],
      "outputs": ["z", "r"]})";
    ASSERT_TRUE(parse_json(seed).has_value());
    ASSERT_TRUE(read_graph_file(*parse_json(seed)).has_value());

    // A 64-bit xorshift generator with a fixed seed, so every run makes the same 4000 mutated
    // texts; next(bound) returns a value in [0, bound).
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&](std::uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % bound);
    };
    // These characters steer a mutation into JSON punctuation, numbers, escapes and literals, and
    // they add multi-byte and invalid bytes.
    constexpr std::string_view alphabet = "{}[]\",:0123456789-+.eE \\utfnl\xc3\xa9\xff\x80";
    int parsed_count = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seed;
        // Each round makes one to four mutations. The loop stops once the text is empty, because
        // next(0) would take a remainder by zero.
        const std::size_t mutations = 1 + next(4);
        for (std::size_t m = 0; m < mutations && !text.empty(); ++m) {
            const std::size_t at = next(text.size());
            switch (next(4)) {
                case 0: text[at] = alphabet[next(alphabet.size())]; break;
                case 1: text.erase(at, 1 + next(8)); break;
                // Inserts a copy of up to 23 characters taken from elsewhere in the text.
                case 2: text.insert(at, text.substr(next(text.size()), next(24))); break;
                default: text.resize(at); break;
            }
        }
        const auto document = parse_json(text);
        // Refusal is an allowed answer; only a crash would fail the test here.
        if (!document) continue;
        ++parsed_count;
        // Whatever parses must survive writing and re-reading as an equal document.
        EXPECT_EQ(parse_json(to_json(*document)), document) << text;
        // The answers of the reader and the builder are not checked, only that they return.
        if (const auto file = read_graph_file(*document)) (void)build_graph(*file);
    }
    // At least one mutated text must parse, so that the round trip and the graph reader were
    // actually reached.
    EXPECT_GT(parsed_count, 0);
}

}  // namespace
}  // namespace codegen::io
