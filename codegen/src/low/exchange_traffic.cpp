// The bytes a program's exchanges move, and the least that its runs need moved.
#include "codegen/low/exchange_traffic.hpp"

#include "codegen/graph/reads.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "windows.hpp"
#include "codegen/support/saturating.hpp"

namespace codegen::low {

namespace {

using support::saturating_add;
using support::saturating_mul;

// The boxes each operand of `run` reads, in operand order, from the run's output and kernel: the
// rule of graph::input_box, a block step's inner range being the window its left views span, up
// to the real inner extent.
std::vector<Box> needs(const KernelRun& run, const LowProgram& program) {
    // Looks up the shape of the whole tensor that a view's shard belongs to.
    const auto shape_of = [&](const ShardView& view) -> const graph::TensorShape& {
        return program.shards[view.shard.index()].tensor_type->shape;
    };
    const graph::TensorShape& output = shape_of(run.output);
    const Box out = real_box(run.output.extents);
    // When the output's real box and its tensor differ in rank, the run yields no boxes and so
    // adds nothing to the lower bound.
    if (out.rank() != output.rank()) return {};
    std::vector<const graph::TensorShape*> inputs;
    for (const KernelOperand& operand : run.inputs) {
        // Each operand's shape comes from its first view; an operand without views, or whose first
        // shard is out of range, drops the whole run from the bound.
        if (operand.views.empty() || operand.views.front().shard.index() >= program.shards.size()) return {};
        inputs.push_back(&shape_of(operand.views.front()));
    }
    // A conversion has no operation: it keeps every element in place.
    const auto* planned = run.kernel->get_if<TileKernel::Planned>();
    // Planned kernels pass their operation to graph::input_box; any other kernel passes none.
    const std::optional<graph::OperationKind> operation =
        planned != nullptr ? std::optional(mid::kernel_operation(planned->kernel)) : std::nullopt;
    std::optional<graph::InnerRange> inner;
    // For a GEMM the inner range spans the left views' last axis from the lowest start to the
    // highest physical end, clipped to the left tensor's last dimension: views [0,64) and [64,128)
    // over a dimension of 100 give [0,100).
    if (planned != nullptr && planned->kernel.is<mid::TileKernelSpec::Gemm>() && !inputs.empty()) {
        const graph::TensorShape& left = *inputs[0];
        if (left.rank() < 2) return {};
        inner = graph::InnerRange{UINT32_MAX, 0};
        for (const ShardView& view : run.inputs[0].views) {
            if (view.extents.size() != left.rank()) return {};
            inner->lo = std::min(inner->lo, view.extents.back().start);
            inner->hi = std::max(inner->hi, view.extents.back().physical_end);
        }
        inner->hi = std::min(inner->hi, left.dimensions.back());
    }
    std::vector<Box> result;
    result.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Box box;
        box.lo.resize(inputs[i]->rank(), 0);
        box.hi.resize(inputs[i]->rank(), 0);
        graph::input_box(operation ? &*operation : nullptr, i, *inputs[i], output, out.lo.data(), out.hi.data(),
                         box.lo.data(), box.hi.data(), inner);
        result.push_back(std::move(box));
    }
    return result;
}

// Orders boxes by lo, then by hi, so sorting places equal boxes next to each other for
// std::unique.
bool box_less(const Box& a, const Box& b) {
    if (!std::ranges::equal(a.lo, b.lo)) return std::ranges::lexicographical_compare(a.lo, b.lo);
    return std::ranges::lexicographical_compare(a.hi, b.hi);
}

// The elements of the union of `boxes` that `own` does not hold.
std::uint64_t union_outside(std::vector<Box>& boxes, const Box& own) {
    // Empty boxes add no elements and are dropped before the grid walk, which marks at least one
    // cell for every box it visits.
    std::erase_if(boxes, [](const Box& box) { return box.empty(); });
    if (boxes.empty()) return 0;
    std::ranges::sort(boxes, box_less);
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    // A single box needs no grid: the answer is its elements minus those it shares with own.
    if (boxes.size() == 1) return element_count(boxes[0]) - element_count(intersection(boxes[0], own));
    // Cut every axis at every box's bounds and own's: each cell of the grid is wholly inside or
    // outside every box and own.
    const std::size_t rank = boxes[0].rank();
    std::vector<std::vector<std::uint32_t>> cuts(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        for (const Box& box : boxes) {
            cuts[axis].push_back(box.lo[axis]);
            cuts[axis].push_back(box.hi[axis]);
        }
        // own joins the cuts only when its rank matches; the Box{} given for a tile without its
        // own shard leaves every covered cell counted as outside.
        if (own.rank() == rank) {
            cuts[axis].push_back(own.lo[axis]);
            cuts[axis].push_back(own.hi[axis]);
        }
        std::ranges::sort(cuts[axis]);
        cuts[axis].erase(std::unique(cuts[axis].begin(), cuts[axis].end()), cuts[axis].end());
    }
    // Strides are row-major with the last axis fastest: cuts of 3 and 4 values on two axes give 2
    // × 3 cells and strides {3, 1}.
    std::vector<std::size_t> stride(rank, 1);
    std::size_t cells = 1;
    for (std::size_t axis = rank; axis-- > 0;) {
        stride[axis] = cells;
        cells *= cuts[axis].size() - 1;
    }
    std::vector<std::uint8_t> covered(cells, 0);
    std::vector<std::size_t> first(rank);
    std::vector<std::size_t> last(rank);
    std::vector<std::size_t> at(rank);
    for (const Box& box : boxes) {
        if (box.rank() != rank) continue;
        for (std::size_t axis = 0; axis < rank; ++axis) {
            // Every bound of a box is itself a cut, so lower_bound finds its exact index and the
            // box spans cells [first, last) on each axis.
            first[axis] = static_cast<std::size_t>(std::ranges::lower_bound(cuts[axis], box.lo[axis]) - cuts[axis].begin());
            last[axis] = static_cast<std::size_t>(std::ranges::lower_bound(cuts[axis], box.hi[axis]) - cuts[axis].begin());
        }
        at = first;
        // An odometer walk over the box's cells, last axis fastest; empty boxes were removed, so
        // first < last on every axis and each step marks a real cell.
        while (true) {
            std::size_t cell = 0;
            for (std::size_t axis = 0; axis < rank; ++axis) cell += at[axis] * stride[axis];
            covered[cell] = 1;
            bool done = true;
            for (std::size_t axis = rank; axis-- > 0;) {
                if (++at[axis] < last[axis]) {
                    done = false;
                    break;
                }
                at[axis] = first[axis];
            }
            if (done) break;
        }
    }
    std::uint64_t total = 0;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        if (!covered[cell]) continue;
        std::uint64_t volume = 1;
        // A cell's axis indices are recovered from its number by the strides; the cell belongs to
        // own only if own contains it on every axis.
        bool inside_own = own.rank() == rank;
        std::size_t rest = cell;
        for (std::size_t axis = 0; axis < rank; ++axis) {
            const std::size_t index = rest / stride[axis];
            rest %= stride[axis];
            const std::uint32_t lo = cuts[axis][index];
            const std::uint32_t hi = cuts[axis][index + 1];
            volume *= hi - lo;
            inside_own = inside_own && own.lo[axis] <= lo && hi <= own.hi[axis];
        }
        // On one axis, boxes [0,4) and [2,6) with own [0,3) are cut at 0,2,3,4,6; the covered
        // cells outside own are [3,4) and [4,6), which gives 3 elements.
        if (!inside_own) total = saturating_add(total, volume);
    }
    return total;
}

