/// @file
/// One description per printable type: its name, its form and its fields in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/support/box.hpp"
#include "codegen/support/ids.hpp"
#include "codegen/support/shared.hpp"
#include "codegen/support/shared_array.hpp"
#include "codegen/support/small_vector.hpp"
#include "codegen/support/union.hpp"

// Every record, union case, enumeration and union of the library describes itself once through a
// specialization of codegen::text::Describe, written with the CODEGEN_DESCRIBE_* macros below.
// The text form (codegen/support/text.hpp) and any other printed form (the driver's JSON) walk
// these descriptions, so the two forms cannot drift apart and no type is printed by hand.
namespace codegen::text {

enum class Form {
    Record,       // Name { field: value, ... }
    Unit,         // a union case without payload: Name
    Newtype,      // a union case with one unnamed payload: Name(payload)
    Transparent,  // printed as its single field (TensorShape prints as its dimension list)
    Enum,         // an enumeration: the name of its value
    Union,        // a tagged union: printed as its current case
};

template <class T>
struct Describe;

template <class T>
concept Described = requires { Describe<T>::form; };

/// Field names in the C++ code take a trailing underscore where they collide with a keyword
/// (`operator_`); printed forms always use the plain name.
constexpr std::string_view field_name(std::string_view raw) {
    return raw.ends_with('_') ? raw.substr(0, raw.size() - 1) : raw;
}

/// The last component of a qualified C++ name: the printed name of a type.
constexpr std::string_view type_name(std::string_view qualified) {
    const std::size_t at = qualified.rfind("::");
    return at == std::string_view::npos ? qualified : qualified.substr(at + 2);
}

/// Classification of the standard and support containers that records hold.
template <class T>
struct is_sequence : std::false_type {};
template <class T, class A>
struct is_sequence<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_sequence<support::SmallVector<T, N>> : std::true_type {};
template <class T>
struct is_sequence<support::SharedArray<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct is_set : std::false_type {};
template <class K, class C, class A>
struct is_set<std::set<K, C, A>> : std::true_type {};

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<support::Box<T>> : std::true_type {};

template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<support::Shared<T>> : std::true_type {};

template <class T>
struct is_id : std::false_type {};
template <class Tag>
struct is_id<support::Id<Tag>> : std::true_type {};

/// Converts to any type: stands for one field in field_count.
struct AnyField {
    template <class T>
    operator T() const;  // NOLINT(google-explicit-constructor): declared only, never called
};

template <class T, std::size_t... I>
constexpr bool brace_constructible(std::index_sequence<I...>) {
    return requires { T{(void(I), AnyField{})...}; };
}

/// The number of fields of an aggregate: the most initializers it can be braced from.
template <class T, std::size_t N = 0>
constexpr std::size_t field_count() {
    if constexpr (brace_constructible<T>(std::make_index_sequence<N + 1>{})) {
        return field_count<T, N + 1>();
    } else {
        return N;
    }
}

/// Whether a description naming `named` fields names every field of T. Only an aggregate (a
/// plain record, or a union case) can be counted; a class with constructors or private fields
/// is taken as described.
template <class T>
constexpr bool names_every_field(std::size_t named) {
    if constexpr (std::is_aggregate_v<T>) {
        return field_count<T>() == named;
    } else {
        return true;
    }
}

}  // namespace codegen::text

