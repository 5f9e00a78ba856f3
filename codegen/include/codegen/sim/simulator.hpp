// A simulator of lowered programs: every tile's work run on its own shards, exchanges as copies.
#pragma once

#include <expected>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/tensor.hpp"

namespace codegen::sim {

/// The storage of every shard after a simulated run: `shards[i]` holds the elements of shard i's
/// extents, [start, physical_end) on every axis, row-major, padding included.
struct SimulatedShards {
    std::vector<std::vector<float>> shards;

    friend bool operator==(const SimulatedShards&, const SimulatedShards&) = default;
};

/// The result of a simulated run: the program's outputs, in output order, and the final storage
/// of every shard.
struct Simulation {
    std::vector<HostTensor> outputs;
    SimulatedShards storage;
};

/// Runs `program` on `inputs` (by the program inputs' names), as the tiles would:
/// - every shard starts as zeros (padding stays zero unless written); each input's canonical
///   shards receive its elements rounded to the input's precision;
/// - every tile's work list runs in order; an exchange phase is the point where all tiles meet,
///   and each of its transfers copies its source window into every destination;
/// - a kernel run computes the elements of its output view from the elements of its operand
///   views (a conversion writes zeros into the output's padding; a GEMM run reads its operands'
///   whole padded inner window);
/// - a loop binds its carried, invariant and iterated shards to the body's arguments, runs the
///   body `count` times, its yields becoming the arguments all at once after every iteration,
///   and leaves the last carried arguments (the initial values after 0 iterations) in its
///   results.
/// An output element is read from the first of the output's shards, in tile order, that holds
/// it. Every departure of the program from what it can do (see `SimFault`) is a `Fault` error.
std::expected<Simulation, SimError> simulate(const low::LowProgram& program, const TensorMap& inputs);

}  // namespace codegen::sim