// Measures a program's exchanged bytes per phase and per tile, and for each tile the least bytes
// its kernel runs must receive: the union of each input value's read boxes that lies outside the
// tile's own shard of that value.
class Traffic {
public:
    // A value shard maps to its value index; an exchange copy takes its source's value only when
    // the source comes earlier in the shard list, and every other shard stays unknown.
    explicit Traffic(const LowProgram& program) : program_(program), value_of_(program.shards.size(), unknown) {
        for (std::size_t i = 0; i < program.shards.size(); ++i) {
            const LowShard& shard = program.shards[i];
            if (const auto* value = shard.definition.get_if<ShardDefinition::Value>()) {
                value_of_[i] = value->value.index();
            } else if (const auto* copy = shard.definition.get_if<ShardDefinition::ExchangeCopy>()) {
                if (copy->source.index() < i) value_of_[i] = value_of_[copy->source.index()];
            }
        }
    }

    // The breakdown; the lower bound of work lists of tiles the program does not have goes to
    // `stray_bound` instead, as no tile's share.
    TrafficBreakdown measure(std::uint64_t& stray_bound) {
        TrafficBreakdown traffic;
        traffic.phase_bytes.assign(program_.exchange_phases.size(), 0);
        traffic.received_bytes.assign(program_.tile_count, 0);
        traffic.sent_bytes.assign(program_.tile_count, 0);
        traffic.lower_bound_bytes.assign(program_.tile_count, 0);
        stray_bound = 0;
        for (std::size_t p = 0; p < program_.exchange_phases.size(); ++p) {
            for (const LogicalExchange& transfer : program_.exchange_phases[p].transfers) {
                if (transfer.source.shard.index() >= program_.shards.size()) continue;
                const LowShard& source = program_.shards[transfer.source.shard.index()];
                // A transfer's bytes are the real elements of its source view times the
                // precision's bytes: 100 four-byte elements sent to 3 destinations add 1200 to the
                // phase and to the source tile's sent bytes, and 400 to each destination tile's
                // received bytes.
                const std::uint64_t bytes = saturating_mul(element_count(real_box(transfer.source.extents)),
                                                           source.tensor_type->format.precision.bytes());
                const std::uint64_t copied = saturating_mul(bytes, transfer.destinations.size());
                traffic.phase_bytes[p] = saturating_add(traffic.phase_bytes[p], copied);
                if (source.tile < program_.tile_count) {
                    traffic.sent_bytes[source.tile] = saturating_add(traffic.sent_bytes[source.tile], copied);
                }
                for (const LowShardId destination : transfer.destinations) {
                    if (destination.index() >= program_.shards.size()) continue;
                    const std::uint16_t tile = program_.shards[destination.index()].tile;
                    if (tile < program_.tile_count) {
                        traffic.received_bytes[tile] = saturating_add(traffic.received_bytes[tile], bytes);
                    }
                }
            }
        }
        for (const TileWorkList& list : program_.tiles) {
            // needed_ is cleared for each work list, so a tile's boxes are merged only with its
            // own.
            needed_.clear();
            collect(list);
            std::uint64_t& bound = list.tile < program_.tile_count ? traffic.lower_bound_bytes[list.tile] : stray_bound;
            for (auto& [value, boxes] : needed_) {
                // Elements that the tile's own shard of the value already holds need no exchange;
                // without such a shard, every needed element counts.
                const LowShard* own = own_shard(value, list.tile);
                const Box own_box = own != nullptr ? real_box(own->extents) : Box{};
                const std::uint64_t elements = union_outside(boxes, own_box);
                bound = saturating_add(bound, saturating_mul(elements, bytes_[value]));
            }
        }
        return traffic;
    }

private:
    static constexpr std::uint32_t unknown = UINT32_MAX;

