// vekc compile writes what placement makes, file by file; vekc memory prints the memory plan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

#include "codegen/codegen.hpp"
#include "codegen/io/json_form.hpp"
#include "codegen/io/source.hpp"
#include "in_process.hpp"
#include "vekc/compile.hpp"

namespace vekc {
namespace {

using codegen::io::to_json;
using codegen::text::to_string;
using testing_support::overview;
using testing_support::run;
namespace place = codegen::place;

// Reads the whole file as raw bytes; a file that does not exist gives an empty string.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string bytes_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The overview graph lowered through the library's own calls, as vekc lowers it.
codegen::low::LowProgram overview_program(std::uint16_t tiles) {
    namespace graph = codegen::graph;
    namespace mid = codegen::mid;
    // Builds the same graph and plan as the commands tests, then lowers the plan to tiles with the
    // same count, as vekc does.
    graph::ComputeGraph g;
    const graph::ValueId x = *g.host_input("x", {64, 128});
    const graph::ValueId w = *g.parameter("w", {128, 256});
    (void)g.set_outputs({*g.gelu(*g.gemm(x, w))});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)};
    const auto planned =
        mid::lower(g, mid::LoweringConfig(tiles).with_input(x, rows).with_input(w, rows), mid::ToyCostModel{});
    return *codegen::low::lower_to_tiles(*planned, codegen::low::LowLoweringConfig{tiles});
}

