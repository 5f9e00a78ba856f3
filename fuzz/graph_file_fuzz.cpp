// Fuzz target: graph files through reading, building, planning, lowering at small tile counts
// and both verifiers.
#include <cstddef>
#include <cstdint>

#include "oracle.hpp"
#include "vekc/graph_file.hpp"
#include "vekc/pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = fuzz::document(data, size);
    if (!parsed) return 0;
    auto file = vekc::read_graph_file(*parsed);
    if (!file) return 0;
    auto built = vekc::build_graph(*file);
    if (!built) return 0;
    // Small tile counts keep every run fast; 0 reaches the refusal of an empty tile group.
    const auto tiles = static_cast<std::uint16_t>(file->tile_count.value_or(1) % 9);
    auto planned = codegen::mid::lower(built->graph, vekc::lowering_config(*file, *built, tiles),
                                       codegen::mid::ToyCostModel{});
    if (!planned) return 0;
    fuzz::lower_and_verify(*planned, tiles);
    return 0;
}
