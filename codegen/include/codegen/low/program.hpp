/// @file
/// The low-level program: shards on tiles, exchange phases and every tile's ordered work.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/mid/layout.hpp"
#include "codegen/mid/mid_graph.hpp"
#include "codegen/support/box.hpp"
#include "codegen/support/shared.hpp"
#include "codegen/support/shared_array.hpp"
#include "codegen/support/small_vector.hpp"

namespace codegen::low {

using graph::GraphInputKind;
using graph::OperationId;
using mid::MidValueId;
using mid::TensorType;

struct LowShardIdTag {
    static constexpr std::string_view name = "LowShardId";
    static constexpr bool ordered = true;
};
struct ExchangePhaseIdTag {
    static constexpr std::string_view name = "ExchangePhaseId";
    static constexpr bool ordered = true;
};
/// A shard; also its position in LowProgram.shards.
using LowShardId = support::Id<LowShardIdTag>;
/// An exchange phase; also its position in LowProgram.exchange_phases. Compared for equality.
using ExchangePhaseId = support::Id<ExchangePhaseIdTag>;

/// The part of one axis that a shard or view covers, in elements of the padded tensor:
/// start <= logical_end <= physical_end, where logical_end stops at the unpadded extent.
/// Ordered lexicographically by axis, start, logical_end, physical_end.
struct ShardExtent {
    std::uint16_t axis = 0;
    std::uint32_t start = 0;
    std::uint32_t logical_end = 0;
    std::uint32_t physical_end = 0;

    friend bool operator==(const ShardExtent&, const ShardExtent&) = default;
    friend auto operator<=>(const ShardExtent&, const ShardExtent&) = default;
};

/// Extents, one per axis. A shard's extents are stored once and shared by every view of the
/// whole shard and every copy of it; read them as a list (size, [], iteration).
using ShardExtents = support::SharedArray<ShardExtent>;

/// A rectangular window into one shard; ordered by shard, then extents. This order fixes the order
/// of transfers within an exchange phase.
struct ShardView {
    LowShardId shard;
    ShardExtents extents;

    friend bool operator==(const ShardView&, const ShardView&) = default;
    friend auto operator<=>(const ShardView&, const ShardView&) = default;
};

struct ShardDefinitionCases {
    /// One of the value's own per-tile shards.
    struct Value {
        MidValueId value;
        friend bool operator==(const Value&, const Value&) = default;
    };
    /// A copy, brought onto this shard's tile by an exchange phase, of this source shard or a window of it.
    struct ExchangeCopy {
        LowShardId source;
        friend bool operator==(const ExchangeCopy&, const ExchangeCopy&) = default;
    };
    using Variant = std::variant<Value, ExchangeCopy>;
};

/// Where a shard's contents come from.
struct ShardDefinition : support::Union<ShardDefinitionCases> {
    using Union::Union;
};

/// A tensor type held once per program and shared by the shards that carry it: every shard of
/// one value, its copies included, refers to the same stored type.
using SharedTensorType = support::Shared<TensorType>;

/// One piece of tensor storage on one tile. `tensor_type` is the whole value's type (`*tensor_type`
/// or `tensor_type->shape` reads it); `extents` say which piece this shard holds, one per axis in
/// axis order.
struct LowShard {
    LowShardId id;
    std::uint16_t tile = 0;
    SharedTensorType tensor_type;
    ShardExtents extents;
    ShardDefinition definition;

    friend bool operator==(const LowShard&, const LowShard&) = default;
};

/// One transfer of a phase: a window of the source shard copied into each destination shard.
struct LogicalExchange {
    ShardView source;
    std::vector<LowShardId> destinations;

    friend bool operator==(const LogicalExchange&, const LogicalExchange&) = default;
};

/// A set of copies from tile to tile in which every tile takes part.
struct ExchangePhase {
    ExchangePhaseId id;
    std::vector<LogicalExchange> transfers;

    friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

/// One operand of a kernel run: the windows that together make it up, in order.
struct KernelOperand {
    std::vector<ShardView> views;

    friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

struct TileKernelCases {
    /// A kernel of the operation's plan: pointwise, or a GEMM Initialize or Accumulate kernel.
    struct Planned {
        mid::TileKernelSpec kernel;
        friend bool operator==(const Planned&, const Planned&) = default;
    };
    struct Cast {
        mid::Precision from;
        mid::Precision to;
        friend bool operator==(const Cast&, const Cast&) = default;
    };
    struct Rearrange {
        mid::Layout from;
        mid::Layout to;
        friend bool operator==(const Rearrange&, const Rearrange&) = default;
    };
    using Variant = std::variant<Planned, Cast, Rearrange>;
};

/// Which kernel a run executes.
struct TileKernel : support::Union<TileKernelCases> {
    using Union::Union;
};

/// One kernel execution on one tile; every view lies on that tile. The kernel and the
/// requirements are the same for every tile's run of one operation and are held once for all of
/// them: `*run.kernel` and `*run.requirements` read them.
struct KernelRun {
    std::optional<OperationId> source;
    support::Shared<TileKernel> kernel;
    std::vector<KernelOperand> inputs;
    ShardView output;
    support::Shared<std::optional<mid::OperatorRequirements>> requirements;

    friend bool operator==(const KernelRun&, const KernelRun&) = default;
};

/// The per-tile binding of one loop-carried value.
struct RepeatCarried {
    LowShardId initial;
    LowShardId argument;
    LowShardId yielded;
    LowShardId result;

    friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};

/// The per-tile binding of one loop-invariant value.
struct RepeatInvariant {
    LowShardId input;
    LowShardId argument;

    friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};

/// The per-tile binding of one iterated sequence: the tile's shard of each element, in order.
struct RepeatIterated {
    std::vector<LowShardId> inputs;
    LowShardId argument;

    friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};

struct TileWorkList;

/// One counted loop on one tile; its body is this tile's share of the loop body.
struct RepeatRun {
    std::uint32_t count = 1;
    std::vector<RepeatCarried> carried;
    std::vector<RepeatInvariant> invariants;
    std::vector<RepeatIterated> iterated;
    support::Box<TileWorkList> body;

    friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

struct TileWorkCases {
    struct Exchange {
        ExchangePhaseId phase;
        friend bool operator==(const Exchange&, const Exchange&) = default;
    };
    struct Kernel {
        KernelRun run;
        friend bool operator==(const Kernel&, const Kernel&) = default;
    };
    struct Repeat {
        RepeatRun run;
        friend bool operator==(const Repeat&, const Repeat&) = default;
    };
    using Variant = std::variant<Exchange, Kernel, Repeat>;
};

/// One entry of a tile's work list.
struct TileWork : support::Union<TileWorkCases> {
    using Union::Union;
};

/// One tile's work, in program order.
struct TileWorkList {
    std::uint16_t tile = 0;
    std::vector<TileWork> work;

    friend bool operator==(const TileWorkList&, const TileWorkList&) = default;
};

/// One program input with its canonical shards in tile order.
struct LowInput {
    std::string name;
    GraphInputKind kind = GraphInputKind::Host;
    MidValueId value;
    std::vector<LowShardId> shards;

    friend bool operator==(const LowInput&, const LowInput&) = default;
};

/// One program output with its canonical shards in tile order.
struct LowValue {
    MidValueId value;
    std::vector<LowShardId> shards;

    friend bool operator==(const LowValue&, const LowValue&) = default;
};

/// The result of tile lowering. The canonical shard of the value at position v on tile t is
/// shard v x tile_count + t; exchange copies follow in creation order.
struct LowProgram {
    std::uint16_t tile_count = 0;
    std::vector<LowShard> shards;
    std::vector<ExchangePhase> exchange_phases;
    std::vector<LowInput> inputs;
    std::vector<TileWorkList> tiles;
    std::vector<LowValue> outputs;

    friend bool operator==(const LowProgram&, const LowProgram&) = default;
};

/// How lowering brings data that a run reads onto the run's tile.
///
/// `Design`: every conversion gathers each input shard whole onto every tile, a broadcast operand
/// fetches the whole shards that hold part of what a run reads, and each GEMM block step copies
/// the right block onto every other tile, afresh. `Windows`: every such exchange copies into each
/// tile only the windows of source shards that hold real elements its runs read (the source
/// shard's real elements intersected with the box the run needs), one transfer per source window,
/// reused within a region; a run's operand is then the list of windows that tile its box.
enum class ExchangeMode : std::uint8_t { Design, Windows };

/// The stage's configuration: the number of tiles, which every value's layout must match, and
/// the exchange mode.
struct LowLoweringConfig {
    std::uint16_t tile_count = 0;
    ExchangeMode exchange = ExchangeMode::Design;

