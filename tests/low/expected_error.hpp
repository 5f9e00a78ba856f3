// The error of a lowering result, failing the test instead of reading a value as an error.
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "codegen/low/program.hpp"

namespace codegen::low::fixtures {

template <class T>
LowLoweringError error_of(const std::expected<T, LowLoweringError>& result) {
    if (result.has_value()) {
        ADD_FAILURE() << "expected an error, got a result";
        return LowLoweringError::EmptyTileGroup{};
    }
    return result.error();
}

}  // namespace codegen::low::fixtures
