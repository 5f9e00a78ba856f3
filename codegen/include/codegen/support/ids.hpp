/// @file
/// Distinct identifier types around a 32-bit number.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace codegen::support {

/// An identifier of the kind named by Tag. Tag provides `name` (the printed type name) and
/// `ordered` (whether identifiers of this kind have a total order or only equality).
template <class Tag>
class Id {
public:
    constexpr Id() noexcept = default;
    constexpr explicit Id(std::uint32_t number) noexcept : number_(number) {}

    constexpr std::uint32_t index() const noexcept { return number_; }

    friend constexpr bool operator==(Id, Id) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(Id, Id) noexcept
        requires Tag::ordered
    = default;

private:
    std::uint32_t number_ = 0;
};

}  // namespace codegen::support

template <class Tag>
struct std::hash<codegen::support::Id<Tag>> {
    std::size_t operator()(codegen::support::Id<Tag> id) const noexcept { return id.index(); }
};
