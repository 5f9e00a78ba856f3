/// @file
/// Tagged unions: a std::variant of small structs named after their variants.
#pragma once

#include <type_traits>
#include <variant>

namespace codegen::support {

/// std::variant<Cases...> from `void, Cases...`: the form a list macro expands to when it puts a
/// comma before every case (std::variant<void CODEGEN_OPERATORS(CODEGEN_OPERATOR_COMMA_NAME)>).
template <class Void, class... Cases>
    requires std::is_void_v<Void>
using VariantOf = std::variant<Cases...>;

/// Base of every tagged union of the library. Cases is a struct that declares one small struct
/// per variant and `using Variant = std::variant<...>` over them, in declaration order. The union
/// derives from both, so a variant is named as `GraphError::UnknownValue`, the union is a
/// std::variant for std::visit, std::get and std::holds_alternative, and values compare by
/// alternative and then by field.
template <class Cases>
struct Union : Cases::Variant, Cases {
    using variant_type = typename Cases::Variant;
    using variant_type::variant_type;
    using variant_type::operator=;

    const variant_type& as_variant() const noexcept { return *this; }
    variant_type& as_variant() noexcept { return *this; }

    template <class Case>
    bool is() const noexcept {
        return std::holds_alternative<Case>(as_variant());
    }
    template <class Case>
    const Case* get_if() const noexcept {
        return std::get_if<Case>(&as_variant());
    }
    template <class Case>
    Case* get_if() noexcept {
        return std::get_if<Case>(&as_variant());
    }

    friend bool operator==(const Union& a, const Union& b) { return a.as_variant() == b.as_variant(); }
};

}  // namespace codegen::support
