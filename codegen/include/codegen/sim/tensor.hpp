// Dense tensors on the host: the numbers that go into a graph and come out of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codegen/graph/types.hpp"
#include "codegen/support/describe.hpp"
#include "codegen/support/text.hpp"

namespace codegen::sim {

using graph::TensorShape;

/// A tensor of real numbers held whole: its logical shape and its elements in row-major order,
/// the last axis varying fastest. `data` holds `shape.elements()` values.
struct HostTensor {
    TensorShape shape;
    std::vector<double> data;

    friend bool operator==(const HostTensor&, const HostTensor&) = default;
};

/// Tensors by graph input name.
using TensorMap = std::map<std::string, HostTensor>;

/// A tensor of `shape` whose elements are drawn uniformly from [-1, 1) by a generator seeded
/// with `seed`: the same seed always gives the same numbers, on every machine.
HostTensor random_tensor(const TensorShape& shape, std::uint64_t seed);

/// Random tensors for every input of a graph, in the graph's input order: input i is
/// `random_tensor(shape_i, seed + i)`.
TensorMap random_inputs(const std::vector<std::pair<std::string, TensorShape>>& inputs, std::uint64_t seed);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::sim

CODEGEN_DESCRIBE_RECORD(codegen::sim::HostTensor, shape, data)
