/// @file
/// Vocabulary of the compute graph: identifiers, logical shapes, input kinds and GraphError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "codegen/support/describe.hpp"
#include "codegen/support/ids.hpp"
#include "codegen/support/list_view.hpp"
#include "codegen/support/small_vector.hpp"
#include "codegen/support/text.hpp"
#include "codegen/support/union.hpp"

namespace codegen::graph {

struct ValueIdTag {
    static constexpr std::string_view name = "ValueId";
    static constexpr bool ordered = true;
};
struct OperationIdTag {
    static constexpr std::string_view name = "OperationId";
    static constexpr bool ordered = true;
};
struct ValueSequenceIdTag {
    static constexpr std::string_view name = "ValueSequenceId";
    static constexpr bool ordered = true;
};

/// One tensor value: a graph input, an operation result, a repeat-body argument or body result.
using ValueId = support::Id<ValueIdTag>;
/// One operation, at top level or inside a repeat body.
using OperationId = support::Id<OperationIdTag>;
/// One named value sequence; its index() is its position in the graph's sequence list.
using ValueSequenceId = support::Id<ValueSequenceIdTag>;

/// The logical shape of a tensor, outermost dimension first. Rank 0 and zero dimensions are
/// representable; nothing is validated when a shape is made.
struct TensorShape {
    support::SmallVector<std::uint32_t, 4> dimensions;

    TensorShape() = default;
    TensorShape(std::initializer_list<std::uint32_t> dims) : dimensions(dims) {}
    TensorShape(support::ListView<std::uint32_t> dims)  // NOLINT(google-explicit-constructor)
        : dimensions(dims.begin(), dims.end()) {}

    std::size_t rank() const noexcept { return dimensions.size(); }
    /// The product of all dimensions, formed in 64 bits: 1 for rank 0, 0 if any dimension is 0.
    /// A product above 2^64 - 1 is outside the model (a precondition of the caller).
    std::uint64_t elements() const noexcept;

    friend bool operator==(const TensorShape&, const TensorShape&) = default;
    /// A shape equals the plain list of its dimensions.
    friend bool operator==(const TensorShape& shape, const std::vector<std::uint32_t>& dimensions) {
        return shape.dimensions == dimensions;
    }
};

/// The kind recorded on each graph input; no stage attaches behaviour to it.
enum class GraphInputKind : std::uint8_t {
    Host = 0,
    Parameter = 1,
};

struct GraphErrorCases {
    /// An input or a value sequence was given a name of length 0.
    struct EmptyName {
        friend bool operator==(const EmptyName&, const EmptyName&) = default;
    };
    /// A value named by a call is not a value of the graph or region being built.
    struct UnknownValue {
        ValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    /// A repeat names a sequence the graph does not hold.
    struct UnknownSequence {
        ValueSequenceId sequence;
        friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
    };
    /// A repeat with a count of 0.
    struct EmptyRepeat {
        friend bool operator==(const EmptyRepeat&, const EmptyRepeat&) = default;
    };
    /// An iterated sequence holds fewer values than the repeat count.
    struct ShortSequence {
        ValueSequenceId sequence;
        std::size_t available = 0;
        std::uint32_t required = 0;
        friend bool operator==(const ShortSequence&, const ShortSequence&) = default;
    };
    /// A repeat body yields a different number of values than it carries.
    struct YieldArity {
        std::size_t expected = 0;
        std::size_t actual = 0;
        friend bool operator==(const YieldArity&, const YieldArity&) = default;
    };
    /// Shape inference rejected an operation; the message says why.
    struct InvalidShape {
        std::string message;
        friend bool operator==(const InvalidShape&, const InvalidShape&) = default;
    };
    /// Member `entry` of a new value sequence differs in shape from member 0.
    struct SequenceShape {
        std::size_t entry = 0;
        friend bool operator==(const SequenceShape&, const SequenceShape&) = default;
    };
    /// Yield `index` lacks the carried value's shape, or is not a body value at all.
    struct YieldShape {
        std::size_t index = 0;
        friend bool operator==(const YieldShape&, const YieldShape&) = default;
    };
    using Variant = std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence,
                                 YieldArity, InvalidShape, SequenceShape, YieldShape>;
};

/// The single error type of graph construction.
struct GraphError : support::Union<GraphErrorCases> {
    using Union::Union;
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::graph

CODEGEN_DESCRIBE_TRANSPARENT(codegen::graph::TensorShape, dimensions)
CODEGEN_DESCRIBE_ENUM(codegen::graph::GraphInputKind, Host, Parameter)
CODEGEN_DESCRIBE_UNIT(codegen::graph::GraphError::EmptyName)
CODEGEN_DESCRIBE_NEWTYPE(codegen::graph::GraphError::UnknownValue, value)
CODEGEN_DESCRIBE_NEWTYPE(codegen::graph::GraphError::UnknownSequence, sequence)
CODEGEN_DESCRIBE_UNIT(codegen::graph::GraphError::EmptyRepeat)
CODEGEN_DESCRIBE_RECORD(codegen::graph::GraphError::ShortSequence, sequence, available, required)
CODEGEN_DESCRIBE_RECORD(codegen::graph::GraphError::YieldArity, expected, actual)
CODEGEN_DESCRIBE_NEWTYPE(codegen::graph::GraphError::InvalidShape, message)
CODEGEN_DESCRIBE_RECORD(codegen::graph::GraphError::SequenceShape, entry)
CODEGEN_DESCRIBE_RECORD(codegen::graph::GraphError::YieldShape, index)
CODEGEN_DESCRIBE_UNION(codegen::graph::GraphError)
