// Reading described library types from their JSON form, with the place of every fault.
#pragma once

#include <charconv>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codegen/io/json.hpp"
#include "codegen/support/describe.hpp"

namespace codegen::io {

// Where a value sits in an input document: a path of member names and list positions, such as
// `operations[2].inputs[1]`. A place refers to its parent, so it lives on the stack of the reader
// that walks down to it and is only ever passed downwards.
class Place {
public:
    // The root has a null parent and no name or index; only the root is built without a parent.
    static Place root() { return Place(nullptr, Step::Root, {}, 0); }
    // The child keeps `name` as a view and `this` as a pointer, so both the name's storage and
    // this Place must outlive the child.
    Place field(std::string_view name) const { return Place(this, Step::Field, name, 0); }
    Place item(std::size_t index) const { return Place(this, Step::Item, {}, index); }

    // The path, or "top level" for the document itself.
    std::string to_string() const;

private:
    enum class Step : std::uint8_t { Root, Field, Item };
    Place(const Place* parent, Step step, std::string_view name, std::size_t index)
        : parent_(parent), step_(step), name_(name), index_(index) {}
    void append_to(std::string& out) const;

    // Null exactly for the root; append_to follows these links up to it.
    const Place* parent_;
    Step step_;
    // Used only when step_ is Field, as index_ is only when step_ is Item.
    std::string_view name_;
    std::size_t index_;
};

// A fault of an input file; the text names the place first: `inputs[0].shape[1]: ...`.
struct InputError {
    std::string text;
    friend bool operator==(const InputError&, const InputError&) = default;
};

using ReadResult = std::expected<void, InputError>;

// Returns std::unexpected so a reader can return it directly as a ReadResult.
std::unexpected<InputError> input_error(const Place& place, std::string_view message);
// "expected <what>, found <the kind of json>".
std::unexpected<InputError> kind_error(const Place& place, std::string_view what, const Json& json);

// An integer literal split into sign and magnitude; `fits` is false for a fraction, an exponent
// or a magnitude above 2^64 - 1.
struct IntegerLiteral {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool integral = false;
    bool fits = false;
};
IntegerLiteral parse_integer_literal(std::string_view literal);

// Reads an integer in [minimum, maximum] (given as a magnitude and a sign for the minimum).
std::expected<IntegerLiteral, InputError> read_integer_in(const Json& json, const Place& place,
                                                          std::uint64_t minimum_magnitude, bool minimum_negative,
                                                          std::uint64_t maximum);

// Declared ahead so the helpers below can recurse into read_json before its definition.
template <class T>
ReadResult read_json(const Json& json, const Place& place, T& out);

template <std::integral I>
ReadResult read_json_integer(const Json& json, const Place& place, I& out) {
    using Limits = std::numeric_limits<I>;
    std::uint64_t minimum_magnitude = 0;
    if constexpr (std::is_signed_v<I>) {
        minimum_magnitude = static_cast<std::uint64_t>(-(Limits::min() + 1)) + 1;
    }
    // The maximum is I's own largest value, such as 127 for int8_t or 2^64 - 1 for uint64_t;
    // read_integer_in refuses anything outside the range, so the conversions below never narrow.
    auto literal = read_integer_in(json, place, minimum_magnitude, std::is_signed_v<I>,
                                   static_cast<std::uint64_t>(Limits::max()));
    if (!literal) return std::unexpected(std::move(literal.error()));
    // A negative magnitude m becomes -(m - 1) - 1, so that -min never has to exist in I: for
    // int8_t, m = 128 gives -127 - 1 = -128.
    if (literal->negative) {
        // The magnitude is at most -min, so the arithmetic stays inside I.
        out = static_cast<I>(-static_cast<I>(literal->magnitude - 1) - 1);
    } else {
        out = static_cast<I>(literal->magnitude);
    }
    return {};
}

// Unknown fields are refused first, in file order; then each field is read, or found missing,
// in declaration order. A field may be missing only where the record's description gives it a
// default (CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS), which every reader of the record sees.
template <class T>
ReadResult read_json_fields(const Json& json, const Place& place, T& out) {
    using D = codegen::text::Describe<T>;
    // A non-object is refused before any field is looked at.
    if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
    // Each member is checked against every described name, so the first unknown member in file
    // order is the one reported.
    for (const Json::Member& member : json.object()) {
        bool known = false;
        // Only the names are compared here; the field references are not touched.
        D::fields(out, [&](std::string_view name, auto&) { known = known || name == member.key; });
        if (!known) return input_error(place, "unknown field \"" + member.key + "\"");
    }
    // The result starts as success; once one field fails, the guard below skips all later fields,
    // so the first failure in declaration order is the one returned and fields read before it stay
    // written into `out`.
    ReadResult result;
    D::fields(out, [&](std::string_view name, auto& field) {
        if (!result) return;
        if (const Json* value = json.find(name)) {
            result = read_json(*value, place.field(name), field);
        } else if (!D::omittable(name)) {
            // A missing field is reported at the record's place, since the field has no place of
            // its own in the input.
            result = input_error(place, "missing field \"" + std::string(name) + "\"");
        }
    });
    return result;
}

// The names a union's variants accept, for messages: "F8F143", "F16" or "F32".
template <class Variant, std::size_t... I>
std::string variant_names(std::index_sequence<I...>) {
    std::string names;
    constexpr std::size_t count = sizeof...(I);
    std::size_t position = 0;
    const auto add = [&](std::string_view name) {
        // No separator before the first name, " or " before the last and ", " between the others:
        // three names give "A", "B" or "C", two give "A" or "B", one gives "A".
        if (position > 0) names += position + 1 == count ? " or " : ", ";
        names += "\"" + std::string(name) + "\"";
        ++position;
    };
    (add(codegen::text::Describe<std::variant_alternative_t<I, Variant>>::name), ...);
    return names;
}

// One union case from its payload: `payload` is null for the bare-string form.
template <class Case>
ReadResult read_json_case(const Json* payload, const Place& place, Case& out) {
    using D = codegen::text::Describe<Case>;
    using codegen::text::Form;
    const std::string name(D::name);
    // A unit case accepts only the bare-string form.
    if constexpr (D::form == Form::Unit) {
        if (payload != nullptr) return input_error(place, "variant \"" + name + "\" takes no payload; write \"" + name + "\"");
        return {};
    } else {
        if (payload == nullptr) {
            return input_error(place, "variant \"" + name + "\" needs a payload; write {\"" + name + "\": ...}");
        }
        // The variant's name becomes a path step, so faults inside the payload read like
        // `x.F16.field`.
        const Place inner = place.field(D::name);
        if constexpr (D::form == Form::Record) {
            return read_json_fields(*payload, inner, out);
        } else {
            ReadResult result;
            // Every field of a non-record case is read from the whole payload at the same place.
            D::fields(out, [&](std::string_view, auto& field) { result = read_json(*payload, inner, field); });
            return result;
        }
    }
}

template <class T, std::size_t... I>
ReadResult read_json_union(const Json& json, const Place& place, T& out, std::index_sequence<I...> indices) {
    using Variant = typename T::variant_type;
    std::string_view name;
    const Json* payload = nullptr;
    // Accepts either "Name" or {"Name": payload}; an object with any other number of members is
    // refused.
    if (json.is(Json::Kind::String)) {
        name = json.string();
    } else if (json.is(Json::Kind::Object) && json.object().size() == 1) {
        name = json.object().front().key;
        payload = &json.object().front().value;
    } else {
        return kind_error(place, "a variant name or an object of one member naming a variant", json);
    }
    bool found = false;
    ReadResult result;
    // A templated lambda, so that each alternative's type is known at compile time from K.
    const auto attempt = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        using Case = std::variant_alternative_t<K, Variant>;
        // Only the first alternative whose name matches is read; every later one is skipped.
        if (found || codegen::text::Describe<Case>::name != name) return;
        found = true;
        // The case is read into a fresh value and stored into `out` only on success, so a failed
        // read leaves `out` as it was.
        Case value{};
        result = read_json_case(payload, place, value);
        if (result) out = T(std::move(value));
    };
    (attempt(std::integral_constant<std::size_t, I>{}), ...);
    if (!found) {
        return input_error(place, "unknown variant \"" + std::string(name) + "\"; expected " +
                                      variant_names<Variant>(indices));
    }
    return result;
}

