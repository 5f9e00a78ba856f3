// Element counts of logical shapes.
#include "codegen/graph/types.hpp"

#include <limits>

namespace codegen::graph {

std::uint64_t TensorShape::elements() const noexcept {
    // A product beyond 64 bits is outside the model; saturating keeps it the largest count
    // rather than a small wrapped one, and a zero dimension still gives zero.
    std::uint64_t product = 1;
    for (const std::uint32_t dimension : dimensions) {
        if (dimension == 0) return 0;
        if (product > std::numeric_limits<std::uint64_t>::max() / dimension) {
            product = std::numeric_limits<std::uint64_t>::max();
        } else {
            product *= dimension;
        }
    }
    return product;
}

}  // namespace codegen::graph
