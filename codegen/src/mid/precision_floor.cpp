// Candidates that compute at or above a precision.
#include "codegen/mid/precision_floor.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace codegen::mid {

bool at_least(const Precision& precision, const Precision& floor) { return precision.bytes() >= floor.bytes(); }

bool at_least(AccumulationPrecision precision, const Precision& floor) {
    return at_least(precision == AccumulationPrecision::F16 ? Precision(Precision::F16{}) : Precision(Precision::F32{}),
                    floor);
}

bool computes_at_least(const OperatorCandidate& candidate, const Precision& floor) {
    const auto operand_at_least = [&](const OperandRequirement& r) { return at_least(r.format.precision, floor); };
    if (!operand_at_least(candidate.output) || !std::ranges::all_of(candidate.inputs, operand_at_least)) return false;
    // Every precision an operator carries is one of its described fields, whatever the operator:
    // walking the description, an operator added later cannot slip past this check.
    bool fine = true;
    std::visit(
        [&](const auto& op) {
            text::Describe<std::decay_t<decltype(op)>>::fields(op, [&](std::string_view, const auto& field) {
                using Field = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<Field, Precision> || std::is_same_v<Field, AccumulationPrecision>) {
                    fine = fine && at_least(field, floor);
                }
            });
        },
        candidate.operator_.as_variant());
    return fine;
}

std::vector<OperatorCandidate> candidates_at_least(std::vector<OperatorCandidate> candidates, const Precision& floor) {
    std::erase_if(candidates, [&](const OperatorCandidate& c) { return !computes_at_least(c, floor); });
    return candidates;
}

}  // namespace codegen::mid
