/// @file
/// The text form of every described type: what to_string and operator<< print.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "codegen/support/describe.hpp"

namespace codegen::text {

/// Out is anything with append(const char*, size_t) and push_back(char), a std::string for
/// to_string, or a caller's buffered sink when a printed program is too large to hold twice.
template <class Out>
void write_text(Out& out, std::string_view s) {
    out.append(s.data(), s.size());
}

template <class Out, std::integral I>
void write_integer(Out& out, I value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// A real number in its shortest form that reads back exactly (`0.1`, `1e-07`, `inf`, `nan`).
template <class Out, std::floating_point F>
void write_real(Out& out, F value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (const char* c = buffer; c != written.ptr; ++c) out.push_back(*c);
}

template <class Out>
void write_quoted(Out& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

template <class Out, class T>
void write_value(Out& out, const T& value);

template <class Out, class Range>
void write_list(Out& out, const Range& range) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : range) {
        if (!first) write_text(out, ", ");
        first = false;
        write_value(out, item);
    }
    out.push_back(']');
}

template <class Out, class T>
void write_described(Out& out, const T& value) {
    using D = Describe<T>;
    if constexpr (D::form == Form::Enum) {
        const auto index = static_cast<std::size_t>(value);
        if (index < D::names.size()) {
            write_text(out, D::names[index]);
        } else {
            write_text(out, D::name);
            out.push_back('(');
            write_integer(out, static_cast<long long>(value));
            out.push_back(')');
        }
    } else if constexpr (D::form == Form::Union) {
        std::visit([&](const auto& alternative) { write_value(out, alternative); }, value.as_variant());
    } else if constexpr (D::form == Form::Transparent) {
        D::fields(value, [&](std::string_view, const auto& field) { write_value(out, field); });
    } else if constexpr (D::form == Form::Newtype) {
        write_text(out, D::name);
        out.push_back('(');
        D::fields(value, [&](std::string_view, const auto& field) { write_value(out, field); });
        out.push_back(')');
    } else if constexpr (D::form == Form::Unit) {
        write_text(out, D::name);
    } else {
        write_text(out, D::name);
        bool first = true;
        D::fields(value, [&](std::string_view name, const auto& field) {
            write_text(out, first ? " { " : ", ");
            first = false;
            write_text(out, name);
            write_text(out, ": ");
            write_value(out, field);
        });
        if (!first) write_text(out, " }");
    }
}

template <class Out, class T>
void write_value(Out& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        write_text(out, value ? "true" : "false");
    } else if constexpr (std::is_floating_point_v<T>) {
        write_real(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) == 1) {
            write_integer(out, static_cast<int>(value));
        } else {
            write_integer(out, value);
        }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_quoted(out, std::string_view(value));
    } else if constexpr (is_id<T>::value) {
        write_text(out, Describe<T>::name);
        out.push_back('(');
        write_integer(out, value.index());
        out.push_back(')');
    } else if constexpr (is_optional<T>::value) {
        if (value.has_value()) {
            write_text(out, "Some(");
            write_value(out, *value);
            out.push_back(')');
        } else {
            write_text(out, "None");
        }
    } else if constexpr (is_sequence<T>::value) {
        write_list(out, value);
    } else if constexpr (is_set<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& key : value) {
            if (!first) write_text(out, ", ");
            first = false;
            write_value(out, key);
        }
        out.push_back('}');
    } else if constexpr (is_map<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) write_text(out, ", ");
            first = false;
            write_value(out, key);
            write_text(out, ": ");
            write_value(out, item);
        }
        out.push_back('}');
    } else if constexpr (is_box<T>::value || is_shared<T>::value) {
        write_value(out, *value);
    } else {
        static_assert(Described<T>, "no text form for this type: describe it with CODEGEN_DESCRIBE_*");
        write_described(out, value);
    }
}

/// Whether values of T inside a container have a text form: described types, identifiers,
/// numbers and strings, and vectors, optionals, sets and ordered maps of them, nested freely.
template <class T>
constexpr bool printable_element() {
    if constexpr (Described<T> || is_id<T>::value || std::is_arithmetic_v<T> ||
                  std::is_convertible_v<const T&, std::string_view>) {
        return true;
    } else if constexpr (is_map<T>::value) {
        return printable_element<typename T::key_type>() && printable_element<typename T::mapped_type>();
    } else if constexpr (is_sequence<T>::value || is_optional<T>::value || is_set<T>::value) {
        return printable_element<typename T::value_type>();
    } else {
        return false;
    }
}

/// Whether T has a text form of its own: a described type, an identifier, or a container of
/// printable elements. Bare numbers and strings are left to the standard library.
template <class T>
concept Printable = Described<T> || is_id<T>::value ||
                    ((is_sequence<T>::value || is_optional<T>::value || is_set<T>::value || is_map<T>::value) &&
                     printable_element<T>());

template <Printable T>
std::string to_string(const T& value) {
    std::string out;
    write_value(out, value);
    return out;
}

/// Stream output only for the library's own types, so that it never competes with the standard
/// library's operators for strings or numbers.
template <class T>
    requires(Described<T> || is_id<T>::value)
std::ostream& operator<<(std::ostream& os, const T& value) {
    return os << to_string(value);
}

}  // namespace codegen::text

/// Ids print as `Name(number)`; their tag carries the name.
template <class Tag>
struct codegen::text::Describe<codegen::support::Id<Tag>> {
    static constexpr std::string_view name = Tag::name;
};

/// Brings to_string and operator<< into a namespace so that argument-dependent lookup finds them
/// for that namespace's types. All namespaces share the one template, so calls never clash.
#define CODEGEN_TEXT_FORMS()             \
    using ::codegen::text::to_string;    \
    using ::codegen::text::operator<<;
