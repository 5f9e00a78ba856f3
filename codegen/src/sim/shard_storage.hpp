// The simulator's storage: every shard's elements, copies between shards and the patches kernel
// runs read and write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/simulator.hpp"
#include "kernels.hpp"

namespace codegen::sim::detail {

// The box a shard's storage or a window covers: [start, physical end) on every axis.
Box box_of(const low::ShardExtents& extents);

// Each shard holds the elements of its box, row-major, padding included, as floats.
class ShardStorage {
public:
    // Makes room for the next shard (shards are added in id order); TooLarge when the whole tensor
    // a kernel may gather from it, or the storage of all shards so far, passes the limits.
    std::expected<void, SimError> add(const low::LowShard& shard);
    // Every added shard, zeros.
    void allocate();

    const Box& box(low::LowShardId shard) const { return boxes_[shard.index()]; }

    // Rounds the real elements of `whole` (an input) to `precision` into the shard.
    void load(low::LowShardId shard, const Patch& whole, const TensorShape& shape, const mid::Precision& precision);
    // Copies `window` of one shard into another that holds all of it: an exchange transfer.
    void copy(low::LowShardId from, low::LowShardId to, const Box& window);
    // Whether the shard's box holds every position of `window`.
    bool holds(low::LowShardId shard, const Box& window) const;
    // The values of `from` (a shard's box) where they meet shard `to`'s box, then every value of
    // `to` rounded to `precision`: a loop binding. `values` may be `to`'s own storage.
    void bind(const Box& from, const std::vector<float>& values, low::LowShardId to, const mid::Precision& precision);
    const std::vector<float>& values(low::LowShardId shard) const { return shards_.shards[shard.index()]; }

    // Fills `patch` from the windows of `views`; the first position of the patch none of them
    // holds, if any.
    std::optional<Position> gather(const std::vector<low::ShardView>& views, Patch& patch) const;
    // The shard's values over `box`, which it holds.
    Patch read(low::LowShardId shard, const Box& box) const;
    // Writes the patch into the shard, which holds its box.
    void write(low::LowShardId shard, const Patch& patch);

    // The whole tensor of `shape` from the given shards, each element from the first of them
    // holding it; nothing if an element is held by none.
    std::optional<HostTensor> assemble(const std::vector<low::LowShardId>& shards, const TensorShape& shape) const;

    SimulatedShards take() && { return std::move(shards_); }

private:
    std::vector<Box> boxes_;
    std::uint64_t total_ = 0;
    SimulatedShards shards_;
};

}  // namespace codegen::sim::detail