#define CODEGEN_DESCRIBE_FIELDS_CHECK_(Type, count)                                  \
    static_assert(::codegen::text::names_every_field<Type>(count),                     \
                  "the description of " #Type " must name every field of the record");

#define CODEGEN_PP_CAT_(a, b) a##b
#define CODEGEN_PP_CAT(a, b) CODEGEN_PP_CAT_(a, b)
#define CODEGEN_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, n, ...) n
#define CODEGEN_PP_COUNT(...) \
    CODEGEN_PP_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define CODEGEN_PP_EACH_1(m, x) m(x)
#define CODEGEN_PP_EACH_2(m, x, ...) m(x) CODEGEN_PP_EACH_1(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_3(m, x, ...) m(x) CODEGEN_PP_EACH_2(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_4(m, x, ...) m(x) CODEGEN_PP_EACH_3(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_5(m, x, ...) m(x) CODEGEN_PP_EACH_4(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_6(m, x, ...) m(x) CODEGEN_PP_EACH_5(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_7(m, x, ...) m(x) CODEGEN_PP_EACH_6(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_8(m, x, ...) m(x) CODEGEN_PP_EACH_7(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_9(m, x, ...) m(x) CODEGEN_PP_EACH_8(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_10(m, x, ...) m(x) CODEGEN_PP_EACH_9(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_11(m, x, ...) m(x) CODEGEN_PP_EACH_10(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_12(m, x, ...) m(x) CODEGEN_PP_EACH_11(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_13(m, x, ...) m(x) CODEGEN_PP_EACH_12(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_14(m, x, ...) m(x) CODEGEN_PP_EACH_13(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_15(m, x, ...) m(x) CODEGEN_PP_EACH_14(m, __VA_ARGS__)
#define CODEGEN_PP_EACH_16(m, x, ...) m(x) CODEGEN_PP_EACH_15(m, __VA_ARGS__)
#define CODEGEN_PP_EACH(m, ...) CODEGEN_PP_CAT(CODEGEN_PP_EACH_, CODEGEN_PP_COUNT(__VA_ARGS__))(m, __VA_ARGS__)

#define CODEGEN_DESCRIBE_FIELD_(field) f(::codegen::text::field_name(#field), self.field);
#define CODEGEN_DESCRIBE_NAME_(value) #value,

#define CODEGEN_PP_UNPAREN_(...) __VA_ARGS__
#define CODEGEN_DESCRIBE_RAW_NAME_(field) ::codegen::text::field_name(#field),

namespace codegen::text {

/// Whether every name of `defaulted` is one of `fields`: a default for a field the record does
/// not have is a typo that would silently make nothing omittable.
template <std::size_t N, std::size_t M>
constexpr bool names_fields(const std::array<std::string_view, N>& fields,
                            const std::array<std::string_view, M>& defaulted) {
    for (const std::string_view name : defaulted) {
        bool found = false;
        for (const std::string_view field : fields) found = found || field == name;
        if (!found) return false;
    }
    return true;
}

}  // namespace codegen::text

#define CODEGEN_DESCRIBE_RECORD_BODY_(Type, ...)                                        \
    static constexpr std::string_view name = ::codegen::text::type_name(#Type);        \
    static constexpr ::codegen::text::Form form = ::codegen::text::Form::Record;       \
    template <class Self, class F>                                                      \
    static void fields(Self& self, F&& f) {                                             \
        CODEGEN_PP_EACH(CODEGEN_DESCRIBE_FIELD_, __VA_ARGS__)                           \
    }

//// A record: `Name { field: value, ... }`; list the fields in declaration order. A plain record
/// whose description leaves out a field does not compile. Every field is required in the
/// record's file forms; CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS names those that may be left out.
#define CODEGEN_DESCRIBE_RECORD(Type, ...)                                              \
    CODEGEN_DESCRIBE_FIELDS_CHECK_(Type, CODEGEN_PP_COUNT(__VA_ARGS__))                 \
    template <>                                                                         \
    struct codegen::text::Describe<Type> {                                              \
        CODEGEN_DESCRIBE_RECORD_BODY_(Type, __VA_ARGS__)                                \
        static constexpr bool omittable(std::string_view) { return false; }             \
    };

/// A record whose file forms may leave out the fields listed in `defaulted`, a parenthesized
/// list, such as `(profile)`: a reader keeps those at the record's default value. The defaults
/// are part of the description, so every reader of the record sees the same ones.
#define CODEGEN_DESCRIBE_RECORD_WITH_DEFAULTS(Type, defaulted, ...)                     \
    CODEGEN_DESCRIBE_FIELDS_CHECK_(Type, CODEGEN_PP_COUNT(__VA_ARGS__))                 \
    template <>                                                                         \
    struct codegen::text::Describe<Type> {                                              \
        CODEGEN_DESCRIBE_RECORD_BODY_(Type, __VA_ARGS__)                                \
        static constexpr std::array defaulted_fields = {                                \
            CODEGEN_PP_EACH(CODEGEN_DESCRIBE_RAW_NAME_, CODEGEN_PP_UNPAREN_ defaulted)}; \
        static_assert(::codegen::text::names_fields(                                    \
                          std::array{CODEGEN_PP_EACH(CODEGEN_DESCRIBE_RAW_NAME_, __VA_ARGS__)}, \
                          defaulted_fields),                                            \
                      "a default of " #Type " names a field it does not have");         \
        static constexpr bool omittable(std::string_view field) {                       \
            for (const std::string_view name : defaulted_fields) {                      \
                if (name == field) return true;                                         \
            }                                                                           \
            return false;                                                               \
        }                                                                               \
    };

/// A union case without payload, or a record without fields: `Name`.
#define CODEGEN_DESCRIBE_UNIT(Type)                                                     \
    CODEGEN_DESCRIBE_FIELDS_CHECK_(Type, 0)                                             \
    template <>                                                                         \
    struct codegen::text::Describe<Type> {                                              \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);    \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Unit;     \
        template <class Self, class F>                                                  \
        static void fields(Self&, F&&) {}                                               \
    };

/// A union case with one unnamed payload held in `field`: `Name(payload)`. The printed forms
/// leave the payload unnamed; `payload` is the field's name, for callers that name it.
#define CODEGEN_DESCRIBE_NEWTYPE(Type, field)                                           \
    CODEGEN_DESCRIBE_FIELDS_CHECK_(Type, 1)                                             \
    template <>                                                                         \
    struct codegen::text::Describe<Type> {                                              \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);    \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Newtype;  \
        static constexpr std::string_view payload = ::codegen::text::field_name(#field); \
        template <class Self, class F>                                                  \
        static void fields(Self& self, F&& f) {                                         \
            f(std::string_view{}, self.field);                                          \
        }                                                                               \
    };

/// A wrapper printed as its single field.
#define CODEGEN_DESCRIBE_TRANSPARENT(Type, field)                                           \
    template <>                                                                             \
    struct codegen::text::Describe<Type> {                                                  \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);        \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Transparent;  \
        template <class Self, class F>                                                      \
        static void fields(Self& self, F&& f) {                                             \
            f(std::string_view{}, self.field);                                              \
        }                                                                                   \
    };

/// An enumeration whose values are 0, 1, 2, ... in the order of the names given.
#define CODEGEN_DESCRIBE_ENUM(Type, ...)                                                  \
    template <>                                                                           \
    struct codegen::text::Describe<Type> {                                                \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);      \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Enum;       \
        static constexpr std::array names = {CODEGEN_PP_EACH(CODEGEN_DESCRIBE_NAME_, __VA_ARGS__)}; \
    };

/// A tagged union built on codegen::support::Union; every case needs a description of its own.
#define CODEGEN_DESCRIBE_UNION(Type)                                                    \
    template <>                                                                         \
    struct codegen::text::Describe<Type> {                                              \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);    \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Union;    \
        using variant_type = typename Type::variant_type;                               \
    };
