// The readable explanation of format planning.
#include <string>

#include "codegen/io/views.hpp"
#include "codegen/support/text.hpp"

namespace codegen::io {

namespace mid = codegen::mid;
using codegen::text::to_string;

namespace {

// Unlike the graph labels, this keeps the whole requirement on one line, with "; " where the
// format would break.
std::string requirement_label(const mid::OperandRequirement& requirement) {
    return format_label(requirement.format, "; ") + "; alignment " + std::to_string(requirement.alignment) +
           ", tail " + std::to_string(requirement.access_tail_bytes) + " bytes";
}

}  // namespace

std::string explanation_text(const std::vector<mid::PlanDecision>& decisions) {
    std::string text;
    for (const mid::PlanDecision& decision : decisions) {
        // Each decision ends with a newline, so this extra one leaves a blank line between
        // decisions.
        if (!text.empty()) text += '\n';
        text += to_string(decision.operation);
        // The operator name is taken from the first plan. A decision with no plans prints its
        // header without an operator.
        if (!decision.plans.empty()) text += " " + to_string(decision.plans.front().plan.operator_);
        text += " -> " + to_string(decision.output) + "\n";
        for (std::size_t i = 0; i < decision.inputs.size(); ++i) {
            text += "  operand " + std::to_string(i) + ": " + to_string(decision.inputs[i].shape) + " " +
                    format_label(decision.inputs[i].format, "; ") + "\n";
        }
        for (std::size_t p = 0; p < decision.plans.size(); ++p) {
            const mid::PricedPlan& priced = decision.plans[p];
            // If `chosen` is not a valid plan position, no plan is marked.
            const bool chosen = p == decision.chosen;
            // Both prefixes are the same width, so marked and unmarked plan lines stay aligned.
            text += chosen ? "  * plan " : "    plan ";
            text += std::to_string(priced.order) + " (candidate " + std::to_string(priced.candidate) +
                    "): conversion " + std::to_string(priced.conversion_cost) + " + operator " +
                    std::to_string(priced.operator_cost) + " = " + std::to_string(priced.total) +
                    (chosen ? " (chosen)\n" : "\n");
            text += "      dispatch " + to_string(priced.plan.dispatch) + "\n";
            const auto& requirements = priced.plan.requirements;
            for (std::size_t i = 0; i < requirements.inputs.size(); ++i) {
                text += "      operand " + std::to_string(i) + " in " + requirement_label(requirements.inputs[i]) + "\n";
            }
            text += "      output in " + requirement_label(requirements.output) + "\n";
            // Fresh output aliasing is left out, so only plans that reuse memory show this line.
            if (!requirements.output_aliasing.is<mid::OutputAliasing::Fresh>()) {
                text += "      output aliasing " + to_string(requirements.output_aliasing) + "\n";
            }
            if (!requirements.memory_relations.empty()) {
                text += "      memory relations " + to_string(requirements.memory_relations) + "\n";
            }
        }
    }
    // Every decision writes at least its header, so the text is empty only when `decisions` is;
    // that case gets a placeholder.
    if (text.empty()) text = "no operators to plan\n";
    return text;
}

}  // namespace codegen::io
