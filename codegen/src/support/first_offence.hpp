// The report of a verifier: the first offence it meets is kept, later ones are written nowhere.
#pragma once

#include <expected>
#include <ostream>
#include <sstream>

#include "codegen/support/invariant_error.hpp"

namespace codegen::support {

class FirstOffence {
public:
    // The stream to describe an offence on; only the first offence's text is kept.
    std::ostream& fail() {
        if (failed_) return discarded_;
        failed_ = true;
        return message_;
    }

    bool ok() const { return !failed_; }

    std::expected<void, InvariantError> result() const {
        if (!failed_) return {};
        return std::unexpected(InvariantError{message_.str()});
    }

private:
    std::ostringstream message_;
    std::ostringstream discarded_;
    bool failed_ = false;
};

}  // namespace codegen::support
