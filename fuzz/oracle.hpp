// What every fuzz target asserts: a planned graph and its lowering keep their promises.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <optional>
#include <string_view>

#include "codegen/io/graph_file.hpp"
#include "codegen/io/planning_policy.hpp"
#include "codegen/io/json.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"

namespace fuzz {

// The largest program, in predicted bytes, a fuzz run lowers; larger ones are what the memory
// guard refuses, and would only slow the search down.
inline constexpr std::uint64_t lowering_budget = std::uint64_t{64} << 20;

[[noreturn]] inline void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz finding: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The fuzzer's bytes as a JSON document, when they are one; nesting is bounded lower than the
// driver's default so that deep inputs stay fast.
inline std::optional<codegen::io::Json> document(const std::uint8_t* data, std::size_t size) {
    codegen::io::JsonLimits limits;
    limits.max_depth = 64;
    auto parsed = codegen::io::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Verifies a planned graph, lowers it for `tiles` tiles when its predicted size is small, and
// checks the program against the verifier and against the prediction. Gives the program when
// there is one.
inline std::optional<codegen::low::LowProgram> lower_and_verify(const codegen::mid::MidGraph& graph,
                                                                const codegen::low::LowLoweringConfig& config) {
    if (auto verified = codegen::mid::verify(graph); !verified) finding("planned graph", verified.error().message);
    const codegen::low::ProgramSize predicted = codegen::low::predict_program_size(graph, config);
    if (predicted.bytes > lowering_budget) return std::nullopt;
    auto program = codegen::low::lower_to_tiles(graph, config);
    if (!program) return std::nullopt;
    if (auto verified = codegen::low::verify(*program); !verified) finding("lowered program", verified.error().message);
    if (program->shards.size() != predicted.shards) {
        finding("predicted shards", std::to_string(predicted.shards) + " for " + std::to_string(program->shards.size()));
    }
    return std::move(*program);
}

// A graph file's graph, its plan and its lowering, verified as above, when the fuzzer's bytes make
// all three. The file's tile count picks the tiles (modulo 9, which keeps every run fast; 0
// reaches the refusal of an empty tile group) and, by its next digit in base 9, the exchange mode.
struct LoweredFile {
    codegen::io::BuiltGraph built;
    codegen::mid::MidGraph planned;
    codegen::low::LowProgram program;
};

inline std::optional<LoweredFile> lower_graph_file(const std::uint8_t* data, std::size_t size) {
    const auto parsed = document(data, size);
    if (!parsed) return std::nullopt;
    auto file = codegen::io::read_graph_file(*parsed);
    if (!file) return std::nullopt;
    auto built = codegen::io::build_graph(*file);
    if (!built) return std::nullopt;
    const std::uint32_t chosen = file->tile_count.value_or(1);
    const auto tiles = static_cast<std::uint16_t>(chosen % 9);
    const auto exchange = chosen / 9 % 2 == 0 ? codegen::low::ExchangeMode::Design : codegen::low::ExchangeMode::Windows;
    auto planned = codegen::mid::lower(built->graph, codegen::io::lowering_config(*file, *built, tiles),
                                       codegen::mid::ToyCostModel{});
    if (!planned) return std::nullopt;
    auto program = lower_and_verify(*planned, codegen::low::LowLoweringConfig{tiles, exchange});
    if (!program) return std::nullopt;
    return LoweredFile{std::move(*built), std::move(*planned), std::move(*program)};
}

}  // namespace fuzz
