// Host tensors and their deterministic random filling.
#include "codegen/sim/tensor.hpp"

namespace codegen::sim {

namespace {

// A small generator with a fixed, documented sequence for every seed.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

HostTensor random_tensor(const TensorShape& shape, std::uint64_t seed) {
    HostTensor tensor{shape, {}};
    tensor.data.resize(shape.elements());
    std::uint64_t state = seed;
    for (double& value : tensor.data) {
        // 53 random bits give a double in [0, 1), exactly; scaled to [-1, 1).
        value = static_cast<double>(next(state) >> 11) * 0x1p-52 - 1.0;
    }
    return tensor;
}

TensorMap random_inputs(const std::vector<std::pair<std::string, TensorShape>>& inputs, std::uint64_t seed) {
    TensorMap tensors;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        tensors.insert_or_assign(inputs[i].first, random_tensor(inputs[i].second, seed + i));
    }
    return tensors;
}

}  // namespace codegen::sim