template <class T>
ReadResult read_json_enum(const Json& json, const Place& place, T& out) {
    using D = codegen::text::Describe<T>;
    // The list is built first because it is both the expected kind in a kind error and the list in
    // an unknown-value message.
    std::string names;
    for (std::size_t i = 0; i < D::names.size(); ++i) {
        if (i > 0) names += i + 1 == D::names.size() ? " or " : ", ";
        names += "\"" + std::string(D::names[i]) + "\"";
    }
    if (!json.is(Json::Kind::String)) return kind_error(place, names, json);
    for (std::size_t i = 0; i < D::names.size(); ++i) {
        if (D::names[i] == json.string()) {
            // The position of the matching name in D::names is taken as the enumerator's value.
            out = static_cast<T>(i);
            return {};
        }
    }
    return input_error(place, "unknown value \"" + json.string() + "\"; expected " + names);
}

template <class T>
ReadResult read_json(const Json& json, const Place& place, T& out) {
    namespace text = codegen::text;
    // Booleans are tested before integers because bool is an integral type.
    if constexpr (std::is_same_v<T, bool>) {
        if (!json.is(Json::Kind::Boolean)) return kind_error(place, "true or false", json);
        out = json.boolean();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return read_json_integer(json, place, out);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!json.is(Json::Kind::Number)) return kind_error(place, "a number", json);
        // The literal's text is parsed as a double and must be consumed whole; a value that is not
        // representable is refused, and the result is then converted to T with static_cast.
        const std::string& literal = json.number_literal();
        double value = 0;
        const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (parsed.ec != std::errc() || parsed.ptr != literal.data() + literal.size()) {
            return input_error(place, "number " + literal + " is out of range");
        }
        out = static_cast<T>(value);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is(Json::Kind::String)) return kind_error(place, "a string", json);
        out = json.string();
        return {};
    } else if constexpr (text::is_id<T>::value) {
        // Ids are read as u32 integers, so their range is [0, 2^32 - 1].
        std::uint32_t number = 0;
        if (auto result = read_json_integer(json, place, number); !result) return result;
        out = T(number);
        return {};
    } else if constexpr (text::is_optional<T>::value) {
        // JSON null empties the optional; any other value is read as its contained type.
        if (json.is(Json::Kind::Null)) {
            out.reset();
            return {};
        }
        // The value is read into a temporary, so `out` changes only on success.
        typename T::value_type value{};
        if (auto result = read_json(json, place, value); !result) return result;
        out = std::move(value);
        return {};
    } else if constexpr (text::is_sequence<T>::value) {
        if (!json.is(Json::Kind::Array)) return kind_error(place, "an array", json);
        // `out` is cleared first, so after a failing item it holds the items before it.
        out.clear();
        std::size_t index = 0;
        for (const Json& item : json.array()) {
            typename T::value_type value{};
            if (auto result = read_json(item, place.item(index), value); !result) return result;
            out.push_back(std::move(value));
            ++index;
        }
        return {};
    } else if constexpr (text::is_map<T>::value) {
        using Key = typename T::key_type;
        // The map is cleared even when the kind check below fails.
        out.clear();
        // Maps with string keys are objects; the object's key becomes the place of the value.
        if constexpr (std::is_same_v<Key, std::string>) {
            if (!json.is(Json::Kind::Object)) return kind_error(place, "an object", json);
            for (const Json::Member& member : json.object()) {
                typename T::mapped_type value{};
                if (auto result = read_json(member.value, place.field(member.key), value); !result) return result;
                out.emplace(member.key, std::move(value));
            }
        } else {
            // Other keys are written as pairs, such as [[1, "a"], [2, "b"]]; the key's place is
            // `m[0][0]` and the value's `m[0][1]`.
            if (!json.is(Json::Kind::Array)) return kind_error(place, "an array of [key, value] pairs", json);
            std::size_t index = 0;
            for (const Json& pair : json.array()) {
                const Place at = place.item(index++);
                if (!pair.is(Json::Kind::Array) || pair.array().size() != 2) {
                    return kind_error(at, "a [key, value] pair", pair);
                }
                Key key{};
                typename T::mapped_type value{};
                if (auto result = read_json(pair.array()[0], at.item(0), key); !result) return result;
                if (auto result = read_json(pair.array()[1], at.item(1), value); !result) return result;
                // A key already present is refused at its pair's place rather than replaced.
                if (!out.emplace(std::move(key), std::move(value)).second) return input_error(at, "repeated key");
            }
        }
        return {};
    } else if constexpr (text::is_box<T>::value) {
        // Reads straight into *out, so `out` must already own a value.
        return read_json(json, place, *out);
    } else if constexpr (text::is_shared<T>::value) {
        // A fresh value is read and then wrapped in a new T that replaces `out`, only on success.
        std::remove_cvref_t<decltype(*out)> value{};
        if (auto result = read_json(json, place, value); !result) return result;
        out = T(std::move(value));
        return {};
    } else {
        // Any type reaching here undescribed stops the build with this message.
        static_assert(text::Described<T>, "no JSON form for this type: describe it with CODEGEN_DESCRIBE_*");
        using D = text::Describe<T>;
        using text::Form;
        if constexpr (D::form == Form::Enum) {
            return read_json_enum(json, place, out);
        } else if constexpr (D::form == Form::Union) {
            using Variant = typename T::variant_type;
            return read_json_union(json, place, out, std::make_index_sequence<std::variant_size_v<Variant>>{});
        } else if constexpr (D::form == Form::Transparent) {
            // A transparent type is read as its field, from the same JSON and at the same place,
            // adding no path step.
            ReadResult result;
            D::fields(out, [&](std::string_view, auto& field) { result = read_json(json, place, field); });
            return result;
        } else if constexpr (D::form == Form::Record) {
            return read_json_fields(json, place, out);
        } else {
            // A case outside its union is written as it would be inside one.
            if (json.is(Json::Kind::String) && json.string() == D::name) return read_json_case(nullptr, place, out);
            // Also accepts the object form, but only when its single member names this case.
            if (json.is(Json::Kind::Object) && json.object().size() == 1 && json.object().front().key == D::name) {
                return read_json_case(&json.object().front().value, place, out);
            }
            // The message names the one accepted variant name.
            return kind_error(place, "\"" + std::string(D::name) + "\"", json);
        }
    }
}

// A value of type T read from its JSON form.
template <class T>
std::expected<T, InputError> from_json(const Json& json, const Place& place) {
    // T is value-initialised, then filled; on failure the error is handed on and the value is
    // dropped.
    T value{};
    if (auto result = read_json(json, place, value); !result) return std::unexpected(std::move(result.error()));
    return value;
}

}  // namespace codegen::io
