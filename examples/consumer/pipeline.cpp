// The whole pipeline through the library API: build a graph, plan formats, lower to tiles and
// emit one placed tile program.
#include <codegen/codegen.hpp>

#include <cstdio>
#include <iostream>

namespace graph = codegen::graph;
namespace mid = codegen::mid;
namespace low = codegen::low;

int main() {
    // 1. The compute graph: z = gelu(x @ w). Every call checks its arguments at once.
    graph::ComputeGraph g;
    const auto x = g.host_input("x", {64, 128});
    const auto w = g.parameter("w", {128, 256});
    if (!x || !w) return 1;
    const auto y = g.gemm(*x, *w);
    if (!y) {
        std::cerr << "graph: " << y.error() << "\n";  // e.g. InvalidShape("GEMM inner dimensions do not match")
        return 1;
    }
    const auto z = g.gelu(*y);
    if (!z || !g.set_outputs({*z})) return 1;

    // 2. Format planning for four tiles: the inputs arrive row-sharded in F16; the default
    //    catalogue and ToyCostModel choose every operator's plan.
    constexpr std::uint16_t tiles = 4;
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)};
    const mid::LoweringConfig config = mid::LoweringConfig(tiles).with_input(*x, rows).with_input(*w, rows);
    const auto planned = mid::lower(g, config, mid::ToyCostModel{});
    if (!planned) {
        std::cerr << "plan: " << planned.error() << "\n";
        return 1;
    }
    std::cout << "planned " << planned->values.size() << " values and " << planned->operations.size()
              << " operations, estimated cost " << planned->estimated_cost << "\n";

    // 3. Tile lowering: shards, exchange phases and per-tile work.
    const auto program = low::lower_to_tiles(*planned, low::LowLoweringConfig{tiles});
    if (!program) {
        std::cerr << "tiles: " << program.error() << "\n";
        return 1;
    }
    std::cout << "lowered to " << program->shards.size() << " shards, " << program->exchange_phases.size()
              << " exchange phases, " << program->tiles[0].work.size() << " work entries on tile 0\n";

    // 4. Emission of one tile, once the caller has placed it: every row and buffer at its address.
    codegen::TileProgram tile7{7,
                               {codegen::ExchangeStep{0x60000, {0x40C00000, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
                                codegen::ComputeStep{"gemm", 0x70000, {0x71000, 0x72000}, {64}, {}}}};
    const codegen::SymbolMap symbols = {{"vek_stack_static_complete", 0x50004}, {"gemm", 0x51000}};
    codegen::CodegenOptions options;
    options.code_address = 0x52000;
    const auto emitted = codegen::emit(tile7, symbols, codegen::HostProgram{}, options);
    if (!emitted) {
        std::cerr << "emit: " << emitted.error() << "\n";
        return 1;
    }
    std::cout << "emitted " << emitted->bytes.size() << " bytes:";
    for (const std::uint32_t word : emitted->words()) std::printf(" %08X", word);
    std::cout << "\n";
    return 0;
}
