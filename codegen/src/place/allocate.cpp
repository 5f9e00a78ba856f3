// Greedy placement by size of buffers with lifetimes: largest first, each in the smallest hole
// left among the buffers placed so far whose lifetimes meet its own.
#include <algorithm>
#include <numeric>

#include "codegen/support/saturating.hpp"
#include "placement_state.hpp"

namespace codegen::place::detail {

using support::saturating_add;

std::uint64_t allocate(std::span<const Item> items, std::uint32_t positions, std::vector<std::uint64_t>& offsets) {
    offsets.assign(items.size(), 0);
    std::vector<std::uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Item& x = items[a];
        const Item& y = items[b];
        if (x.size != y.size) return x.size > y.size;
        if (x.first != y.first) return x.first < y.first;
        if (x.last != y.last) return x.last < y.last;
        return a < b;
    });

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

}  // namespace codegen::place::detail
