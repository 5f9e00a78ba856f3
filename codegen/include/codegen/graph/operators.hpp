/// @file
/// The operator set, declared once. Every list of operators is made from CODEGEN_OPERATORS: the
/// graph's operation kinds, the mid-level operators and tile kernels, shape inference, which
/// operator implements which kind, default dispatch and the driver's operation names.
#pragma once

#include <cstddef>

/// Calls X(Name, file_name, inputs, shape, payload) once per operator, in the order of the cases
/// of every operator union (which is also the order their names are listed in messages):
/// - Name: the case in graph::OperationKind, mid::MidOperator and mid::TileKernelSpec;
/// - file_name: the operation's name in graph files and of ComputeGraph's typed constructor;
/// - inputs: its exact number of inputs;
/// - shape: its rule of shape inference: same (the input's shape), broadcast (the broadcast of
///   both inputs), gemm or attention (see graph/shape_inference.hpp);
/// - payload: Plain when its mid-level operator and tile kernel carry nothing: every case and
///   list is then made from this entry alone, and the operator is dispatched pointwise with the
///   kernel of its own name. Precisions when they carry precisions: those cases are declared by
///   hand in mid/operator.hpp, with their dispatch in default_dispatch.
///
/// Adding an operator: an entry here, its price in ToyCostModel::operator_cost, its candidates in
/// the default catalogue, and its name in the driver's message of known operations.
#define CODEGEN_OPERATORS(X)                                       \
    X(Gemm, "gemm", 2, gemm, Precisions)                           \
    X(Gelu, "gelu", 1, same, Plain)                                \
    X(Add, "add", 2, broadcast, Plain)                             \
    X(FlashAttention, "flash_attention", 3, attention, Precisions)

/// Expands to its remaining arguments for a Plain operator and to nothing otherwise.
#define CODEGEN_IF_PLAIN(payload, ...) CODEGEN_IF_PLAIN_##payload(__VA_ARGS__)
#define CODEGEN_IF_PLAIN_Plain(...) __VA_ARGS__
#define CODEGEN_IF_PLAIN_Precisions(...)

/// For X: the case name followed by a comma, or preceded by one.
#define CODEGEN_OPERATOR_NAME_COMMA(Name, ...) Name,
#define CODEGEN_OPERATOR_COMMA_NAME(Name, ...) , Name

/// For X: a payload-free case of a union of operators; the second for Plain operators only.
#define CODEGEN_OPERATOR_UNIT_CASE(Name, ...) \
    struct Name {                             \
        friend bool operator==(const Name&, const Name&) = default; \
    };
#define CODEGEN_OPERATOR_PLAIN_CASE(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_PLAIN(payload, CODEGEN_OPERATOR_UNIT_CASE(Name))

#define CODEGEN_OPERATOR_COUNT_ONE_(...) +1

namespace codegen::graph {

/// The number of operators.
inline constexpr std::size_t operator_count = 0 CODEGEN_OPERATORS(CODEGEN_OPERATOR_COUNT_ONE_);

}  // namespace codegen::graph