    friend bool operator==(const LowLoweringConfig&, const LowLoweringConfig&) = default;
};

struct LowLoweringErrorCases {
    struct EmptyTileGroup {
        friend bool operator==(const EmptyTileGroup&, const EmptyTileGroup&) = default;
    };
    struct TileCountMismatch {
        MidValueId value;
        std::uint16_t declared = 0;
        std::uint16_t scheduled = 0;
        friend bool operator==(const TileCountMismatch&, const TileCountMismatch&) = default;
    };
    struct UnknownValue {
        MidValueId value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    struct ResultArity {
        friend bool operator==(const ResultArity&, const ResultArity&) = default;
    };
    struct MissingOperatorPlan {
        friend bool operator==(const MissingOperatorPlan&, const MissingOperatorPlan&) = default;
    };
    struct InvalidOperatorPlan {
        friend bool operator==(const InvalidOperatorPlan&, const InvalidOperatorPlan&) = default;
    };
    struct InvalidRepeat {
        friend bool operator==(const InvalidRepeat&, const InvalidRepeat&) = default;
    };
    struct IdOverflow {
        friend bool operator==(const IdOverflow&, const IdOverflow&) = default;
    };
    struct Layout {
        mid::LayoutError error;
        friend bool operator==(const Layout&, const Layout&) = default;
    };
    using Variant = std::variant<EmptyTileGroup, TileCountMismatch, UnknownValue, ResultArity, MissingOperatorPlan,
                                 InvalidOperatorPlan, InvalidRepeat, IdOverflow, Layout>;
};

/// The error of tile lowering. A LayoutError converts into the Layout variant unchanged.
struct LowLoweringError : support::Union<LowLoweringErrorCases> {
    using Union::Union;
    LowLoweringError(mid::LayoutError error)  // NOLINT(google-explicit-constructor)
        : Union(Layout{std::move(error)}) {}
};

CODEGEN_TEXT_FORMS()

}  // namespace codegen::low

CODEGEN_DESCRIBE_RECORD(codegen::low::ShardExtent, axis, start, logical_end, physical_end)
CODEGEN_DESCRIBE_RECORD(codegen::low::ShardView, shard, extents)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::ShardDefinition::Value, value)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::ShardDefinition::ExchangeCopy, source)
CODEGEN_DESCRIBE_UNION(codegen::low::ShardDefinition)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowShard, id, tile, tensor_type, extents, definition)
CODEGEN_DESCRIBE_RECORD(codegen::low::LogicalExchange, source, destinations)
CODEGEN_DESCRIBE_RECORD(codegen::low::ExchangePhase, id, transfers)
CODEGEN_DESCRIBE_RECORD(codegen::low::KernelOperand, views)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::TileKernel::Planned, kernel)
CODEGEN_DESCRIBE_RECORD(codegen::low::TileKernel::Cast, from, to)
CODEGEN_DESCRIBE_RECORD(codegen::low::TileKernel::Rearrange, from, to)
CODEGEN_DESCRIBE_UNION(codegen::low::TileKernel)
CODEGEN_DESCRIBE_RECORD(codegen::low::KernelRun, source, kernel, inputs, output, requirements)
CODEGEN_DESCRIBE_RECORD(codegen::low::RepeatCarried, initial, argument, yielded, result)
CODEGEN_DESCRIBE_RECORD(codegen::low::RepeatInvariant, input, argument)
CODEGEN_DESCRIBE_RECORD(codegen::low::RepeatIterated, inputs, argument)
CODEGEN_DESCRIBE_RECORD(codegen::low::RepeatRun, count, carried, invariants, iterated, body)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::TileWork::Exchange, phase)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::TileWork::Kernel, run)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::TileWork::Repeat, run)
CODEGEN_DESCRIBE_UNION(codegen::low::TileWork)
CODEGEN_DESCRIBE_RECORD(codegen::low::TileWorkList, tile, work)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowInput, name, kind, value, shards)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowValue, value, shards)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowProgram, tile_count, shards, exchange_phases, inputs, tiles, outputs)
CODEGEN_DESCRIBE_ENUM(codegen::low::ExchangeMode, Design, Windows)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowLoweringConfig, tile_count, exchange)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::EmptyTileGroup)
CODEGEN_DESCRIBE_RECORD(codegen::low::LowLoweringError::TileCountMismatch, value, declared, scheduled)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::LowLoweringError::UnknownValue, value)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::ResultArity)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::MissingOperatorPlan)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::InvalidOperatorPlan)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::InvalidRepeat)
CODEGEN_DESCRIBE_UNIT(codegen::low::LowLoweringError::IdOverflow)
CODEGEN_DESCRIBE_NEWTYPE(codegen::low::LowLoweringError::Layout, error)
CODEGEN_DESCRIBE_UNION(codegen::low::LowLoweringError)
