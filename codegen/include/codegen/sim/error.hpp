// What the simulator and the references refuse: missing or misshapen inputs, and program faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/graph/types.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"

namespace codegen::sim {

/// A lowered program that cannot run as written: a run reading an element that none of its views
/// holds, a view outside its shard or on another tile, a transfer into a shard that is not its
/// copy, tiles meeting different exchange phases, an identifier out of range.
struct SimFault {
    /// The tile whose work met the fault.
    std::uint16_t tile = 0;
    /// Where in the tile's work: the entry's position in the tile's list, then, inside a loop,
    /// its position in the loop body's list, and so on inward. Empty for faults of an exchange
    /// phase itself.
    std::vector<std::uint32_t> entry;
    /// The graph operation the entry was made for, when it records one.
    std::optional<graph::OperationId> operation;
    /// What went wrong, for people.
    std::string reason;

    friend bool operator==(const SimFault&, const SimFault&) = default;
};

struct SimErrorCases {
    /// No tensor was given for this graph input.
    struct MissingInput {
        std::string name;
        friend bool operator==(const MissingInput&, const MissingInput&) = default;
    };
    /// The tensor given for an input has another shape, or as many values as its shape needs.
    struct InputShape {
        std::string name;
        graph::TensorShape expected;
        graph::TensorShape actual;
        std::uint64_t values = 0;
        friend bool operator==(const InputShape&, const InputShape&) = default;
    };
    /// A graph or planned graph that cannot be evaluated as given (an operation with the wrong
    /// number of inputs or results, an unknown value, a loop whose counts disagree).
    struct InvalidGraph {
        std::string reason;
        friend bool operator==(const InvalidGraph&, const InvalidGraph&) = default;
    };
    /// The tensors to hold would exceed what evaluation and simulation take on: 2^28 elements
    /// in one tensor, 2^30 in all of a graph's values or in the buffers of a program's shards
    /// (an exchange copy, which refers to its source's buffer, counts once it is written).
    struct TooLarge {
        std::uint64_t elements = 0;
        std::uint64_t limit = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    /// The lowered program cannot run as written.
    struct Fault {
        SimFault fault;
        friend bool operator==(const Fault&, const Fault&) = default;
    };
    /// A check was given expected outputs of another number than the graph's outputs.
    struct ExpectedOutputCount {
        std::uint64_t outputs = 0;
        std::uint64_t given = 0;
        friend bool operator==(const ExpectedOutputCount&, const ExpectedOutputCount&) = default;
    };
    /// The expected tensor of output `output` (its position) has another shape than the output,
    /// or as many values as its shape needs.
    struct ExpectedShape {
        std::uint64_t output = 0;
        graph::TensorShape expected;
        graph::TensorShape actual;
        std::uint64_t values = 0;
        friend bool operator==(const ExpectedShape&, const ExpectedShape&) = default;
    };
    using Variant = std::variant<MissingInput, InputShape, InvalidGraph, TooLarge, Fault, ExpectedOutputCount, ExpectedShape>;
};

/// The error of evaluation and simulation.
struct SimError : support::Union<SimErrorCases> {
    using Union::Union;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::SimFault, tile, entry, operation, reason)
CODEGEN_DESCRIBE_NEWTYPE(codegen::sim::SimError::MissingInput, name)
CODEGEN_DESCRIBE_RECORD(codegen::sim::SimError::InputShape, name, expected, actual, values)
CODEGEN_DESCRIBE_NEWTYPE(codegen::sim::SimError::InvalidGraph, reason)
CODEGEN_DESCRIBE_RECORD(codegen::sim::SimError::TooLarge, elements, limit)
CODEGEN_DESCRIBE_NEWTYPE(codegen::sim::SimError::Fault, fault)
CODEGEN_DESCRIBE_RECORD(codegen::sim::SimError::ExpectedOutputCount, outputs, given)
CODEGEN_DESCRIBE_RECORD(codegen::sim::SimError::ExpectedShape, output, expected, actual, values)
CODEGEN_DESCRIBE_UNION(codegen::sim::SimError)
