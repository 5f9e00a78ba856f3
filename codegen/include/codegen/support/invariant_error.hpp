// The error of the verifiers: which promise of a graph or program is broken, and where.
#pragma once

#include <string>

#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen {

// Names the first broken invariant a verifier met, e.g. "operation 3: result MidValueId(9) is
// defined twice". Prints as InvariantError("...").
struct InvariantError {
    std::string message;
    friend bool operator==(const InvariantError&, const InvariantError&) = default;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen

CODEGEN_DESCRIBE_NEWTYPE(codegen::InvariantError, message)
