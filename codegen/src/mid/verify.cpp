// The checker of mid-level graphs.
#include "codegen/mid/verify.hpp"

#include <span>
#include <string>
#include <vector>

#include "../support/first_offence.hpp"

namespace codegen::mid {

namespace {

// Checks a lowered graph and stops at the first offence. It checks that each value's id is its
// table position, that every value is defined once before it is used in its own scope, that loop
// counts and types agree, and that conversions change only what their kind names.
class Checker {
public:
    // Every value starts unseen; scope 0 is the top level, so loop bodies are numbered from 1.
    explicit Checker(const MidGraph& graph)
        : graph_(graph), scope_of_(graph.values.size(), unseen), next_scope_(1) {}

    std::expected<void, InvariantError> run() {
        for (std::size_t i = 0; i < graph_.values.size() && report_.ok(); ++i) {
            // Ids must equal table positions, as LoweringState::value hands them out, because
            // type() and scope_of_ index by id.
            if (graph_.values[i].id.index() != i) {
                report_.fail() << "value at " << i << " has id " << graph_.values[i].id.index();
            }
        }
        const std::uint32_t top = 0;
        for (std::size_t i = 0; i < graph_.inputs.size() && report_.ok(); ++i) {
            define(graph_.inputs[i].value, top, "input " + std::to_string(i));
        }
        region(graph_.operations, top, "operation ");
        for (std::size_t i = 0; i < graph_.outputs.size() && report_.ok(); ++i) {
            // Outputs must have been defined at the top level; a value defined only in a loop body
            // fails here.
            use(graph_.outputs[i], top, "output " + std::to_string(i));
        }
        return report_.result();
    }

private:
    // Scopes are numbered as they open; a value remembers the scope that defined it.
    static constexpr std::uint32_t unseen = 0xFFFFFFFFu;

    bool known(MidValueId value, const std::string& where) {
        if (value.index() < graph_.values.size()) return true;
        report_.fail() << where << ": " << to_string(value) << " is not in the value table of "
                       << graph_.values.size();
        return false;
    }

    void define(MidValueId value, std::uint32_t scope, const std::string& where) {
        if (!report_.ok() || !known(value, where)) return;
        if (scope_of_[value.index()] != unseen) {
            report_.fail() << where << ": " << to_string(value) << " is defined twice";
            return;
        }
        scope_of_[value.index()] = scope;
    }

    void use(MidValueId value, std::uint32_t scope, const std::string& where) {
        if (!report_.ok() || !known(value, where)) return;
        // Scopes must match exactly, so a body cannot read an outer value directly; outer values
        // reach it only through arguments. An undefined value fails too, since unseen matches no
        // scope.
        if (scope_of_[value.index()] != scope) {
            report_.fail() << where << ": " << to_string(value) << " is not defined before it in its scope";
        }
    }

    const TensorType& type(MidValueId value) const { return graph_.values[value.index()].tensor_type; }

    void region(std::span<const MidOperation> operations, std::uint32_t scope, const std::string& prefix) {
        for (std::size_t i = 0; i < operations.size() && report_.ok(); ++i) {
            operation(operations[i], scope, prefix + std::to_string(i));
        }
    }

    void operation(const MidOperation& op, std::uint32_t scope, const std::string& where) {
        // Inputs are checked before the results are defined, so an operation cannot consume its
        // own result.
        for (std::size_t i = 0; i < op.inputs.size(); ++i) use(op.inputs[i], scope, where + " input " + std::to_string(i));
        const auto* repeat = op.kind.get_if<MidOperationKind::Repeat>();
        // The loop is checked before the repeat's results are defined, and its body gets a scope
        // of its own.
        if (repeat) loop(op, repeat->repeat, scope, where);
        for (std::size_t i = 0; i < op.results.size(); ++i) {
            define(op.results[i], scope, where + " result " + std::to_string(i));
        }
        if (!report_.ok()) return;
        if (const auto* operator_ = op.kind.get_if<MidOperationKind::Operator>()) {
            if (!op.operator_plan) {
                report_.fail() << where << ": an operator without a plan";
            } else if (op.operator_plan->operator_ != operator_->operator_) {
                report_.fail() << where << ": the plan is for " << to_string(op.operator_plan->operator_);
            }
            return;
        }
        // Only operators may carry a plan, so a cast, rearrangement or loop with a plan fails.
        if (op.operator_plan) {
            report_.fail() << where << ": a conversion or loop with an operator plan";
            return;
        }
        if (repeat) return;
        // Every operation reaching here is a conversion, which must have exactly one input and one
        // result.
        if (op.inputs.size() != 1 || op.results.size() != 1) {
            report_.fail() << where << ": a conversion with " << op.inputs.size() << " inputs and "
                           << op.results.size() << " results";
            return;
        }
        const TensorType& from = type(op.inputs[0]);
        const TensorType& to = type(op.results[0]);
        // Shape never changes; a cast may change only precision and a rearrangement only layout,
        // each matching its kind's from and to fields.
        bool sound = from.shape == to.shape;
        if (const auto* cast = op.kind.get_if<MidOperationKind::CastPrecision>()) {
            sound = sound && from.format.layout == to.format.layout && cast->from == from.format.precision &&
                    cast->to == to.format.precision;
        } else if (const auto* rearrange = op.kind.get_if<MidOperationKind::Rearrange>()) {
            sound = sound && from.format.precision == to.format.precision &&
                    rearrange->from == from.format.layout && rearrange->to == to.format.layout;
        }
        if (!sound) report_.fail() << where << ": the conversion changes more than its kind says";
    }

