// A JSON document as the driver reads it, and the strict parser that makes one from text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace codegen::io {

// One JSON value. Numbers keep their literal text, so that every integer is exact whatever its
// size and the reader of a field decides which range it accepts. Object members keep file order.
class Json {
public:
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

    struct Number {
        std::string literal;
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Member;
    using Array = std::vector<Json>;
    using Object = std::vector<Member>;

    // Defined after Member, which the variant needs complete wherever it is built or copied.
    Json();
    explicit Json(bool value);
    explicit Json(Number number);
    explicit Json(std::string text);
    explicit Json(const char* text);
    explicit Json(Array items);
    explicit Json(Object members);

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool is(Kind kind) const noexcept { return this->kind() == kind; }

    // Each accessor requires the matching kind.
    bool boolean() const { return std::get<bool>(value_); }
    const std::string& number_literal() const { return std::get<Number>(value_).literal; }
    const std::string& string() const { return std::get<std::string>(value_); }
    const Array& array() const { return std::get<Array>(value_); }
    const Object& object() const { return std::get<Object>(value_); }

    // The member named `key` of an object, or nullptr; keys are unique in a parsed document.
    const Json* find(std::string_view key) const;

    friend bool operator==(const Json&, const Json&);

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> value_;
};

struct Json::Member {
    std::string key;
    Json value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Json::Json() : value_(nullptr) {}
inline Json::Json(bool value) : value_(value) {}
inline Json::Json(Number number) : value_(std::move(number)) {}
inline Json::Json(std::string text) : value_(std::move(text)) {}
inline Json::Json(const char* text) : value_(std::string(text)) {}
inline Json::Json(Array items) : value_(std::move(items)) {}
inline Json::Json(Object members) : value_(std::move(members)) {}

inline bool operator==(const Json& a, const Json& b) { return a.value_ == b.value_; }

// "null", "a boolean", "a number", "a string", "an array" or "an object": for messages.
std::string_view describe_kind(Json::Kind kind);

// The length of the well-formed UTF-8 sequence that starts at `offset` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t offset);

// Bounds on what the parser accepts, so that no input can exhaust the stack or the memory.
struct JsonLimits {
    std::size_t max_bytes = std::size_t{64} << 20;
    std::size_t max_depth = 128;
};

// Where and why a text is not acceptable JSON. Lines and columns count from 1; a column counts
// characters (code points), not bytes.
struct JsonParseError {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string message;

    friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// "line 3, column 7: expected ':' after an object key"
std::string to_string(const JsonParseError& error);

// Parses one JSON document (RFC 8259): the text must be valid UTF-8 (a leading byte order mark
// is skipped), hold exactly one value, and have no duplicate key in any object. Fails with the
// place of the first fault; never crashes, whatever the input.
std::expected<Json, JsonParseError> parse_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace codegen::io
