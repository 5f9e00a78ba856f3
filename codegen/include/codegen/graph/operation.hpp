/// @file
/// Records of a compute graph: inputs, operations and their kinds, value sequences, repeat bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codegen/graph/operators.hpp"
#include "codegen/graph/types.hpp"

namespace codegen::graph {

/// One graph input, in the order inputs were added.
struct GraphInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    ValueId value;
    TensorShape shape;

    friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

/// A named, ordered list of graph values of one common shape; iterated by repeats.
struct ValueSequence {
    ValueSequenceId id;
    std::string name;
    std::vector<ValueId> values;

    friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

struct Operation;

/// A repeat body: its arguments (carried, invariant, iterated), operations, yields and the shapes
/// of every argument and body result.
struct Region {
    std::vector<ValueId> arguments;
    std::vector<Operation> operations;
    std::vector<ValueId> yields;
    std::map<ValueId, TensorShape> value_shapes;

    friend bool operator==(const Region&, const Region&);
};

/// The payload of a repeat operation: a counted loop over a body.
struct Repeat {
    std::uint32_t count = 1;
    std::size_t carried_inputs = 0;
    std::size_t invariant_inputs = 0;
    std::vector<ValueSequenceId> iterated_inputs;
    Region body;

    friend bool operator==(const Repeat&, const Repeat&) = default;
};

struct OperationKindCases {
    CODEGEN_OPERATORS(CODEGEN_OPERATOR_GRAPH_CASE)
    struct Repeat {
        graph::Repeat repeat;
        friend bool operator==(const Repeat&, const Repeat&) = default;
    };
    /// One case per operator, in the operator set's order, then Repeat.
    using Variant = std::variant<CODEGEN_OPERATORS(CODEGEN_OPERATOR_NAME_COMMA) Repeat>;
};

/// What an operation computes: one of the operator set (graph/operators.hpp) or a repeat. Inputs:
/// Gemm (left, right), Gelu (input), Add (left, right), FlashAttention (query, key, value),
/// Unary (input), Binary (left, right), RowWise (input), LayerNormalization (input, scale, bias),
/// Movement (input), Join (first, second),
/// Repeat (carried values, then invariant values).
struct OperationKind : support::Union<OperationKindCases> {
    using Union::Union;
};

/// One operation; its results have consecutive identifiers in result order.
struct Operation {
    OperationId id;
    std::vector<ValueId> inputs;
    std::vector<ValueId> results;
    OperationKind kind;

    friend bool operator==(const Operation&, const Operation&) = default;
};

inline bool operator==(const Region& a, const Region& b) {
    return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
           a.value_shapes == b.value_shapes;
}

}  // namespace codegen::graph

CODEGEN_DESCRIBE_RECORD(codegen::graph::GraphInput, name, kind, value, shape)
CODEGEN_DESCRIBE_RECORD(codegen::graph::ValueSequence, id, name, values)
CODEGEN_DESCRIBE_RECORD(codegen::graph::Region, arguments, operations, yields, value_shapes)
CODEGEN_DESCRIBE_RECORD(codegen::graph::Repeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)
#define CODEGEN_DESCRIBE_OPERATION_KIND_(Name, file_name, inputs, shape, payload)                          \
    CODEGEN_IF_FUNCTION(payload, CODEGEN_DESCRIBE_RECORD(codegen::graph::OperationKind::Name, function))  \
    CODEGEN_IF_PLAIN(payload, CODEGEN_DESCRIBE_UNIT(codegen::graph::OperationKind::Name))                \
    CODEGEN_IF_PRECISIONS(payload, CODEGEN_DESCRIBE_UNIT(codegen::graph::OperationKind::Name))
CODEGEN_OPERATORS(CODEGEN_DESCRIBE_OPERATION_KIND_)
#undef CODEGEN_DESCRIBE_OPERATION_KIND_
CODEGEN_DESCRIBE_NEWTYPE(codegen::graph::OperationKind::Repeat, repeat)
CODEGEN_DESCRIBE_UNION(codegen::graph::OperationKind)
CODEGEN_DESCRIBE_RECORD(codegen::graph::Operation, id, inputs, results, kind)
