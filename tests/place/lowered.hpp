// Lowered programs for the placement tests, from the tile-lowering fixtures.
#pragma once

#include <gtest/gtest.h>

#include "codegen/codegen.hpp"
#include "mid_fixtures.hpp"

namespace codegen::place::testing {

inline low::LowProgram lowered(const mid::MidGraph& graph, std::uint16_t tiles,
                               low::ExchangeMode exchange = low::ExchangeMode::Design) {
    auto program = low::lower_to_tiles(graph, low::LowLoweringConfig{tiles, exchange});
    EXPECT_TRUE(program.has_value()) << to_string(program.error());
    return program ? std::move(*program) : low::LowProgram{};
}

inline low::LowProgram road(std::uint16_t tiles, low::ExchangeMode exchange = low::ExchangeMode::Design) {
    return lowered(low::fixtures::road_mid_graph(tiles), tiles, exchange);
}

// A loop of three passes over two carried values [4, 64] (F16) that swap each pass: each yield
// is the other's argument, so both go through scratch copies before either argument is written.
inline mid::MidGraph swapping_loop() {
    low::fixtures::GraphBuilder b(1);
    const auto rows = mid::Layout::row_sharded(1);
    const auto s0 = b.input("s0", graph::GraphInputKind::Host, {4, 64}, mid::Precision::F16{}, rows);
    const auto s1 = b.input("s1", graph::GraphInputKind::Host, {4, 64}, mid::Precision::F16{}, rows);
    mid::MidRepeat repeat;
    repeat.count = 3;
    repeat.carried_inputs = 2;
    const auto a = b.value({4, 64}, mid::Precision::F16{}, rows);
    const auto c = b.value({4, 64}, mid::Precision::F16{}, rows);
    repeat.body.arguments = {a, c};
    repeat.body.yields = {c, a};
    const auto r0 = b.value({4, 64}, mid::Precision::F16{}, rows);
    const auto r1 = b.value({4, 64}, mid::Precision::F16{}, rows);
    b.graph().operations.push_back(mid::MidOperation{graph::OperationId(0), {s0, s1}, {r0, r1},
                                                     mid::MidOperationKind::Repeat{std::move(repeat)}, std::nullopt, 0});
    b.graph().outputs = {r0, r1};
    return std::move(b.graph());
}

inline Placement placed(const low::LowProgram& program, const MachineDescription& machine = {}) {
    auto placement = place(program, machine);
    EXPECT_TRUE(placement.has_value()) << to_string(placement.error());
    return placement ? std::move(*placement) : Placement{};
}

// The little-endian word at `address` of a tile's tables.
inline std::uint32_t word_at(const TileData& data, std::uint32_t address) {
    const std::size_t at = address - data.address;
    return static_cast<std::uint32_t>(data.bytes.at(at)) | static_cast<std::uint32_t>(data.bytes.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(data.bytes.at(at + 2)) << 16 | static_cast<std::uint32_t>(data.bytes.at(at + 3)) << 24;
}

}  // namespace codegen::place::testing
