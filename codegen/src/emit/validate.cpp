// Structural checks of a placed tile program.
#include "codegen/emit/validate.hpp"

#include <string>
#include <type_traits>

#include "codegen/emit/calling_convention.hpp"

namespace codegen {
namespace {

std::expected<void, CodegenError> check(const ExchangeStep& step) {
    // Two rules apply: a row must start on a 4-byte boundary and must hold exactly
    // exchange_row_words words. The first rule that fails sets the message.
    if (step.address % 4 != 0) return std::unexpected(invalid("exchange row address is not word aligned"));
    if (step.row.size() != exchange_row_words) {
        return std::unexpected(invalid("exchange row has " + std::to_string(step.row.size()) + " words, expected " +
                                       std::to_string(exchange_row_words)));
    }
    return {};
}

std::expected<void, CodegenError> check(const ComputeStep& step) {
    if (step.symbol.empty()) return std::unexpected(invalid("compute symbol is empty"));
    // Inputs and arguments share the kernel's operand registers, so their sum is bounded. At least
    // one input address is still required, even when the arguments alone would fit.
    const std::size_t operands = step.input_addresses.size() + step.arguments.size();
    if (step.input_addresses.empty() || operands > max_kernel_operands) {
        return std::unexpected(invalid("kernel " + step.symbol + " needs " + std::to_string(operands) +
                                       " input/argument registers; 1..=" + std::to_string(max_kernel_operands) +
                                       " are supported"));
    }
    return {};
}

// Declared ahead because the check for repeats and check_steps call each other for nested bodies.
std::expected<void, CodegenError> check_steps(const std::vector<TileStep>& steps, std::size_t depth);

std::expected<void, CodegenError> check(const RepeatStep& step, std::size_t depth) {
    // The top level is depth 0, so at most max_repeat_depth repeats can nest. For example, with a
    // limit of 2, a repeat inside a repeat passes, but a third repeat inside those is refused.
    if (depth >= max_repeat_depth) {
        return std::unexpected(invalid("repeat steps nest deeper than " + std::to_string(max_repeat_depth)));
    }
    return check_steps(step.steps, depth + 1);
}

// `depth` counts the repeat steps around `steps`.
std::expected<void, CodegenError> check_steps(const std::vector<TileStep>& steps, std::size_t depth) {
    for (const TileStep& step : steps) {
        // The visit sends each step to its own check overload, and only repeats get the depth. The
        // first failure is returned as it is, and the steps after it are not checked.
        const auto checked = std::visit(
            [depth](const auto& s) {
                if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TileStep::Repeat>) {
                    return check(s.step, depth);
                } else {
                    return check(s.step);
                }
            },
            step.as_variant());
        if (!checked) return checked;
    }
    return {};
}

}  // namespace

// Checking starts at depth 0 because no repeat encloses the program's top-level steps.
std::expected<void, CodegenError> validate(const TileProgram& program) { return check_steps(program.steps, 0); }

}  // namespace codegen
