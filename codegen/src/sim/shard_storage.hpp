// The simulator's storage: every shard's elements, copies between shards and the patches kernel
// runs read and write.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/simulator.hpp"
#include "kernels.hpp"

namespace codegen::sim::detail {

// The box a shard's storage or a window covers: [start, physical end) on every axis.
Box box_of(const low::ShardExtents& extents);

// Each shard holds the elements of its box, row-major, padding included, as floats, starting as
// zeros. What a shard holds is what the program wrote into it, but not every shard keeps its own
// buffer: an exchange copy keeps the windows it received as references to its sources' buffers
// as they were when copied (a source written later gets a buffer of its own first), and
// replicas of an input loaded alike share one buffer. So a program that gathers whole shards
// onto every tile, or replicates its weights, takes the memory of its distinct contents, not of
// every copy. A shard gets a buffer of its own when it is written.
class ShardStorage {
public:
    // What a shard holds at one moment, for a loop binding to read after the shard changes.
    class Snapshot;

    // Makes room for the next shard (shards are added in id order); TooLarge when the whole tensor
    // a kernel may gather from it, or the buffers of all shards that are not exchange copies,
    // pass the limits.
    std::expected<void, SimError> add(const low::LowShard& shard);

    const Box& box(low::LowShardId shard) const { return shards_[shard.index()].box; }

    // Rounds the real elements of `whole` (an input) to `precision` into the shard.
    std::expected<void, SimError> load(low::LowShardId shard, const Patch& whole, const TensorShape& shape,
                                       const mid::Precision& precision);
    // Makes `to` hold what `from`, of the same box, holds, sharing its buffer: a replica loaded
    // alike.
    void share(low::LowShardId from, low::LowShardId to);
    // Copies `window` of one shard into another that holds all of it: an exchange transfer.
    std::expected<void, SimError> copy(low::LowShardId from, low::LowShardId to, const Box& window);
    // Whether the shard's box holds every position of `window`.
    bool holds(low::LowShardId shard, const Box& window) const;
    Snapshot snapshot(low::LowShardId shard);
    // The values of `from` where its box meets shard `to`'s box, then every value of `to`
    // rounded to `precision`: a loop binding. `from` may be a snapshot of `to` itself.
    std::expected<void, SimError> bind(const Snapshot& from, low::LowShardId to, const mid::Precision& precision);

    // Fills `patch` from the windows of `views`; the first position of the patch none of them
    // holds, if any.
    std::optional<Position> gather(const std::vector<low::ShardView>& views, Patch& patch) const;
    // The shard's values over `box`, which it holds.
    Patch read(low::LowShardId shard, const Box& box) const;
    // Writes the patch into the shard, which holds its box.
    std::expected<void, SimError> write(low::LowShardId shard, const Patch& patch);

    // The whole tensor of `shape` from the given shards, each element from the first of them
    // holding it; nothing if an element is held by none.
    std::optional<HostTensor> assemble(const std::vector<low::LowShardId>& shards, const TensorShape& shape) const;

    // Every shard's values, each in a buffer of its own.
    SimulatedShards take() &&;

private:
    using Buffer = std::vector<float>;
    // A window of another shard's buffer (none: zeros) as it was when an exchange copied it.
    struct Piece {
        std::shared_ptr<const Buffer> source;
        Box source_box;
        Box window;
    };
    struct Shard {
        Box box;
        // Whether the shard's buffer is within the limit on all buffers (an exchange copy is
        // counted only once it needs one).
        bool counted = false;
        // The shard's own values (none: zeros), shared with the pieces and replicas that read it.
        std::shared_ptr<Buffer> own;
        // Windows received since, each over the buffer and the earlier pieces.
        std::vector<Piece> pieces;
    };

    // Writes the shard's values over `region` (inside its box) into `to`, a buffer over `to_box`.
    template <class To>
    void read_into(const Shard& shard, const Box& region, const Box& to_box, To* to) const;
    // Gives the shard a buffer of its own holding its values, to be written.
    std::expected<void, SimError> own(Shard& shard);
    // Counts the shard's buffer within the limits, once: TooLarge past them.
    std::expected<void, SimError> counted(Shard& shard);

    std::vector<Shard> shards_;
    std::uint64_t total_ = 0;

public:
    class Snapshot {
    public:
        const Box& box() const { return shard_.box; }

    private:
        friend class ShardStorage;
        explicit Snapshot(Shard shard) : shard_(std::move(shard)) {}
        Shard shard_;
    };
};

}  // namespace codegen::sim::detail
