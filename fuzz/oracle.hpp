// What every fuzz target asserts: a planned graph and its lowering keep their promises.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Verifies a planned graph, lowers it for `tiles` tiles when its predicted size is small, and
// checks the program against the verifier and against the prediction.
inline void lower_and_verify(const codegen::mid::MidGraph& graph, std::uint16_t tiles) {
    if (auto verified = codegen::mid::verify(graph); !verified) finding("planned graph", verified.error().message);
    const codegen::low::ProgramSize predicted = codegen::low::predict_program_size(graph, tiles);
    if (predicted.bytes > lowering_budget) return;
    auto program = codegen::low::lower_to_tiles(graph, codegen::low::LowLoweringConfig{tiles});
    if (!program) return;
    if (auto verified = codegen::low::verify(*program); !verified) finding("lowered program", verified.error().message);
    if (program->shards.size() != predicted.shards) {
        finding("predicted shards", std::to_string(predicted.shards) + " for " + std::to_string(program->shards.size()));
    }
}

}  // namespace fuzz