    void loop(const MidOperation& op, const MidRepeat& repeat, std::uint32_t scope, const std::string& where) {
        if (!report_.ok()) return;
        const std::size_t carried = repeat.carried_inputs;
        const std::size_t sequences = repeat.iterated_inputs.size();
        // For example, 2 invariant and 3 carried inputs need 5 inputs, 3 results and 3 yields; one
        // sequence then makes 6 arguments. The first test keeps the subtraction from underflowing.
        if (repeat.invariant_inputs > op.inputs.size() || op.inputs.size() - repeat.invariant_inputs != carried ||
            op.results.size() != carried || repeat.body.arguments.size() != op.inputs.size() + sequences ||
            repeat.body.yields.size() != carried) {
            report_.fail() << where << ": the loop's counts of inputs, results, arguments and yields disagree";
            return;
        }
        for (std::size_t s = 0; s < sequences && report_.ok(); ++s) {
            const std::vector<MidValueId>& sequence = repeat.iterated_inputs[s];
            const std::string at = where + " sequence " + std::to_string(s);
            // Each sequence needs at least one value per iteration and is never empty, so even a
            // count of 0 requires one value.
            if (sequence.size() < repeat.count || sequence.empty()) {
                report_.fail() << at << ": " << sequence.size() << " values for " << repeat.count << " iterations";
                return;
            }
            for (std::size_t e = 0; e < sequence.size(); ++e) use(sequence[e], scope, at + " value " + std::to_string(e));
        }
        // Every loop, nested or sibling, gets a fresh scope number, so no two bodies share
        // definitions.
        const std::uint32_t body = next_scope_++;
        for (std::size_t i = 0; i < repeat.body.arguments.size(); ++i) {
            define(repeat.body.arguments[i], body, where + " argument " + std::to_string(i));
        }
        region(repeat.body.operations, body, where + " body operation ");
        for (std::size_t i = 0; i < carried; ++i) use(repeat.body.yields[i], body, where + " yield " + std::to_string(i));
        // Results are only checked to be in the table here; operation() defines them after this
        // returns.
        for (std::size_t i = 0; i < op.results.size(); ++i) known(op.results[i], where + " result " + std::to_string(i));
        if (!report_.ok()) return;
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
            // The first arguments receive the loop's inputs in order and must have exactly their
            // types.
            if (type(repeat.body.arguments[i]) != type(op.inputs[i])) {
                report_.fail() << where << ": argument " << i << " differs in type from its input";
                return;
            }
        }
        for (std::size_t i = 0; i < carried; ++i) {
            // A carried result keeps its input's type, and its yield keeps the input's format, so
            // every iteration sees the same formats.
            if (type(op.results[i]) != type(op.inputs[i]) ||
                type(repeat.body.yields[i]).format != type(op.inputs[i]).format) {
                report_.fail() << where << ": carried value " << i << " changes its format in the loop";
                return;
            }
        }
        // Every value of a sequence must match the body argument it enters through, as
        // lower_repeat's normalisation ensures.
        for (std::size_t s = 0; s < sequences; ++s) {
            const TensorType& argument = type(repeat.body.arguments[op.inputs.size() + s]);
            for (const MidValueId value : repeat.iterated_inputs[s]) {
                if (type(value) != argument) {
                    report_.fail() << where << " sequence " << s << ": " << to_string(value)
                                   << " differs in type from the body's argument";
                    return;
                }
            }
        }
    }

    const MidGraph& graph_;
    support::FirstOffence report_;
    std::vector<std::uint32_t> scope_of_;
    std::uint32_t next_scope_;
};

}  // namespace

std::expected<void, InvariantError> verify(const MidGraph& graph) { return Checker(graph).run(); }

}  // namespace codegen::mid
