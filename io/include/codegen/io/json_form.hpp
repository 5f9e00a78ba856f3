// The JSON form of every described library type, written from the same descriptions as the text form.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codegen/io/json.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

// A JSON string literal. Control characters are escaped; a byte that is not part of valid UTF-8
// (a library string can hold any bytes) becomes U+FFFD, so the output is always valid JSON.
template <class Out>
void write_json_string(Out& out, std::string_view s) {
    constexpr std::string_view hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of plain ASCII go out at once.
        std::size_t plain = i;
        while (plain < s.size() && s[plain] >= 0x20 && s[plain] != '"' && s[plain] != '\\' &&
               static_cast<unsigned char>(s[plain]) < 0x80) {
            ++plain;
        }
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(s, i);
            if (length == 0) {
                codegen::text::write_text(out, "\\ufffd");
                ++i;
            } else {
                out.append(s.data() + i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': codegen::text::write_text(out, "\\\""); break;
            case '\\': codegen::text::write_text(out, "\\\\"); break;
            case '\b': codegen::text::write_text(out, "\\b"); break;
            case '\f': codegen::text::write_text(out, "\\f"); break;
            case '\n': codegen::text::write_text(out, "\\n"); break;
            case '\r': codegen::text::write_text(out, "\\r"); break;
            case '\t': codegen::text::write_text(out, "\\t"); break;
            default:
                if (c < 0x20) {
                    codegen::text::write_text(out, "\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

template <class Out, class T>
void write_json(Out& out, const T& value);

// Separators follow the common single-line style: ", " between items and ": " after keys.
template <class Out, class Range>
void write_json_array(Out& out, const Range& range) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : range) {
        if (!first) codegen::text::write_text(out, ", ");
        first = false;
        write_json(out, item);
    }
    out.push_back(']');
}

// A key that is a name of the library's own (a field or variant name, a C++ identifier), which
// needs no escaping.
template <class Out>
void write_json_name(Out& out, std::string_view name) {
    out.push_back('"');
    out.append(name.data(), name.size());
    out.push_back('"');
}

// The fields of a record as the members of one object, in declaration order.
template <class Out, class T>
void write_json_fields(Out& out, const T& value) {
    out.push_back('{');
    bool first = true;
    codegen::text::Describe<T>::fields(value, [&](std::string_view name, const auto& field) {
        if (!first) out.append(", ", 2);
        first = false;
        write_json_name(out, name);
        out.append(": ", 2);
        write_json(out, field);
    });
    out.push_back('}');
}

// A union case: "Name" without payload, {"Name": payload} with one unnamed payload, and
// {"Name": {"field": value, ...}} with named fields. Outside a union, a record is its object.
template <class Out, class T>
void write_json_case(Out& out, const T& value) {
    using D = codegen::text::Describe<T>;
    if constexpr (D::form == codegen::text::Form::Unit) {
        write_json_name(out, D::name);
    } else {
        out.push_back('{');
        write_json_name(out, D::name);
        codegen::text::write_text(out, ": ");
        if constexpr (D::form == codegen::text::Form::Record) {
            write_json_fields(out, value);
        } else {
            D::fields(value, [&](std::string_view, const auto& field) { write_json(out, field); });
        }
        out.push_back('}');
    }
}

template <class Out, class T>
void write_json_described(Out& out, const T& value) {
    using D = codegen::text::Describe<T>;
    using codegen::text::Form;
    if constexpr (D::form == Form::Enum) {
        const auto index = static_cast<std::size_t>(value);
        if (index < D::names.size()) {
            write_json_name(out, D::names[index]);
        } else {
            codegen::text::write_integer(out, static_cast<long long>(value));
        }
    } else if constexpr (D::form == Form::Union) {
        std::visit([&](const auto& alternative) { write_json_case(out, alternative); }, value.as_variant());
    } else if constexpr (D::form == Form::Transparent) {
        D::fields(value, [&](std::string_view, const auto& field) { write_json(out, field); });
    } else if constexpr (D::form == Form::Record) {
        write_json_fields(out, value);
    } else {
        write_json_case(out, value);
    }
}

// A parsed document as it was read: numbers keep their literal text, members their order.
template <class Out>
void write_json_document(Out& out, const Json& value) {
    switch (value.kind()) {
        case Json::Kind::Null: codegen::text::write_text(out, "null"); return;
        case Json::Kind::Boolean: codegen::text::write_text(out, value.boolean() ? "true" : "false"); return;
        case Json::Kind::Number: codegen::text::write_text(out, value.number_literal()); return;
        case Json::Kind::String: write_json_string(out, value.string()); return;
        case Json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : value.array()) {
                if (!first) codegen::text::write_text(out, ", ");
                first = false;
                write_json_document(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const Json::Member& member : value.object()) {
                if (!first) codegen::text::write_text(out, ", ");
                first = false;
                write_json_string(out, member.key);
                codegen::text::write_text(out, ": ");
                write_json_document(out, member.value);
            }
            out.push_back('}');
            return;
        }
    }
}

template <class Out, class T>
void write_json(Out& out, const T& value) {
    namespace text = codegen::text;
    if constexpr (std::is_same_v<T, Json>) {
        write_json_document(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        text::write_text(out, value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
        // JSON has no infinities or NaN: they are written as null.
        if (std::isfinite(value)) {
            text::write_real(out, value);
        } else {
            text::write_text(out, "null");
        }
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) == 1) {
            text::write_integer(out, static_cast<int>(value));
        } else {
            text::write_integer(out, value);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_json_string(out, std::string_view(value));
    } else if constexpr (text::is_id<T>::value) {
        text::write_integer(out, value.index());
    } else if constexpr (text::is_optional<T>::value) {
        if (value.has_value()) {
            write_json(out, *value);
        } else {
            text::write_text(out, "null");
        }
    } else if constexpr (text::is_sequence<T>::value || text::is_set<T>::value) {
        write_json_array(out, value);
    } else if constexpr (text::is_map<T>::value) {
        if constexpr (std::is_convertible_v<const typename T::key_type&, std::string_view>) {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value) {
                if (!first) text::write_text(out, ", ");
                first = false;
                write_json_string(out, std::string_view(key));
                text::write_text(out, ": ");
                write_json(out, item);
            }
            out.push_back('}');
        } else {
            out.push_back('[');
            bool first = true;
            for (const auto& [key, item] : value) {
                text::write_text(out, first ? "[" : ", [");
                first = false;
                write_json(out, key);
                text::write_text(out, ", ");
                write_json(out, item);
                out.push_back(']');
            }
            out.push_back(']');
        }
    } else if constexpr (text::is_box<T>::value || text::is_shared<T>::value) {
        write_json(out, *value);
    } else {
        static_assert(text::Described<T>, "no JSON form for this type: describe it with CODEGEN_DESCRIBE_*");
        write_json_described(out, value);
    }
}

// The JSON form of a value on one line, without a trailing newline.
template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

}  // namespace codegen::io
