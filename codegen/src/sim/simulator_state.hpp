// The state of one simulated run: the program, its shards' storage and where every tile is in its
// work. Scheduling and the program's checks live in simulator.cpp, kernel runs in kernel_runs.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/sim/error.hpp"
#include "codegen/sim/simulator.hpp"
#include "shard_storage.hpp"

namespace codegen::sim::detail {

// One level of a tile's walk: a work list, the next entry, and the loop that runs it.
struct Frame {
    const low::TileWorkList* list = nullptr;
    std::size_t next = 0;
    const low::RepeatRun* run = nullptr;
    std::uint32_t iteration = 0;
};

class Simulator {
public:
    explicit Simulator(const low::LowProgram& program) : program_(program) {}

    // Checks the shards, makes their storage and loads the inputs into their canonical shards.
    std::expected<void, SimError> prepare(const TensorMap& inputs);
    // Runs every tile's work, meeting at exchange phases.
    std::expected<void, SimError> run();
    std::expected<std::vector<HostTensor>, SimError> outputs() const;
    ShardStorage storage() && { return std::move(storage_); }

private:
    std::unexpected<SimError> fault_at(std::size_t tile, std::string reason, std::vector<std::uint32_t> entry = {},
                                       std::optional<graph::OperationId> operation = std::nullopt) const;
    // The position of the tile's entry being run, from the outermost list inward.
    std::vector<std::uint32_t> current_entry(std::uint16_t tile) const;

    // Runs the tile's work up to its next exchange phase, whose id it returns, or to its end.
    std::expected<std::optional<std::uint32_t>, SimError> advance(std::uint16_t tile);
    std::expected<void, SimError> shard_on(std::uint16_t tile, low::LowShardId shard, const std::string& role) const;
    std::expected<void, SimError> bind(std::uint16_t tile, low::LowShardId from, low::LowShardId to,
                                       const std::string& role);
    std::expected<void, SimError> begin_loop(std::uint16_t tile, const low::RepeatRun& run);
    std::expected<void, SimError> bind_iteration(std::uint16_t tile, const low::RepeatRun& run, std::uint32_t iteration);
    std::expected<void, SimError> end_iteration(std::uint16_t tile);
    std::expected<void, SimError> exchange(std::uint32_t id);
    // Whether a view names a shard on `tile` and lies inside its storage.
    std::expected<void, SimError> view_fits(std::uint16_t tile, const low::ShardView& view, const std::string& role,
                                            std::optional<graph::OperationId> operation) const;

    // A kernel run: its views checked, its operands gathered, its kernel computed into its output.
    std::expected<void, SimError> execute(std::uint16_t tile, const low::KernelRun& run);
    std::expected<Patch, SimError> gather(std::uint16_t tile, const low::KernelRun& run, std::size_t input,
                                          const Box& box) const;

    const low::LowProgram& program_;
    ShardStorage storage_;
    std::vector<std::vector<Frame>> stacks_;
};

// Runs `program` as simulate() does, and keeps the storage as the run left it (exchange copies
// still referring to their sources) instead of giving every shard a buffer of its own.
std::expected<std::pair<std::vector<HostTensor>, ShardStorage>, SimError> simulate_kept(const low::LowProgram& program,
                                                                                       const TensorMap& inputs);

}  // namespace codegen::sim::detail
