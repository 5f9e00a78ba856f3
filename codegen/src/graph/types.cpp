// Element counts of logical shapes.
#include "codegen/graph/types.hpp"

#include "codegen/support/saturating.hpp"

namespace codegen::graph {

std::uint64_t TensorShape::elements() const noexcept {
    // A product beyond 64 bits is outside the model; saturating keeps it the largest count
    // rather than a small wrapped one, and a zero dimension still gives zero.
    std::uint64_t product = 1;
    for (const std::uint32_t dimension : dimensions) product = support::saturating_mul(product, dimension);
    return product;
}

}  // namespace codegen::graph
