// Structural checks of a placed tile program.
#include "codegen/emit/validate.hpp"

#include <string>

#include "codegen/emit/calling_convention.hpp"

namespace codegen {
namespace {

std::expected<void, CodegenError> check(const ExchangeStep& step) {
    if (step.address % 4 != 0) return std::unexpected(invalid("exchange row address is not word aligned"));
    if (step.row.size() != exchange_row_words) {
        return std::unexpected(invalid("exchange row has " + std::to_string(step.row.size()) + " words, expected " +
                                       std::to_string(exchange_row_words)));
    }
    return {};
}

std::expected<void, CodegenError> check(const ComputeStep& step) {
    if (step.symbol.empty()) return std::unexpected(invalid("compute symbol is empty"));
    const std::size_t operands = step.input_addresses.size() + step.arguments.size();
    if (step.input_addresses.empty() || operands > max_kernel_operands) {
        return std::unexpected(invalid("kernel " + step.symbol + " needs " + std::to_string(operands) +
                                       " input/argument registers; 1..=" + std::to_string(max_kernel_operands) +
                                       " are supported"));
    }
    return {};
}

}  // namespace

std::expected<void, CodegenError> validate(const TileProgram& program) {
    for (const TileStep& step : program.steps) {
        const auto checked = std::visit([](const auto& s) { return check(s.step); }, step.as_variant());
        if (!checked) return checked;
    }
    return {};
}

}  // namespace codegen
