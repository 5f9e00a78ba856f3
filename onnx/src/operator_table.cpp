// The operators the translation knows, each with its handler: the one list of ONNX operator names.
// The operators of the function families take their names from the families' tables.
#include <algorithm>
#include <array>
#include <cstdint>

#include "codegen/graph/functions.hpp"
#include "translation.hpp"

namespace codegen::onnx::detail {

namespace {

// The operators that are not a function of a family, kept in the order of the names.
constexpr std::array own_operators{
    OperatorEntry{.name = "Add", .handler = handle_add, .min_inputs = 2, .max_inputs = 2, .alone = true},
    OperatorEntry{.name = "And", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "Cast", .handler = handle_cast, .min_inputs = 1, .max_inputs = 1, .alone = true},
    OperatorEntry{.name = "Concat", .handler = handle_concat, .min_inputs = 1, .alone = true},
    OperatorEntry{.name = "Constant", .handler = handle_constant},
    OperatorEntry{.name = "ConstantOfShape", .handler = handle_constant_of_shape, .min_inputs = 1, .max_inputs = 1,
                  .first_constant_input = 0},
    OperatorEntry{.name = "Dropout", .handler = handle_dropout, .min_inputs = 1, .max_inputs = 3,
                  .first_constant_input = 1, .alone = true},
    OperatorEntry{.name = "Equal", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "Expand", .handler = handle_expand, .min_inputs = 2, .max_inputs = 2, .first_constant_input = 1,
                  .alone = true},
    OperatorEntry{.name = "Flatten", .handler = handle_flatten, .min_inputs = 1, .max_inputs = 1, .alone = true},
    OperatorEntry{.name = "Gather", .handler = handle_gather, .min_inputs = 2, .max_inputs = 2, .first_constant_input = 1,
                  .alone = true},
    OperatorEntry{.name = "Gelu", .handler = handle_gelu, .min_inputs = 1, .max_inputs = 1, .domain = Domain::Any,
                  .alone = true},
    OperatorEntry{.name = "Gemm", .handler = handle_gemm, .min_inputs = 2, .alone = true},
    OperatorEntry{.name = "Greater", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "GreaterOrEqual", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "Identity", .handler = handle_identity, .min_inputs = 1, .alone = true, .takes_loop_state = true},
    OperatorEntry{.name = "LayerNormalization", .handler = handle_layer_normalization, .min_inputs = 2, .max_inputs = 3,
                  .alone = true},
    OperatorEntry{.name = "Less", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "LessOrEqual", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "Loop", .handler = handle_loop},
    OperatorEntry{.name = "MatMul", .handler = handle_matmul, .min_inputs = 2, .alone = true},
    OperatorEntry{.name = "Mean", .handler = handle_mean, .min_inputs = 1, .alone = true},
    OperatorEntry{.name = "Not", .handler = handle_logic, .min_inputs = 1, .max_inputs = 1},
    OperatorEntry{.name = "Or", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
    OperatorEntry{.name = "Range", .handler = handle_range, .min_inputs = 3, .max_inputs = 3, .first_constant_input = 0},
    OperatorEntry{.name = "Reshape", .handler = handle_reshape, .min_inputs = 1, .first_constant_input = 1, .alone = true},
    OperatorEntry{.name = "Scan", .handler = handle_scan},
    OperatorEntry{.name = "Shape", .handler = handle_shape, .min_inputs = 1, .max_inputs = 1, .first_constant_input = 0},
    OperatorEntry{.name = "Size", .handler = handle_size, .min_inputs = 1, .max_inputs = 1, .first_constant_input = 0},
    OperatorEntry{.name = "Slice", .handler = handle_slice, .min_inputs = 1, .max_inputs = 5, .first_constant_input = 1,
                  .alone = true},
    OperatorEntry{.name = "Split", .handler = handle_split, .min_inputs = 1, .max_inputs = 2, .first_constant_input = 1,
                  .alone = true},
    OperatorEntry{.name = "Squeeze", .handler = handle_squeeze, .min_inputs = 1, .first_constant_input = 1, .alone = true},
    OperatorEntry{.name = "Tile", .handler = handle_tile, .min_inputs = 2, .max_inputs = 2, .first_constant_input = 1,
                  .alone = true},
    OperatorEntry{.name = "Transpose", .handler = handle_transpose, .min_inputs = 1, .max_inputs = 1, .alone = true},
    OperatorEntry{.name = "Unsqueeze", .handler = handle_unsqueeze, .min_inputs = 1, .first_constant_input = 1, .alone = true},
    OperatorEntry{.name = "Where", .handler = handle_where, .min_inputs = 3, .max_inputs = 3, .first_constant_input = 0,
                  .alone = true},
    OperatorEntry{.name = "Xor", .handler = handle_logic, .min_inputs = 2, .max_inputs = 2},
};

// The entries of the function families. Their operators are supported alone; those that may also
// be a step of a pattern (Erf, Mul, Div, Softmax) try the pattern first in their handler.
#define CODEGEN_UNARY_ENTRY_(Name, file_name, onnx_name, ...)                                                   \
    OperatorEntry{.name = onnx_name,                                                                           \
                  .handler = handle_unary,                                                                     \
                  .min_inputs = 1,                                                                             \
                  .max_inputs = graph::UnaryFunctionKind::Name == graph::UnaryFunctionKind::Clip ? 3u : 1u,    \
                  .first_constant_input = 1,                                                                   \
                  .alone = true},
// Min, Max and Sum take any number of operands; the other binary functions two.
#define CODEGEN_BINARY_ENTRY_(Name, file_name, onnx_name)                                                        \
    OperatorEntry{.name = onnx_name,                                                                            \
                  .handler = handle_binary,                                                                     \
                  .min_inputs = variadic(graph::BinaryFunctionKind::Name) ? 1u : 2u,                            \
                  .max_inputs = variadic(graph::BinaryFunctionKind::Name) ? SIZE_MAX : 2u,                      \
                  .alone = true},
// A reduction may take its axes as a second input.
#define CODEGEN_ROW_ENTRY_(Name, file_name, onnx_name, reduces)                                                  \
    OperatorEntry{.name = onnx_name, .handler = handle_row_wise, .min_inputs = 1, .max_inputs = (reduces) ? 2u : 1u, \
                  .first_constant_input = 1, .alone = true},

// Each family's function list is expanded with the entry macros above, and each expansion ends in
// a comma. The array therefore holds one entry per function, unary first, then binary, then
// row-wise, and it still includes the entries whose name is empty. Clip is the only unary function
// given up to three inputs.
constexpr std::array family_operators{CODEGEN_UNARY_FUNCTIONS(CODEGEN_UNARY_ENTRY_)
                                          CODEGEN_BINARY_FUNCTIONS(CODEGEN_BINARY_ENTRY_)
                                              CODEGEN_ROW_FUNCTIONS(CODEGEN_ROW_ENTRY_)};

#undef CODEGEN_UNARY_ENTRY_
#undef CODEGEN_BINARY_ENTRY_
#undef CODEGEN_ROW_ENTRY_

// Functions without an ONNX operator of their own have an empty name and are left out.
constexpr std::size_t named_family_operators =
    static_cast<std::size_t>(std::ranges::count_if(family_operators, [](const OperatorEntry& entry) {
        // The count has to be a compile-time constant because it fixes the extent of the final
        // std::array. An entry counts only when its name is non-empty, which is the same test the
        // loop in make_table uses. The two tests must stay identical, or the writes will not fill
        // the table exactly.
        return !entry.name.empty();
    }));

// The table is built once at compile time, because `operators` is constexpr. The own entries and
// the named family entries are merged into one array, and that array is sorted by name so that
// operator_entry can binary-search it.
constexpr auto make_table() {
    // The size is exactly the number of entries written. With the 37 own entries and, for example,
    // 5 named family entries, the table has 42 slots, and the copy and the loop fill every one.
    // The `{}` only gives the slots a value until they are overwritten.
    std::array<OperatorEntry, own_operators.size() + named_family_operators> table{};
    // The `.out` member of the copy result is the iterator just past the last copied entry. The
    // family entries are therefore appended directly after the own ones.
    auto end = std::ranges::copy(own_operators, table.begin()).out;
    for (const OperatorEntry& entry : family_operators) {
        // Unnamed entries are skipped here exactly as they were skipped in the count. As a result,
        // `end` reaches table.end() after the last named entry.
        if (!entry.name.empty()) *end++ = entry;
    }
    // The lookup's lower_bound depends on this ordering. Names compare character by character, so
    // "Greater" sorts before "GreaterOrEqual", and every capital letter sorts before every
    // lowercase one.
    std::ranges::sort(table, std::ranges::less{}, &OperatorEntry::name);
    return table;
}

// A node of an operator that is not here is unsupported.
constexpr auto operators = make_table();

// The lookup does not rely on this order, since make_table sorts the table anyway. The check keeps
// the hand-written list in name order, so a new entry has to go in its proper place.
static_assert(std::ranges::is_sorted(own_operators, std::ranges::less{}, &OperatorEntry::name),
              "the operators of their own are listed in the order of their names");
// In the sorted table, equal names sit next to each other. An adjacent pair with equal names
// therefore means a duplicate, including one between an own operator and a family function, and
// the build fails.
static_assert(std::ranges::adjacent_find(operators, {}, &OperatorEntry::name) == operators.end(),
              "the operator table lists each name once");

}  // namespace

// Returns the entry whose name matches op_type exactly, including case, or nullptr when there is
// none. The pointer refers into the static table, so it stays valid for the whole program.
const OperatorEntry* operator_entry(std::string_view op_type) {
    // lower_bound returns the first entry whose name is not less than op_type. Both "Greater" and
    // "Great" land on the Greater entry, so a hit still has to be confirmed by comparing the name.
    const auto* found = std::ranges::lower_bound(operators, op_type, {}, &OperatorEntry::name);
    // The result is nullptr both when the search runs past the last name and when it stops at a
    // different name.
    return found != operators.end() && found->name == op_type ? found : nullptr;
}

}  // namespace codegen::onnx::detail
