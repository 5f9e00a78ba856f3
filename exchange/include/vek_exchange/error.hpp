/// @file
/// ExchangeError: the error type of the instruction encoders, with its text form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

namespace vek_exchange {

struct ExchangeErrorCases {
    /// A tile number that is out of range.
    struct Tile {
        std::uint16_t tile = 0;
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    /// A tile named twice where each may appear once.
    struct DuplicateTile {
        friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
    };
    /// A count that is out of range.
    struct Count {
        std::uint32_t count = 0;
        friend bool operator==(const Count&, const Count&) = default;
    };
    /// A set of receiving tiles that cannot be encoded.
    struct ReceiverSet {
        friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
    };
    /// An instruction operand out of range. The text is one of the encoders' fixed messages and
    /// names the rejected instruction; it refers to static storage, which keeps the error (and
    /// every encoder's result) trivially copyable.
    struct Schedule {
        std::string_view message;
        friend bool operator==(const Schedule&, const Schedule&) = default;
    };
    /// An address that is out of range.
    struct Address {
        std::uint32_t address = 0;
        friend bool operator==(const Address&, const Address&) = default;
    };
    /// A host packet that cannot be encoded.
    struct HostPacket {
        friend bool operator==(const HostPacket&, const HostPacket&) = default;
    };
    using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;
};

/// A tagged union; its tag is the position of the variant in declaration order (Tile is 0,
/// HostPacket 6). The encoders report only Schedule; the other variants belong to the module's
/// error vocabulary and are kept so that their tags stay fixed.
struct ExchangeError : ExchangeErrorCases::Variant, ExchangeErrorCases {
    using variant_type = ExchangeErrorCases::Variant;
    using variant_type::variant_type;
    using variant_type::operator=;

    const variant_type& as_variant() const noexcept { return *this; }
    variant_type& as_variant() noexcept { return *this; }

    std::uint16_t tag() const noexcept { return static_cast<std::uint16_t>(index()); }

    template <class Case>
    bool is() const noexcept {
        return std::holds_alternative<Case>(as_variant());
    }
    template <class Case>
    const Case* get_if() const noexcept {
        return std::get_if<Case>(&as_variant());
    }

    friend bool operator==(const ExchangeError& a, const ExchangeError& b) {
        return a.as_variant() == b.as_variant();
    }
};

/// The text form: the variant's name followed by its payload, `Schedule("call operand")`,
/// `Tile(3)`, `HostPacket`; text in double quotes with `"` and `\` escaped.
std::string to_string(const ExchangeError& error);
std::ostream& operator<<(std::ostream& os, const ExchangeError& error);

}  // namespace vek_exchange
