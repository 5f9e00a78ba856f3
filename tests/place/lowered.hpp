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
