// The simulator's storage of shards.
#include "shard_storage.hpp"

#include <algorithm>
#include <utility>

#include "codegen/sim/rounding.hpp"
#include "codegen/support/try.hpp"
#include "reference_support.hpp"

namespace codegen::sim::detail {

namespace {

// Copies the values of `region` (inside both boxes) from one row-major box to another, a row of
// the last axis at a time, marking in `covered` (of the target box) what it wrote.
template <class From, class To>
void copy_region(const Box& from_box, const From* from, const Box& to_box, To* to, const Box& region,
                 std::vector<std::uint8_t>* covered = nullptr) {
    if (region.empty()) return;
    const std::size_t rank = region.rank();
    if (rank == 0) {
        to[0] = static_cast<To>(from[0]);
        if (covered != nullptr) (*covered)[0] = 1;
        return;
    }
    Box rows = region;
    rows.hi[rank - 1] = rows.lo[rank - 1] + 1;
    const std::uint32_t length = region.hi[rank - 1] - region.lo[rank - 1];
    for_each_position(rows, [&](const Position& position) {
        const std::size_t source = from_box.offset(position);
        const std::size_t target = to_box.offset(position);
        for (std::uint32_t i = 0; i < length; ++i) to[target + i] = static_cast<To>(from[source + i]);
        if (covered != nullptr) std::fill_n(covered->begin() + static_cast<std::ptrdiff_t>(target), length, 1);
    });
}

}  // namespace

Box box_of(const low::ShardExtents& extents) {
    Box box{Position(extents.size()), Position(extents.size())};
    for (std::size_t axis = 0; axis < extents.size(); ++axis) {
        box.lo[axis] = extents[axis].start;
        box.hi[axis] = extents[axis].physical_end;
    }
    return box;
}

std::expected<void, SimError> ShardStorage::add(const low::LowShard& shard) {
    boxes_.push_back(box_of(shard.extents));
    std::uint64_t whole = 0;
    CODEGEN_CHECK(reserve_elements(shard.tensor_type->shape, whole));
    TensorShape storage;
    storage.dimensions.assign(boxes_.back().hi.begin(), boxes_.back().hi.end());
    for (std::size_t axis = 0; axis < storage.rank(); ++axis) storage.dimensions[axis] -= boxes_.back().lo[axis];
    return reserve_elements(storage, total_);
}

void ShardStorage::allocate() {
    shards_.shards.resize(boxes_.size());
    for (std::size_t i = 0; i < boxes_.size(); ++i) shards_.shards[i].assign(boxes_[i].count(), 0.0f);
}

void ShardStorage::load(low::LowShardId shard, const Patch& whole, const TensorShape& shape,
                        const mid::Precision& precision) {
    const Box region = box(shard).clipped(shape);
    Patch rounded = Patch::zeros(region);
    convert(whole, shape, Rounder{precision, {}}, rounded, nullptr);
    copy_region(region, rounded.data.data(), box(shard), shards_.shards[shard.index()].data(), region);
}

bool ShardStorage::holds(low::LowShardId shard, const Box& window) const {
    return window.intersection(box(shard)).count() == window.count();
}

void ShardStorage::copy(low::LowShardId from, low::LowShardId to, const Box& window) {
    copy_region(box(from), shards_.shards[from.index()].data(), box(to), shards_.shards[to.index()].data(), window);
}

void ShardStorage::bind(const Box& from, const std::vector<float>& values, low::LowShardId to,
                        const mid::Precision& precision) {
    std::vector<float> bound = shards_.shards[to.index()];
    copy_region(from, values.data(), box(to), bound.data(), from.intersection(box(to)));
    for (float& value : bound) value = static_cast<float>(round_to(precision, value));
    shards_.shards[to.index()] = std::move(bound);
}

std::optional<Position> ShardStorage::gather(const std::vector<low::ShardView>& views, Patch& patch) const {
    std::vector<std::uint8_t> covered(patch.data.size(), 0);
    for (const low::ShardView& view : views) {
        const Box region = box_of(view.extents).intersection(patch.box);
        copy_region(box(view.shard), shards_.shards[view.shard.index()].data(), patch.box, patch.data.data(), region,
                    &covered);
    }
    const auto missing = std::find(covered.begin(), covered.end(), 0);
    if (missing == covered.end()) return std::nullopt;
    return patch.box.position(static_cast<std::size_t>(missing - covered.begin()));
}

Patch ShardStorage::read(low::LowShardId shard, const Box& region) const {
    Patch patch = Patch::zeros(region);
    copy_region(box(shard), shards_.shards[shard.index()].data(), region, patch.data.data(), region);
    return patch;
}

void ShardStorage::write(low::LowShardId shard, const Patch& patch) {
    copy_region(patch.box, patch.data.data(), box(shard), shards_.shards[shard.index()].data(), patch.box);
}

std::optional<HostTensor> ShardStorage::assemble(const std::vector<low::LowShardId>& shards,
                                                 const TensorShape& shape) const {
    const Box whole = Box::whole(shape);
    Patch tensor = Patch::zeros(whole);
    std::vector<std::uint8_t> covered(tensor.data.size(), 0);
    for (const low::LowShardId shard : shards) {
        const Box& from = box(shard);
        const std::vector<float>& values = shards_.shards[shard.index()];
        // Only elements no earlier shard gave: the first shard in tile order holding one wins.
        for_each_position(from.intersection(whole), [&](const Position& position) {
            const std::size_t at = whole.offset(position);
            if (covered[at]) return;
            covered[at] = 1;
            tensor.data[at] = values[from.offset(position)];
        });
    }
    if (std::find(covered.begin(), covered.end(), 0) != covered.end()) return std::nullopt;
    return to_host(tensor);
}

}  // namespace codegen::sim::detail
