// The strict JSON parser: UTF-8 validation, grammar, duplicate keys, depth and size limits.
#include "codegen/io/json.hpp"

#include <array>
#include <unordered_set>
#include <utility>

namespace codegen::io {

// Scans the members in stored order and returns the value of the first member whose key matches,
// or nullptr when none does. Parsed objects never hold duplicate keys, so for them the first match
// is the only match.
const Json* Json::find(std::string_view key) const {
    for (const Member& member : object()) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

// Gives each kind a phrase with its article, for use inside messages. The return after the switch
// covers a value outside the listed enumerators.
std::string_view describe_kind(Json::Kind kind) {
    switch (kind) {
        case Json::Kind::Null: return "null";
        case Json::Kind::Boolean: return "a boolean";
        case Json::Kind::Number: return "a number";
        case Json::Kind::String: return "a string";
        case Json::Kind::Array: return "an array";
        case Json::Kind::Object: return "an object";
    }
    return "a value";
}

// Returns the byte length of a well-formed UTF-8 sequence starting at offset, or 0. The caller
// must ensure offset < text.size(). low and high narrow the range allowed for the second byte,
// which rejects overlong forms, surrogates and code points above U+10FFFF. Lead bytes C0, C1, F5
// to FF and bare continuation bytes fall to the final else. For example, E2 82 AC has lead E2, so
// the length is 3; the second byte 0x82 lies in 80..BF and AC is a continuation byte, so the
// result is 3.
std::size_t utf8_sequence_length(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[offset + k]); };
    const std::size_t available = text.size() - offset;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length check comes first so that a sequence cut off at the end of the text returns 0
    // instead of reading past it.
    if (available < length || byte(1) < low || byte(1) > high) return 0;
    // Only the second byte has a narrowed range; each later byte just needs the 10xxxxxx form.
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    return length;
}

std::string to_string(const JsonParseError& error) {
    return "line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ": " + error.message;
}

namespace {

// parse_json skips this prefix by starting the Parser after it, so lines and columns are counted
// from the first byte after it.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
    // The walk advances by whole sequences, so a continuation byte is accepted only inside a
    // sequence. A stray continuation byte reaches utf8_sequence_length as a lead byte and gets
    // length 0.
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string hex_byte(unsigned char byte) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    // Always two uppercase digits, for example 0x0A gives "0x0A".
    return std::string{"0x"} + digits[byte >> 4] + digits[byte & 0xF];
}

// A character as a message shows it: 'x' when printable ASCII, else its code point.
std::string describe_character(std::string_view text, std::size_t offset) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte >= 0x20 && byte < 0x7F) return std::string{"'"} + static_cast<char>(byte) + "'";
    // Other ASCII bytes, which are controls or DEL, use the last two digits of hex_byte: 0x09
    // gives "U+0009".
    if (byte < 0x80) return "U+00" + hex_byte(byte).substr(2);
    // A multi-byte character of valid UTF-8 (the whole text was checked first).
    std::uint32_t code = 0;
    // The lead byte gives the length, and 0x7F >> length masks its payload bits: 0x1F for 2, 0x0F
    // for 3, 0x07 for 4. For C3 A9: code = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which shows as
    // "U+00E9".
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    code = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length && offset + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
    }
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string hex;
    // Prints four hex digits for the Basic Multilingual Plane and six above it, so 0x1F600 becomes
    // "U+01F600".
    for (int shift = code > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex += digits[(code >> shift) & 0xF];
    return "U+" + hex;
}

// A recursive-descent reader over text_ that starts at start_. Each grammar method returns false
// on error after fail() records the offset and message. Every caller returns false at once, so the
// first error ends the parse, and document() turns it into a located JsonParseError.
class Parser {
public:
    Parser(std::string_view text, std::size_t start, const JsonLimits& limits)
        : text_(text), start_(start), position_(start), limits_(limits) {}

    std::expected<Json, JsonParseError> document() {
        skip_whitespace();
        // Input holding only whitespace, after any byte order mark, is reported at start_.
        if (position_ == text_.size()) return error_at(start_, "the input is empty; expected a JSON value");
        Json root;
        if (!value(root)) return error_at(failure_offset_, std::move(failure_message_));
        skip_whitespace();
        // A complete value followed by anything other than whitespace is rejected, for example "1
        // 2".
        if (position_ != text_.size()) return error_at(position_, "unexpected text after the JSON value");
        return root;
    }

    // The place of a byte offset: its line and its column in characters.
    JsonParseError locate(std::size_t offset, std::string message) const {
        JsonParseError error{1, 1, std::move(message)};
        std::size_t line_start = start_;
        for (std::size_t i = start_; i < offset && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++error.line;
                line_start = i + 1;
            }
        }
        for (std::size_t i = line_start; i < offset && i < text_.size(); ++i) {
            if (!is_continuation(static_cast<unsigned char>(text_[i]))) ++error.column;
        }
        return error;
    }

