/// @file
/// The operator set, declared once. Every list of operators is made from CODEGEN_OPERATORS: the
/// graph's operation kinds, the mid-level operators and tile kernels, shape inference, which
/// operator implements which kind, default dispatch and the driver's operation names.
#pragma once

#include <cstddef>

#include "codegen/graph/functions.hpp"

/// Calls X(Name, file_name, inputs, shape, payload) once per operator, in the order of the cases
/// of every operator union (which is also the order their names are listed in messages):
/// - Name: the case in graph::OperationKind, mid::MidOperator and mid::TileKernelSpec;
/// - file_name: the operation's name in graph files and of ComputeGraph's typed constructor;
/// - inputs: its exact number of inputs;
/// - shape: its rule of shape inference: same (the input's shape), broadcast (the broadcast of
///   both inputs), gemm, attention, row_wise, layer_normalization, movement or join (see
///   graph/shape_inference.hpp);
/// - payload: Plain when its mid-level operator and tile kernel carry nothing: every case and
///   list is then made from this entry alone, and the operator is dispatched pointwise with the
///   kernel of its own name. Precisions when they carry precisions: those cases are declared by
///   hand in mid/operator.hpp, with their dispatch in default_dispatch. Function when they carry
///   a function of their family (graph/functions.hpp): every case of the family holds it, as
///   `function`, at every level (graph operation, mid-level operator, tile kernel); a catalogue
///   candidate of the family implements each of its functions, and the plan takes the function of
///   the operation it implements.
///
/// Adding an operator family: an entry here, its price in ToyCostModel::operator_cost, its
/// candidates in the default catalogue, its reads in graph/functions.hpp. Adding a function to a
/// family: an entry in its table in graph/functions.hpp and its arithmetic in functions.cpp.
#define CODEGEN_OPERATORS(X)                                                           \
    X(Gemm, "gemm", 2, gemm, Precisions)                                               \
    X(Gelu, "gelu", 1, same, Plain)                                                    \
    X(Add, "add", 2, broadcast, Plain)                                                 \
    X(FlashAttention, "flash_attention", 3, attention, Precisions)                     \
    X(Unary, "unary", 1, same, Function)                                               \
    X(Binary, "binary", 2, broadcast, Function)                                        \
    X(RowWise, "row_wise", 1, row_wise, Function)                                      \
    X(LayerNormalization, "layer_normalization", 3, layer_normalization, Function)      \
    X(Movement, "movement", 1, movement, Function)                                     \
    X(Join, "join", 2, join, Function)

/// Expands to its remaining arguments for a Plain operator and to nothing otherwise.
#define CODEGEN_IF_PLAIN(payload, ...) CODEGEN_IF_PLAIN_##payload(__VA_ARGS__)
#define CODEGEN_IF_PLAIN_Plain(...) __VA_ARGS__
#define CODEGEN_IF_PLAIN_Precisions(...)
#define CODEGEN_IF_PLAIN_Function(...)

/// Expands to its remaining arguments for a Function operator and to nothing otherwise.
#define CODEGEN_IF_FUNCTION(payload, ...) CODEGEN_IF_FUNCTION_##payload(__VA_ARGS__)
#define CODEGEN_IF_FUNCTION_Plain(...)
#define CODEGEN_IF_FUNCTION_Precisions(...)
#define CODEGEN_IF_FUNCTION_Function(...) __VA_ARGS__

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
/// For X: the case of a Function operator, holding its function.
#define CODEGEN_OPERATOR_FUNCTION_CASE(Name, file_name, inputs, shape, payload)                   \
    CODEGEN_IF_FUNCTION(payload, struct Name {                                                     \
        ::codegen::graph::Name##Function function;                                                \
        friend bool operator==(const Name&, const Name&) = default;                               \
    };)
/// For X: the case of a graph operation kind: without payload, or holding its function.
#define CODEGEN_OPERATOR_GRAPH_CASE(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_FUNCTION(payload, CODEGEN_OPERATOR_FUNCTION_CASE(Name, file_name, inputs, shape, payload)) \
    CODEGEN_IF_PLAIN(payload, CODEGEN_OPERATOR_UNIT_CASE(Name))          \
    CODEGEN_IF_PRECISIONS(payload, CODEGEN_OPERATOR_UNIT_CASE(Name))
#define CODEGEN_IF_PRECISIONS(payload, ...) CODEGEN_IF_PRECISIONS_##payload(__VA_ARGS__)
#define CODEGEN_IF_PRECISIONS_Plain(...)
#define CODEGEN_IF_PRECISIONS_Precisions(...) __VA_ARGS__
#define CODEGEN_IF_PRECISIONS_Function(...)

#define CODEGEN_OPERATOR_COUNT_ONE_(...) +1

namespace codegen::graph {

/// The number of operators.
inline constexpr std::size_t operator_count = 0 CODEGEN_OPERATORS(CODEGEN_OPERATOR_COUNT_ONE_);

}  // namespace codegen::graph