// Each test gets its own directory under the temporary directory, named after the test, so tests
// never read one another's files.
class CompileCommand : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("vekc-compile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Removing the directory first means a leftover from an earlier run cannot satisfy the
        // file or existence checks below.
        std::filesystem::remove_all(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

TEST_F(CompileCommand, WritesEveryTilesCodeRowsAndTablesAndTheManifest) {
    const std::string out = directory_.string();
    // 4194304 bytes is 4 MiB per tile; the file's tile count of 4 applies because no --tiles is
    // given.
    const Outcome outcome = run({"compile", "-", "-o", out, "--tile-memory", "4194304"}, overview);
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
    EXPECT_EQ(outcome.standard_error, "");

    const auto program = overview_program(4);
    const place::MachineDescription machine = place::MachineDescription().with_tile_memory(4194304);
    const auto placement = place::place(program, machine);
    ASSERT_TRUE(placement.has_value());
    // The manifest lists every file with its size and checksum, tile by tile, then host.json.
    place::Manifest manifest = place::make_manifest(program, *placement);
    // Each checksum and size is computed from the bytes compile actually wrote, so these entries
    // only match if the listing order matches as well.
    const auto listed = [&](const std::string& name) {
        const std::string bytes = contents(directory_ / name);
        manifest.files.push_back(
            place::manifest_file(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    };
    codegen::CodegenOptions options;
    // The code address comes from the same machine description compile uses; emitted bytes depend
    // on it.
    options.code_address = machine.code_address();
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        SCOPED_TRACE(tile);
        const std::string name = "tile-" + std::to_string(tile);
        const place::PlacedTile& placed = placement->tiles[tile];
        const auto generated = codegen::emit(placed.program, placement->symbols, placed.host, options);
        ASSERT_TRUE(generated.has_value());
        EXPECT_EQ(contents(directory_ / (name + ".code")), bytes_of(generated->bytes));
        std::string rows;
        for (const auto& row : generated->exchange_rows) {
            for (const std::uint32_t word : row.words) {
                // Each 32-bit row word is written least significant byte first: 0x11223344 becomes
                // the bytes 44 33 22 11.
                for (unsigned shift = 0; shift < 32; shift += 8) rows.push_back(static_cast<char>(word >> shift));
            }
        }
        EXPECT_EQ(contents(directory_ / (name + ".rows")), rows);
        // The written rows must take exactly the size placement reserved for them.
        EXPECT_EQ(rows.size(), placed.rows.size);
        EXPECT_EQ(contents(directory_ / (name + ".data")), bytes_of(place::tile_data(program, *placement, tile)->bytes));
        for (const char* suffix : {".code", ".rows", ".data"}) listed(name + suffix);
    }
    listed("host.json");
    EXPECT_EQ(contents(directory_ / "manifest.json"), to_json(manifest) + "\n");
    // The expected summary repeats tile 0's code size and memory need three times each. This holds
    // only if all four tiles have the same figures.
    const std::uint64_t code = placement->tiles[0].code_bytes;
    const std::uint64_t memory = placement->tiles[0].memory.needed;
    EXPECT_EQ(outcome.standard_output,
              to_string(CompileSummary{4, out, {code, code, code}, {memory, memory, memory}}) + "\n");
}

TEST_F(CompileCommand, ATileTooSmallIsAPlaceFailureThatWritesNothing) {
    const std::string out = directory_.string();
    // 430080 bytes per tile is too small for this plan, so placement fails. The check of the
    // directory below shows that nothing is written before placement succeeds.
    const Outcome outcome = run({"compile", "-", "-o", out, "--tile-memory", "430080", "--format", "json"}, overview);
    EXPECT_EQ(outcome.status, 1);
    const auto placement = place::place(overview_program(4), place::MachineDescription().with_tile_memory(430080));
    ASSERT_FALSE(placement.has_value());
    ASSERT_TRUE(placement.error().is<place::PlacementError::TileMemoryExceeded>());
    EXPECT_EQ(outcome.standard_output,
              "{\"error\": {\"stage\": \"place\", \"text\": " + codegen::io::to_json(to_string(placement.error())) + "}}\n");
    EXPECT_FALSE(std::filesystem::exists(directory_));
    // The machine itself can be wrong too.
    const Outcome aligned = run({"compile", "-", "-o", out, "--alignment", "6"}, overview);
    EXPECT_EQ(aligned.standard_error,
              "error: place: InvalidMachine(\"alignment 6 is not a power of two of at least 4\")\n");
}

TEST(MemoryCommand, PrintsThePlanWhetherOrNotItFitsAndExitsOneWhenNot) {
    const auto program = overview_program(4);
    const place::MachineDescription small = place::MachineDescription().with_tile_memory(430080);
    // memory prints the plan even when it does not fit, exiting with status 1 in both formats.
    const Outcome json = run({"memory", "-", "--tile-memory", "430080", "--format", "json"}, overview);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.standard_output, to_json(*place::plan_memory(program, small)) + "\n");
    const Outcome text = run({"memory", "-", "--tile-memory", "430080"}, overview);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.standard_output, memory_plan_text(*place::plan_memory(program, small)));
    EXPECT_NE(text.standard_output.find("4 tiles do not fit"), std::string::npos) << text.standard_output;
    // w holds 128×256 F16 values, which is 65536 bytes; sharded over 4 tiles that gives 16384 per
    // tile, printed with a space as the thousands separator.
    EXPECT_NE(text.standard_output.find("     0: w 16 384 bytes (shard 4)"), std::string::npos) << text.standard_output;
}

// The examples where placing largest first alone leaves gaps above the live peak (the transformer
// block with windowed exchanges on 8 and 16 tiles) and where it does not: every tile's placed peak
// is its live peak.
TEST(MemoryCommand, ExamplesLeaveNoGapAboveTheLivePeak) {
    const std::string examples = VEKC_EXAMPLES;
    struct Case {
        std::string graph;
        std::string tiles;
        std::string exchange;
    };
    for (const Case& test : std::vector<Case>{{"transformer_block", "8", "windows"},
                                              {"transformer_block", "16", "windows"},
                                              {"transformer_block", "64", "design"},
                                              {"layer_stack", "4", "windows"},
                                              {"road", "16", "design"}}) {
        SCOPED_TRACE(test.graph + " on " + test.tiles + " tiles, " + test.exchange);
        const std::string file = examples + "/" + test.graph + ".graph.json";
        // 4294967292 is 2^32 − 4, large enough for every plan to fit so the status is 0. Standard
        // input is empty because the graph is named by path.
        const Outcome outcome = run({"memory", file, "--tiles", test.tiles, "--exchange", test.exchange, "--tile-memory",
                                     "4294967292", "--format", "json"}, "");
        ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
        const auto document = codegen::io::parse_source(outcome.standard_output);
        ASSERT_TRUE(document.has_value());
        const auto& tiles = document->find("tiles")->array();
        // The "tiles" array holds one entry per tile.
        ASSERT_EQ(std::to_string(tiles.size()), test.tiles);
        for (const auto& tile : tiles) {
            const std::string& name = tile.find("tile")->number_literal();
            // Peaks are compared as number literals, so no conversion can hide a difference.
            EXPECT_EQ(tile.find("peak")->number_literal(), tile.find("live_peak")->number_literal()) << "tile " << name;
            EXPECT_EQ(tile.find("fragmentation")->number_literal(), "0") << "tile " << name;
        }
    }
}

TEST(PlacingOptions, BelongToTheCommandsThatPlace) {
    // Placing options belong only to compile and memory. Code regions range up to 4294967295, the
    // largest 32-bit value.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"compile", "g.json"}, "command compile needs -o DIR, the directory to write"},
        {{"tiles", "g.json", "--tile-memory", "65536"}, "option --tile-memory does not apply to command tiles"},
        {{"memory", "g.json", "--code-bytes", "1K"}, "invalid code region \"1K\": expected a whole number from 0 to 4294967295"},
        {{"memory", "g.json", "--stack-bytes", "8", "--stack-bytes=16"}, "option --stack-bytes is given twice"},
        {{"memory", "g.json", "-o", "x"}, "option -o does not apply to command memory"},
    };
    for (const auto& [arguments, message] : cases) {
        const Outcome outcome = run(arguments, overview);
        EXPECT_EQ(outcome.status, 2) << message;
        EXPECT_EQ(outcome.standard_error, "vekc: " + message + "\nTry 'vekc --help' for more information.\n");
    }
}

}  // namespace
}  // namespace vekc
