// The operators the translation knows, each with its handler: the one list of ONNX operator names.
#include <algorithm>
#include <array>

#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// Kept in the order of the names. A node of an operator that is not here is unsupported.
constexpr std::array operators{
    OperatorEntry{.name = "Add", .handler = handle_add, .min_inputs = 2, .alone = true},
    OperatorEntry{.name = "Constant", .handler = handle_constant},
    OperatorEntry{.name = "Div", .handler = handle_div, .min_inputs = 2},
    OperatorEntry{.name = "Erf", .handler = handle_erf, .min_inputs = 1},
    OperatorEntry{.name = "Gelu", .handler = handle_gelu, .min_inputs = 1, .domain = Domain::Any},
    OperatorEntry{.name = "Gemm", .handler = handle_gemm, .min_inputs = 2, .alone = true},
    OperatorEntry{.name = "Identity", .handler = handle_identity, .min_inputs = 1, .alone = true, .takes_loop_state = true},
    OperatorEntry{.name = "Loop", .handler = handle_loop},
    OperatorEntry{.name = "MatMul", .handler = handle_matmul, .min_inputs = 2, .alone = true},
    OperatorEntry{.name = "Mul", .handler = handle_mul, .min_inputs = 2},
    OperatorEntry{.name = "Reshape", .handler = handle_reshape, .min_inputs = 1},
    OperatorEntry{.name = "Scan", .handler = handle_scan},
    OperatorEntry{.name = "Softmax", .handler = handle_softmax, .min_inputs = 1},
    OperatorEntry{.name = "Squeeze", .handler = handle_squeeze, .min_inputs = 1},
    OperatorEntry{.name = "Transpose", .handler = handle_transpose, .min_inputs = 1},
    OperatorEntry{.name = "Unsqueeze", .handler = handle_unsqueeze, .min_inputs = 1},
};

static_assert(std::ranges::is_sorted(operators, std::ranges::less{}, &OperatorEntry::name) &&
                  std::ranges::adjacent_find(operators, {}, &OperatorEntry::name) == operators.end(),
              "the operator table lists each name once, in order");

}  // namespace

const OperatorEntry* operator_entry(std::string_view op_type) {
    const auto* found = std::ranges::lower_bound(operators, op_type, {}, &OperatorEntry::name);
    return found != operators.end() && found->name == op_type ? found : nullptr;
}

}  // namespace codegen::onnx::detail
