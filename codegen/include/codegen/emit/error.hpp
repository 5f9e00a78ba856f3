/// @file
/// CodegenError, the error of code emission, and the printed forms of the encoders' ExchangeError.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"
#include "vek_exchange/error.hpp"

namespace codegen {

struct CodegenErrorCases {
    /// An instruction encoder rejected an operand; its error is carried unchanged.
    struct Exchange {
        vek_exchange::ExchangeError error;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    /// The input is malformed or cannot be placed; the message says why.
    struct Invalid {
        std::string message;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    using Variant = std::variant<Exchange, Invalid>;
};

/// The single error type of code emission. An ExchangeError converts into it as Exchange, so an
/// encoder's failure can be returned from any emission call as it is.
struct CodegenError : support::Union<CodegenErrorCases> {
    using Union::Union;
    CodegenError(vek_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
        : Union(Exchange{std::move(error)}) {}
};

/// CodegenError::Invalid holding a copy of the message.
CodegenError invalid(std::string_view message);

CODEGEN_TEXT_FORMS()

}  // namespace codegen

CODEGEN_DESCRIBE_NEWTYPE(codegen::CodegenError::Exchange, error)
CODEGEN_DESCRIBE_NEWTYPE(codegen::CodegenError::Invalid, message)
CODEGEN_DESCRIBE_UNION(codegen::CodegenError)

// The encoders' error, described here so that the generic printers (the text form and the
// driver's JSON) reach inside CodegenError::Exchange. vek_exchange prints the same text form on
// its own, without this library.
CODEGEN_DESCRIBE_NEWTYPE(vek_exchange::ExchangeError::Tile, tile)
CODEGEN_DESCRIBE_UNIT(vek_exchange::ExchangeError::DuplicateTile)
CODEGEN_DESCRIBE_NEWTYPE(vek_exchange::ExchangeError::Count, count)
CODEGEN_DESCRIBE_UNIT(vek_exchange::ExchangeError::ReceiverSet)
CODEGEN_DESCRIBE_NEWTYPE(vek_exchange::ExchangeError::Schedule, message)
CODEGEN_DESCRIBE_NEWTYPE(vek_exchange::ExchangeError::Address, address)
CODEGEN_DESCRIBE_UNIT(vek_exchange::ExchangeError::HostPacket)
CODEGEN_DESCRIBE_UNION(vek_exchange::ExchangeError)
