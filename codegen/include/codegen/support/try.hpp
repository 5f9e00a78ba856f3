/// @file
/// Passing an error up the call chain, so that a function's happy path reads straight down.
#pragma once

#include <expected>
#include <utility>

/// Evaluates `expression`, a std::expected; on failure returns its error from the enclosing
/// function (whose own std::expected must accept it), otherwise declares `name` as a reference to
/// the value:
///
///     CODEGEN_TRY(shards, value_shards(value));
///     use(shards.front());
#define CODEGEN_TRY(name, expression)                                                   \
    auto name##_result_ = (expression);                                                 \
    if (!name##_result_) return std::unexpected(std::move(name##_result_.error()));     \
    auto& name = *name##_result_

/// Evaluates `expression`, a std::expected of any value or of void, and returns its error from
/// the enclosing function on failure.
#define CODEGEN_CHECK(expression)                                                        \
    do {                                                                                 \
        if (auto codegen_check_result_ = (expression); !codegen_check_result_) {         \
            return std::unexpected(std::move(codegen_check_result_.error()));            \
        }                                                                                \
    } while (false)