    // Value shards are looked for at value × tile_count + tile, and the shard there is used only
    // if it belongs to that value and sits on that tile; with 4 tiles, value 2 on tile 1 looks at
    // index 9.
    const LowShard* own_shard(std::uint32_t value, std::uint16_t tile) const {
        const std::uint64_t id = std::uint64_t{value} * program_.tile_count + tile;
        if (id >= program_.shards.size()) return nullptr;
        const LowShard& shard = program_.shards[id];
        const auto* defined = shard.definition.get_if<ShardDefinition::Value>();
        if (defined == nullptr || defined->value.index() != value || shard.tile != tile) return nullptr;
        return &shard;
    }

    // Gathers every kernel run's input boxes by value and descends into each repeated body once,
    // so a body's reads count once whatever its repeat count.
    void collect(const TileWorkList& list) {
        for (const TileWork& work : list.work) {
            if (const auto* kernel = work.get_if<TileWork::Kernel>()) {
                const KernelRun& run = kernel->run;
                if (run.output.shard.index() >= program_.shards.size()) continue;
                std::vector<Box> boxes = needs(run, program_);
                for (std::size_t i = 0; i < boxes.size() && i < run.inputs.size(); ++i) {
                    // Each operand's value comes from its first view's shard; operands of unknown
                    // value or with an empty box are skipped.
                    const std::uint32_t value = value_of_[run.inputs[i].views.front().shard.index()];
                    if (value == unknown || boxes[i].empty()) continue;
                    // The element size comes from that shard's precision, and the last shard seen
                    // for a value sets it.
                    bytes_[value] = program_.shards[run.inputs[i].views.front().shard.index()].tensor_type->format.precision.bytes();
                    needed_[value].push_back(std::move(boxes[i]));
                }
            } else if (const auto* repeat = work.get_if<TileWork::Repeat>()) {
                collect(*repeat->run.body);
            }
        }
    }

    const LowProgram& program_;
    std::vector<std::uint32_t> value_of_;
    // needed_ holds the current list's boxes by value, while bytes_ keeps each value's element
    // size across lists.
    std::map<std::uint32_t, std::vector<Box>> needed_;
    std::map<std::uint32_t, std::uint64_t> bytes_;
};

}  // namespace

// Gives the per-phase and per-tile figures; the bound from work lists on tiles outside tile_count
// is dropped.
TrafficBreakdown traffic_breakdown(const LowProgram& program) {
    std::uint64_t stray_bound = 0;
    return Traffic(program).measure(stray_bound);
}

// The totals are the sum of all phases' bytes, the most any one tile receives, and the lower bound
// summed over tiles plus the stray share.
ExchangeTraffic exchange_traffic(const LowProgram& program) {
    std::uint64_t stray_bound = 0;
    const TrafficBreakdown breakdown = Traffic(program).measure(stray_bound);
    ExchangeTraffic traffic;
    for (const std::uint64_t bytes : breakdown.phase_bytes) {
        traffic.exchanged_bytes = saturating_add(traffic.exchanged_bytes, bytes);
    }
    for (const std::uint64_t bytes : breakdown.received_bytes) {
        traffic.max_received_bytes = std::max(traffic.max_received_bytes, bytes);
    }
    traffic.lower_bound_bytes = stray_bound;
    for (const std::uint64_t bytes : breakdown.lower_bound_bytes) {
        traffic.lower_bound_bytes = saturating_add(traffic.lower_bound_bytes, bytes);
    }
    return traffic;
}

}  // namespace codegen::low
