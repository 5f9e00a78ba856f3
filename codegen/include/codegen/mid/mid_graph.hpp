/// @file
/// The mid-level graph that format planning produces, its configuration and its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codegen/graph/operation.hpp"
#include "codegen/mid/candidate.hpp"
#include "codegen/mid/tensor_type.hpp"

namespace codegen::mid {

using graph::GraphInputKind;
using graph::OperationId;
using graph::ValueId;

struct MidValueIdTag {
    static constexpr std::string_view name = "MidValueId";
    static constexpr bool ordered = true;
};
/// A mid-level value; also its position in MidGraph.values.
using MidValueId = support::Id<MidValueIdTag>;

/// One tensor value in one format. Every format copy of a graph value shares its origin.
struct MidValue {
    MidValueId id;
    TensorType tensor_type;
    ValueId origin;

    friend bool operator==(const MidValue&, const MidValue&) = default;
};

/// One input of the lowered graph, in its configured format.
struct MidInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    MidValueId value;

    friend bool operator==(const MidInput&, const MidInput&) = default;
};

/// The chosen implementation of an operator: a copy of one operator candidate.
struct OperatorPlan {
    MidOperator operator_;
    OperatorDispatch dispatch;
    OperatorRequirements requirements;

    friend bool operator==(const OperatorPlan&, const OperatorPlan&) = default;
};

/// The working form of a usable candidate while one operation is planned: the same record, under
/// the name planning gives it (and prints it by), converting to an OperatorPlan as it is.
struct Plan : OperatorPlan {
    Plan() = default;
    explicit Plan(OperatorPlan plan) : OperatorPlan(std::move(plan)) {}

    friend bool operator==(const Plan&, const Plan&) = default;
};

struct MidOperation;

/// A loop body, lowered once whatever the count.
struct MidRegion {
    std::vector<MidValueId> arguments;
    std::vector<MidOperation> operations;
    std::vector<MidValueId> yields;
    std::uint64_t estimated_cost = 0;

    friend bool operator==(const MidRegion&, const MidRegion&);
};

/// The payload of a loop operation.
struct MidRepeat {
    std::uint32_t count = 1;
    std::size_t carried_inputs = 0;
    std::size_t invariant_inputs = 0;
    std::vector<std::vector<MidValueId>> iterated_inputs;
    MidRegion body;

    friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};

struct MidOperationKindCases {
    struct Operator {
        MidOperator operator_;
        friend bool operator==(const Operator&, const Operator&) = default;
    };
    struct CastPrecision {
        Precision from;
        Precision to;
        friend bool operator==(const CastPrecision&, const CastPrecision&) = default;
    };
    struct Rearrange {
        Layout from;
        Layout to;
        friend bool operator==(const Rearrange&, const Rearrange&) = default;
    };
    struct Repeat {
        MidRepeat repeat;
        friend bool operator==(const Repeat&, const Repeat&) = default;
    };
    using Variant = std::variant<Operator, CastPrecision, Rearrange, Repeat>;
};

/// What a mid-level operation does: an operator, an explicit conversion or a counted loop.
struct MidOperationKind : support::Union<MidOperationKindCases> {
    using Union::Union;
};

/// One operation of the mid-level graph.
struct MidOperation {
    std::optional<OperationId> source;
    std::vector<MidValueId> inputs;
    std::vector<MidValueId> results;
    MidOperationKind kind;
    std::optional<OperatorPlan> operator_plan;
    std::uint64_t estimated_cost = 0;

    friend bool operator==(const MidOperation&, const MidOperation&) = default;
};

inline bool operator==(const MidRegion& a, const MidRegion& b) {
    return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields &&
           a.estimated_cost == b.estimated_cost;
}

/// The whole lowered program; `values` holds every value, loop bodies included, in id order.
struct MidGraph {
    std::vector<MidInput> inputs;
    std::vector<MidValue> values;
    std::vector<MidOperation> operations;
    std::vector<MidValueId> outputs;
    std::uint64_t estimated_cost = 0;

    friend bool operator==(const MidGraph&, const MidGraph&) = default;
};

/// What the caller decides: the tile count, the arriving format of every graph input and the
/// catalogue to choose from (whose order breaks ties between plans of equal cost).
struct LoweringConfig {
    std::uint16_t tile_count = 0;
    std::map<ValueId, TensorFormat> inputs;
    std::vector<OperatorCandidate> operator_candidates;

    LoweringConfig() = default;
    /// The default catalogue for `tile_count` and no input formats; 0 is refused by lower().
    explicit LoweringConfig(std::uint16_t tile_count);

    /// Records the arriving format of graph input `value`, replacing an earlier entry.
    [[nodiscard]] LoweringConfig with_input(ValueId value, TensorFormat format) const&;
    [[nodiscard]] LoweringConfig with_input(ValueId value, TensorFormat format) &&;

    friend bool operator==(const LoweringConfig&, const LoweringConfig&) = default;
};

struct LoweringErrorCases {
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct MissingInputType {
        ValueId value;
        friend bool operator==(const MissingInputType&, const MissingInputType&) = default;
    };
    struct MissingShape {
        ValueId value;
        friend bool operator==(const MissingShape&, const MissingShape&) = default;
    };
    struct NoCandidate {
        OperationId operation;
        friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
    };
    struct UnknownValue {
        ValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    using Variant = std::variant<EmptyTileGroup, MissingInputType, MissingShape, NoCandidate, UnknownValue>;
};

/// The error of format planning.
struct LoweringError : support::Union<LoweringErrorCases> {
    using Union::Union;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::mid

CODEGEN_DESCRIBE_RECORD(codegen::mid::MidValue, id, tensor_type, origin)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidInput, name, kind, value)
CODEGEN_DESCRIBE_RECORD(codegen::mid::OperatorPlan, operator_, dispatch, requirements)
CODEGEN_DESCRIBE_RECORD(codegen::mid::Plan, operator_, dispatch, requirements)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidRegion, arguments, operations, yields, estimated_cost)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidRepeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::MidOperationKind::Operator, operator_)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperationKind::CastPrecision, from, to)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperationKind::Rearrange, from, to)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::MidOperationKind::Repeat, repeat)
CODEGEN_DESCRIBE_UNION(codegen::mid::MidOperationKind)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidOperation, source, inputs, results, kind, operator_plan, estimated_cost)
CODEGEN_DESCRIBE_RECORD(codegen::mid::MidGraph, inputs, values, operations, outputs, estimated_cost)
CODEGEN_DESCRIBE_RECORD(codegen::mid::LoweringConfig, tile_count, inputs, operator_candidates)
CODEGEN_DESCRIBE_UNIT(codegen::mid::LoweringError::EmptyTileGroup)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LoweringError::MissingInputType, value)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LoweringError::MissingShape, value)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LoweringError::NoCandidate, operation)
CODEGEN_DESCRIBE_NEWTYPE(codegen::mid::LoweringError::UnknownValue, value)
CODEGEN_DESCRIBE_UNION(codegen::mid::LoweringError)
