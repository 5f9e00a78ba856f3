// The simulator's storage of shards.
#include "shard_storage.hpp"

#include <algorithm>
#include <utility>

#include "codegen/sim/rounding.hpp"
#include "codegen/support/try.hpp"
#include "reference_support.hpp"

namespace codegen::sim::detail {

namespace {

// A copy that has received this many windows keeps its values in a buffer of its own instead,
// so that reading it stays cheap.
constexpr std::size_t most_pieces = 32;

// Copies the values of `region` (inside both boxes) from one row-major box to another, a row of
// the last axis at a time. Without a source the region becomes zeros.
template <class From, class To>
void copy_region(const Box& from_box, const From* from, const Box& to_box, To* to, const Box& region) {
    // The region is walked one row at a time. Collapsing the last axis of `rows` to one position
    // makes for_each_position visit each row start, and `length` contiguous elements are copied
    // from there. For example, a region from [1,2] to [3,5] visits (1,2) and (2,2) and copies 3
    // elements at each.
    if (region.empty()) return;
    const std::size_t rank = region.rank();
    if (rank == 0) {
        to[0] = from != nullptr ? static_cast<To>(from[0]) : To{};
        return;
    }
    Box rows = region;
    rows.hi[rank - 1] = rows.lo[rank - 1] + 1;
    const std::uint32_t length = region.hi[rank - 1] - region.lo[rank - 1];
    for_each_position(rows, [&](const Position& position) {
        const std::size_t target = to_box.offset(position);
        if (from != nullptr) {
            const std::size_t source = from_box.offset(position);
            for (std::uint32_t i = 0; i < length; ++i) to[target + i] = static_cast<To>(from[source + i]);
        } else {
            std::fill_n(to + target, length, To{});
        }
    });
}

// True when no position of `inner` falls outside `outer`; an empty inner box counts as within any
// box.
bool within(const Box& inner, const Box& outer) { return inner.intersection(outer).count() == inner.count(); }

// Marks `region` (inside `box`) in `covered`, a flag per element of the box.
void mark(const Box& box, const Box& region, std::vector<std::uint8_t>& covered) {
    // Uses the same row walk as copy_region, setting `length` flags per row.
    if (region.empty()) return;
    const std::size_t rank = region.rank();
    if (rank == 0) {
        covered[0] = 1;
        return;
    }
    Box rows = region;
    rows.hi[rank - 1] = rows.lo[rank - 1] + 1;
    const std::uint32_t length = region.hi[rank - 1] - region.lo[rank - 1];
    for_each_position(rows, [&](const Position& position) {
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(box.offset(position)), length, 1);
    });
}

// The elements of a shard's box.
TensorShape storage_shape(const Box& box) {
    TensorShape storage;
    storage.dimensions.assign(box.hi.begin(), box.hi.end());
    // The extent on each axis is hi minus lo, padding included: lo [4], hi [10] gives [6].
    for (std::size_t axis = 0; axis < storage.rank(); ++axis) storage.dimensions[axis] -= box.lo[axis];
    return storage;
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

// The local `whole` starts at zero, so the first check only tests the full tensor against the
// per-tensor limit and does not touch total_. A non-exchange shard's own box is then counted
// against total_ at once. The shard starts with no buffer and reads as zeros.
std::expected<void, SimError> ShardStorage::add(const low::LowShard& shard) {
    Shard added{box_of(shard.extents), false, nullptr, {}};
    std::uint64_t whole = 0;
    CODEGEN_CHECK(reserve_elements(shard.tensor_type->shape, whole));
    // An exchange copy is counted only once it needs a buffer of its own (counted()).
    if (!shard.definition.is<low::ShardDefinition::ExchangeCopy>()) CODEGEN_CHECK(counted(added));
    shards_.push_back(std::move(added));
    return {};
}

std::expected<void, SimError> ShardStorage::counted(Shard& shard) {
    // `counted` becomes true only after the reservation succeeds, so a later call adds nothing to
    // total_.
    if (!shard.counted) CODEGEN_CHECK(reserve_elements(storage_shape(shard.box), total_));
    shard.counted = true;
    return {};
}

template <class To>
void ShardStorage::read_into(const Shard& shard, const Box& region, const Box& to_box, To* to) const {
    // Starts from the own buffer (zeros if there is none) and then lays each piece over it in
    // arrival order, so a later piece wins where windows overlap.
    copy_region(shard.box, shard.own ? shard.own->data() : nullptr, to_box, to, region);
    for (const Piece& piece : shard.pieces) {
        copy_region(piece.source_box, piece.source ? piece.source->data() : nullptr, to_box, to,
                    piece.window.intersection(region));
    }
}

std::expected<void, SimError> ShardStorage::own(Shard& shard) {
    // Copy-on-write: the current buffer is kept only when nothing else shares it and no pieces lie
    // over it. Otherwise a new buffer is built from the current view, so replicas, snapshots and
    // exchange copies that hold the old buffer keep the old values.
    if (shard.own && shard.own.use_count() == 1 && shard.pieces.empty()) return {};
    CODEGEN_CHECK(counted(shard));
    auto buffer = std::make_shared<Buffer>(shard.box.count(), 0.0f);
    read_into(shard, shard.box, shard.box, buffer->data());
    shard.own = std::move(buffer);
    shard.pieces.clear();
    return {};
}

std::expected<void, SimError> ShardStorage::load(low::LowShardId shard, const Patch& whole, const TensorShape& shape,
                                                 const mid::Precision& precision) {
    Shard& target = shards_[shard.index()];
    CODEGEN_CHECK(own(target));
    // Only the part of the box inside the tensor shape is filled; padding positions keep what the
    // own buffer held.
    const Box region = target.box.clipped(shape);
    Patch rounded = Patch::zeros(region);
    convert(whole, shape, Rounder{precision, {}}, rounded, nullptr);
    copy_region(region, rounded.data.data(), target.box, target.own->data(), region);
    return {};
}

void ShardStorage::share(low::LowShardId from, low::LowShardId to) {
    Shard& target = shards_[to.index()];
    // Copies the pointers, not the values. Since use_count then exceeds one, the next write to
    // either shard makes that shard a buffer of its own.
    target.own = shards_[from.index()].own;
    target.pieces = shards_[from.index()].pieces;
}

bool ShardStorage::holds(low::LowShardId shard, const Box& window) const { return within(window, box(shard)); }

std::expected<void, SimError> ShardStorage::copy(low::LowShardId from, low::LowShardId to, const Box& window) {
    const Shard& source = shards_[from.index()];
    Shard& target = shards_[to.index()];
    // What the window hides of the target's earlier contents is never read again.
    std::erase_if(target.pieces, [&](const Piece& piece) { return within(piece.window, window); });
    if (within(target.box, window)) target.own.reset();
    // The source's base buffer comes first, then its own pieces clipped to the window, keeping the
    // layering read_into applies.
    target.pieces.push_back(Piece{source.own, source.box, window});
    for (const Piece& piece : source.pieces) {
        Box part = piece.window.intersection(window);
        if (!part.empty()) target.pieces.push_back(Piece{piece.source, piece.source_box, std::move(part)});
    }
    // Reading a long list of pieces costs more than a buffer of the copy's own.
    if (target.pieces.size() > most_pieces) return own(target);
    return {};
}

// The copy shares the shard's buffer pointers, so a later own() on the shard sees use_count above
// one and reallocates, leaving the snapshot with the old values.
ShardStorage::Snapshot ShardStorage::snapshot(low::LowShardId shard) { return Snapshot(shards_[shard.index()]); }

std::expected<void, SimError> ShardStorage::bind(const Snapshot& from, low::LowShardId to,
                                                 const mid::Precision& precision) {
    Shard& target = shards_[to.index()];
    CODEGEN_CHECK(own(target));
    // Only the overlap of the two boxes is copied. The rounding then runs over the whole target
    // buffer, padding included.
    read_into(from.shard_, from.shard_.box.intersection(target.box), target.box, target.own->data());
    for (float& value : *target.own) value = static_cast<float>(round_to(precision, value));
    return {};
}

std::optional<Position> ShardStorage::gather(const std::vector<low::ShardView>& views, Patch& patch) const {
    std::vector<std::uint8_t> covered(patch.data.size(), 0);
    // A later view overwrites an earlier one where they overlap. The returned position is the
    // first uncovered one in row-major order.
    for (const low::ShardView& view : views) {
        const Box region = box_of(view.extents).intersection(patch.box);
        read_into(shards_[view.shard.index()], region, patch.box, patch.data.data());
        mark(patch.box, region, covered);
    }
    const auto missing = std::find(covered.begin(), covered.end(), 0);
    if (missing == covered.end()) return std::nullopt;
    return patch.box.position(static_cast<std::size_t>(missing - covered.begin()));
}

Patch ShardStorage::read(low::LowShardId shard, const Box& region) const {
    Patch patch = Patch::zeros(region);
    read_into(shards_[shard.index()], region, region, patch.data.data());
    return patch;
}

std::expected<void, SimError> ShardStorage::write(low::LowShardId shard, const Patch& patch) {
    Shard& target = shards_[shard.index()];
    CODEGEN_CHECK(own(target));
    copy_region(patch.box, patch.data.data(), target.box, target.own->data(), patch.box);
    return {};
}

std::optional<HostTensor> ShardStorage::assemble(const std::vector<low::LowShardId>& shards,
                                                 const TensorShape& shape) const {
    const Box whole = Box::whole(shape);
    Patch tensor = Patch::zeros(whole);
    std::vector<std::uint8_t> covered(tensor.data.size(), 0);
    for (const low::LowShardId shard : shards) {
        // Only the part of each box inside the tensor is read, so padding is skipped.
        const Box from = box(shard).intersection(whole);
        if (from.empty()) continue;
        const Patch values = read(shard, from);
        // Only elements no earlier shard gave: the first shard in tile order holding one wins.
        std::size_t offset = 0;
        // The values are consumed in the same row-major order they were read in, so `offset` stays
        // aligned with `position` even when an element is skipped.
        for_each_position(from, [&](const Position& position) {
            const std::size_t at = whole.offset(position);
            const double value = values.data[offset++];
            if (covered[at]) return;
            covered[at] = 1;
            tensor.data[at] = value;
        });
    }
    if (std::find(covered.begin(), covered.end(), 0) != covered.end()) return std::nullopt;
    return to_host(tensor);
}

// Each shard is flattened and then released, so the storage holds no buffers afterwards; total_ is
// not reset.
SimulatedShards ShardStorage::take() && {
    SimulatedShards result;
    result.shards.reserve(shards_.size());
    for (Shard& shard : shards_) {
        std::vector<float> values(shard.box.count(), 0.0f);
        read_into(shard, shard.box, shard.box, values.data());
        result.shards.push_back(std::move(values));
        shard.own.reset();
        shard.pieces.clear();
    }
    return result;
}

}  // namespace codegen::sim::detail
