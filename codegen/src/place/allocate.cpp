// Greedy placement of buffers with lifetimes: in a given order, each in the smallest hole left
// among the buffers placed so far whose lifetimes meet its own. Largest first comes first; when
// that leaves a gap above the live peak, other orders are tried and the lowest peak is kept.
#include <algorithm>
#include <numeric>
#include <random>

#include "codegen/support/saturating.hpp"
#include "placement_state.hpp"

namespace codegen::place::detail {

using support::saturating_add;

namespace {

std::uint64_t allocate_in_order(std::span<const Item> items, std::uint32_t positions,
                                std::span<const std::uint32_t> order, std::vector<std::uint64_t>& offsets) {
    offsets.assign(items.size(), 0);

    // Placed items by stretches of positions, so that an item meets only the placed items near
    // its lifetime; one that spans many stretches is listed in each.
    const std::uint32_t width = std::max<std::uint32_t>(16, (positions + 255) / 256);
    std::vector<std::vector<std::uint32_t>> stretches((positions + width - 1) / width + 1);
    std::vector<std::uint32_t> seen(items.size(), UINT32_MAX);
    std::vector<std::uint32_t> neighbours;
    std::uint64_t peak = 0;
    for (std::uint32_t k = 0; k < order.size(); ++k) {
        const std::uint32_t i = order[k];
        const Item& item = items[i];
        neighbours.clear();
        for (std::uint32_t s = item.first / width; s <= item.last / width; ++s) {
            for (const std::uint32_t j : stretches[s]) {
                if (seen[j] == k || items[j].last < item.first || items[j].first > item.last) continue;
                seen[j] = k;
                neighbours.push_back(j);
            }
        }
        std::sort(neighbours.begin(), neighbours.end(), [&](std::uint32_t a, std::uint32_t b) {
            return offsets[a] != offsets[b] ? offsets[a] < offsets[b] : a < b;
        });
        std::uint64_t top = 0;
        std::uint64_t best = UINT64_MAX;
        std::uint64_t best_hole = UINT64_MAX;
        for (const std::uint32_t j : neighbours) {
            if (offsets[j] > top) {
                const std::uint64_t hole = offsets[j] - top;
                if (hole >= item.size && hole < best_hole) {
                    best = top;
                    best_hole = hole;
                }
            }
            top = std::max(top, saturating_add(offsets[j], items[j].size));
        }
        offsets[i] = best != UINT64_MAX ? best : top;
        peak = std::max(peak, saturating_add(offsets[i], item.size));
        for (std::uint32_t s = item.first / width; s <= item.last / width; ++s) stretches[s].push_back(i);
    }
    return peak;
}

}  // namespace

std::uint64_t allocate(std::span<const Item> items, std::uint32_t positions, std::uint64_t live_peak,
                       std::vector<std::uint64_t>& offsets) {
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), 0U);
    const auto by_size = [&](std::uint32_t a, std::uint32_t b) {
        const Item& x = items[a];
        const Item& y = items[b];
        if (x.size != y.size) return x.size > y.size;
        if (x.first != y.first) return x.first < y.first;
        if (x.last != y.last) return x.last < y.last;
        return a < b;
    };
    std::sort(order.begin(), order.end(), by_size);
    std::uint64_t peak = allocate_in_order(items, positions, order, offsets);
    if (peak <= live_peak) return peak;

    // Other orders: the buffer that covers most bytes times positions first, and a sweep by first
    // position (largest first among those starting together).
    const auto area = [&](const Item& item) {
        return support::saturating_mul(item.size, std::uint64_t{item.last} - item.first + 1);
    };
    const auto by_area = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t x = area(items[a]);
        const std::uint64_t y = area(items[b]);
        return x != y ? x > y : by_size(a, b);
    };
    const auto by_start = [&](std::uint32_t a, std::uint32_t b) {
        return items[a].first != items[b].first ? items[a].first < items[b].first : by_size(a, b);
    };
    const auto by_length = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t x = items[a].last - items[a].first;
        const std::uint32_t y = items[b].last - items[b].first;
        return x != y ? x > y : by_size(a, b);
    };
    const auto by_end = [&](std::uint32_t a, std::uint32_t b) {
        return items[a].last != items[b].last ? items[a].last > items[b].last : by_size(a, b);
    };
    std::vector<std::uint64_t> tried;
    std::vector<std::uint32_t> best_order = order;
    for (const int kind : {0, 1, 2, 3}) {
        if (kind == 0) {
            std::sort(order.begin(), order.end(), by_area);
        } else if (kind == 1) {
            std::sort(order.begin(), order.end(), by_start);
        } else if (kind == 2) {
            std::sort(order.begin(), order.end(), by_length);
        } else {
            std::sort(order.begin(), order.end(), by_end);
        }
        const std::uint64_t other = allocate_in_order(items, positions, order, tried);
        if (other < peak) {
            peak = other;
            offsets.swap(tried);
            best_order = order;
            if (peak <= live_peak) return peak;
        }
    }

    // Then a bounded search around the best order: swap one to three pairs of its items, and keep
    // the result when the peak falls. A fixed seed gives every run the same addresses; the tries
    // are bounded by the work they cost: none for a tile of more than four million groups.
    const std::size_t count = items.size();
    const std::size_t tries = std::min<std::size_t>((std::size_t{1} << 22) / (count + 1), 256);
    std::minstd_rand random(1);
    for (std::size_t t = 0; t < tries && peak > live_peak; ++t) {
        order = best_order;
        const std::size_t swaps = 1 + random() % 3;
        for (std::size_t k = 0; k < swaps; ++k) {
            const std::size_t a = random() % count;
            const std::size_t b = random() % count;
            std::swap(order[a], order[b]);
        }
        const std::uint64_t other = allocate_in_order(items, positions, order, tried);
        if (other < peak) {
            peak = other;
            offsets.swap(tried);
            best_order.swap(order);
        }
    }
    return peak;
}

}  // namespace codegen::place::detail