private:
    std::unexpected<JsonParseError> error_at(std::size_t offset, std::string message) const {
        return std::unexpected(locate(offset, std::move(message)));
    }

    // Always returns false, so that grammar methods can write `return fail(...)`.
    bool fail(std::size_t offset, std::string message) {
        failure_offset_ = offset;
        failure_message_ = std::move(message);
        return false;
    }

    bool at_end() const { return position_ >= text_.size(); }
    // The caller must check at_end() first.
    char peek() const { return text_[position_]; }

    // Skips only the four whitespace characters JSON allows.
    void skip_whitespace() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++position_;
    }

    // Chooses the rule by the first character. 't', 'f' and 'n' only pick a word; literal() checks
    // the whole word.
    bool value(Json& out) {
        if (at_end()) return fail(position_, "unexpected end of input; expected a value");
        switch (peek()) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = Json(std::move(text));
                return true;
            }
            case 't': return literal("true", Json(true), out);
            case 'f': return literal("false", Json(false), out);
            case 'n': return literal("null", Json(), out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail(position_, "unexpected character " + describe_character(text_, position_) +
                                           "; expected a value");
        }
    }

    bool literal(std::string_view word, Json value, Json& out) {
        // substr clamps at the end of the text, so a cut-off "nul" compares unequal instead of
        // reading past the end. "trueX" passes here, and the caller then rejects the X.
        if (text_.substr(position_, word.size()) != word) {
            return fail(position_, "invalid literal; expected true, false or null");
        }
        position_ += word.size();
        out = std::move(value);
        return true;
    }

    // Reports whether at least one digit was consumed.
    bool digits() {
        const std::size_t begin = position_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
        return position_ > begin;
    }

    // Accepts an optional '-', then either a single 0 or a digit run that does not start with 0,
    // an optional fraction and an optional exponent. The number is kept as its exact source text
    // inside Json::Number. "-0.5e+3" is accepted. "01" fails at its start, and "1." fails just
    // after the dot.
    bool number(Json& out) {
        const std::size_t begin = position_;
        if (peek() == '-') ++position_;
        if (at_end() || peek() < '0' || peek() > '9') return fail(position_, "expected a digit after '-'");
        if (peek() == '0') {
            ++position_;
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                return fail(begin, "a number may not start with a leading zero");
            }
        } else {
            digits();
        }
        if (!at_end() && peek() == '.') {
            ++position_;
            if (!digits()) return fail(position_, "expected a digit after the decimal point");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++position_;
            if (!digits()) return fail(position_, "expected a digit in the exponent");
        }
        out = Json(Json::Number{std::string(text_.substr(begin, position_ - begin))});
        return true;
    }

    // Returns -1 for any character that is not a hex digit.
    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u" at position_; advances past them.
    bool hex4(std::uint32_t& code) {
        // Reads one digit per loop. "00e9" yields 0xE9, and an error points at the first character
        // that is not a hex digit.
        code = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = at_end() ? -1 : hex_value(peek());
            if (digit < 0) return fail(position_, "expected four hexadecimal digits after \\u");
            code = (code << 4) | static_cast<std::uint32_t>(digit);
            ++position_;
        }
        return true;
    }

    // Standard UTF-8 encoding; for example 0xE9 becomes C3 A9. escape() never passes a surrogate
    // or a value above 0x10FFFF here.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // Entered with position_ on the backslash. Every error is reported at the backslash, even
    // after position_ has moved on.
    bool escape(std::string& out) {
        const std::size_t backslash = position_;
        ++position_;
        if (at_end()) return fail(backslash, "unterminated string");
        const char c = peek();
        ++position_;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default:
                // Only printable ASCII is echoed into the message. A control byte or non-ASCII
                // byte fails the range test whether char is signed or not, and gets the general
                // message.
                if (c > 0x20 && c < 0x7F) return fail(backslash, std::string{"invalid escape \\"} + c + " in a string");
                return fail(backslash, "invalid escape in a string");
        }
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        // A low surrogate that comes first, or that stands alone, has no pair.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail(backslash, "unpaired surrogate in a \\u escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(position_, 2) != "\\u") return fail(backslash, "unpaired surrogate in a \\u escape");
            position_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(backslash, "unpaired surrogate in a \\u escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    bool string(std::string& out) {
        // Entered on the opening quote. Text is appended to out, so out should start empty.
        const std::size_t quote = position_;
        ++position_;
        while (true) {
            // Copy the plain run up to the next quote, backslash or control character at once.
            const std::size_t run = position_;
            // The cast keeps bytes 0x80 and up from counting as controls. Those bytes belong to
            // UTF-8 that was already checked, so they are copied as they stand.
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) {
                ++position_;
            }
            out.append(text_.substr(run, position_ - run));
            // An unterminated string is reported at its opening quote, not at the end of the
            // input.
            if (at_end()) return fail(quote, "unterminated string");
            const char c = peek();
            if (c == '"') {
                ++position_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            return fail(position_, "control character " + describe_character(text_, position_) +
                                       " in a string; write it as an escape");
        }
    }

    // depth_ is increased before the test, so with max_depth 2, "[[1]]" passes and "[[[1]]]" fails
    // at the third '['.
    bool enter(std::size_t offset) {
        if (++depth_ > limits_.max_depth) {
            return fail(offset, "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
        }
        return true;
    }

    // The elements of an array or the members of an object, up to `close`: `element` reads one,
    // and the commas between them, the closing bracket and the nesting depth are handled here.
    template <class Element>
    bool elements(char close, std::string_view what, Element&& element) {
        // Entered on the opening bracket. depth_ drops again only on the successful paths.
        if (!enter(position_)) return false;
        ++position_;
        skip_whitespace();
        const std::string closing = std::string{"'"} + close + "'";
        // An empty container is handled here. In the loop below, a close bracket at an element
        // position can only follow a comma.
        if (!at_end() && peek() == close) {
            ++position_;
            --depth_;
            return true;
        }
        for (bool first = true;; first = false) {
            skip_whitespace();
            // Catches "[1,]": after the comma, ']' is found where an element should start.
            if (!first && !at_end() && peek() == close) return fail(position_, "trailing comma before " + closing);
            if (!element()) return false;
            skip_whitespace();
            if (at_end()) return fail(position_, "unexpected end of input; expected ',' or " + closing);
            if (peek() == close) break;
            // "[1 2]" reports: expected ',' or ']' after an array element, found '2'.
            if (peek() != ',') {
                return fail(position_, "expected ',' or " + closing + " after " + std::string(what) + ", found " +
                                           describe_character(text_, position_));
            }
            ++position_;
        }
        ++position_;
        --depth_;
        return true;
    }

    bool array(Json& out) {
        Json::Array items;
        // Each element is built in place at the back of items. out is assigned only on success and
        // is left as it was on failure.
        const bool read = elements(']', "an array element", [&] {
            items.emplace_back();
            return value(items.back());
        });
        if (read) out = Json(std::move(items));
        return read;
    }

    bool object(Json& out) {
        // Members stay in input order as a sequence. The position of a member in the input decides
        // nothing else.
        Json::Object members;
        // Small objects are searched directly; a large one (a symbol table) keeps a set of keys
        // so that finding duplicates stays linear.
        std::unordered_set<std::string> large_keys;
        constexpr std::size_t small_object = 16;
        const bool read = elements('}', "an object member", [&] {
            if (at_end()) return fail(position_, "unexpected end of input; expected a string key");
            if (peek() != '"') {
                return fail(position_, "expected a string key, found " + describe_character(text_, position_));
            }
            const std::size_t key_offset = position_;
            std::string key;
            if (!string(key)) return false;
            bool duplicate = false;
            // Below 16 members, a linear scan is used. When the 17th key arrives, the set is
            // filled once with the 16 keys already read, because it is still empty then. After
            // that it is never empty, so it is only added to.
            if (members.size() < small_object) {
                for (const Json::Member& member : members) duplicate = duplicate || member.key == key;
            } else {
                if (large_keys.empty()) {
                    for (const Json::Member& member : members) large_keys.insert(member.key);
                }
                duplicate = !large_keys.insert(key).second;
            }
            // The error points at the opening quote of the repeated key.
            if (duplicate) return fail(key_offset, "duplicate key \"" + key + "\"");
            skip_whitespace();
            if (at_end() || peek() != ':') return fail(position_, "expected ':' after the key \"" + key + "\"");
            ++position_;
            skip_whitespace();
            // The member is added with a null value first, and the nested value is then parsed
            // straight into it.
            members.push_back(Json::Member{std::move(key), Json()});
            return value(members.back().value);
        });
        if (read) out = Json(std::move(members));
        return read;
    }

    // text_ is the whole input, including any byte order mark, while start_ is where parsing
    // begins. limits_ is a reference, so the JsonLimits passed in must outlive the Parser; in
    // parse_json both live for the whole call.
    std::string_view text_;
    std::size_t start_;
    std::size_t position_;
    const JsonLimits& limits_;
    // The number of containers currently open.
    std::size_t depth_ = 0;
    std::size_t failure_offset_ = 0;
    std::string failure_message_;
};

}  // namespace

// The checks run in order: size, then UTF-8 over the whole text, then grammar. Because the text is
// fully validated first, describe_character and string() can treat any byte at or above 0x80 as
// part of a valid character. The size limit also counts the bytes of the byte order mark.
std::expected<Json, JsonParseError> parse_json(std::string_view text, const JsonLimits& limits) {
    const std::size_t start = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
    Parser parser(text, start, limits);
    if (text.size() > limits.max_bytes) {
        // A text that is too large is reported at the offset max_bytes, that is, the first byte
        // past the limit.
        return std::unexpected(parser.locate(limits.max_bytes, "the input is larger than the limit of " +
                                                                   std::to_string(limits.max_bytes) + " bytes"));
    }
    if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        return std::unexpected(
            parser.locate(bad, "invalid UTF-8 (byte " + hex_byte(static_cast<unsigned char>(text[bad])) + ")"));
    }
    return parser.document();
}

}  // namespace codegen::io
