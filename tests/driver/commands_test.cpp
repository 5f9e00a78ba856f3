// The commands print exactly what the library's stages return, and report each stage's refusal.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/io/json_form.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "in_process.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

namespace graph = codegen::graph;
namespace mid = codegen::mid;

using testing_support::overview;
using testing_support::run;

// Replaces only the first occurrence of `from`. `from` must be present: on npos,
// std::string::replace throws std::out_of_range.
std::string with(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The overview graph planned through the library's own calls, for `tiles` tiles.
mid::MidGraph plan_overview(std::uint16_t tiles) {
    // Builds x as 64×128 and w as 128×256, then gelu(gemm(x, w)). Both inputs are F16 and
    // row-sharded over `tiles`, so each expected output comes from the library rather than from a
    // stored copy.
    graph::ComputeGraph graph;
    const graph::ValueId x = *graph.host_input("x", {64, 128});
    const graph::ValueId w = *graph.parameter("w", {128, 256});
    (void)graph.set_outputs({*graph.gelu(*graph.gemm(x, w))});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(tiles)};
    // Dereferences the result of lower, so planning must succeed for every tile count the tests
    // pass in.
    return *mid::lower(graph, mid::LoweringConfig(tiles).with_input(x, rows).with_input(w, rows), mid::ToyCostModel{});
}

TEST(PlanCommand, PrintsTheMidGraphOfTheLibrary) {
    // run feeds the file text as standard input, which "-" names as the operand.
    const Outcome text = run({"plan", "-"}, overview);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    // Text output is the library's to_string of the plan followed by exactly one newline.
    EXPECT_EQ(text.standard_output, codegen::text::to_string(plan_overview(4)) + "\n");
    // --tiles overrides the file's tile count, for planning and for the layout shorthands.
    const Outcome json = run({"plan", "-", "--tiles", "8", "--format", "json"}, overview);
    EXPECT_EQ(json.status, 0) << json.standard_output;
    EXPECT_EQ(json.standard_output, to_json(plan_overview(8)) + "\n");
    // Without a tile count in the file the command line must give one.
    const std::string untiled = with(overview, R"("tile_count": 4, )", "");
    EXPECT_EQ(run({"plan", "-", "--tiles=4"}, untiled).standard_output, text.standard_output);
}

TEST(PlanCommand, ACandidateListInTheFileReplacesTheCatalogue) {
    mid::OperatorCandidate gelu = mid::pointwise_operator_candidate<1>(
        mid::MidOperator::Gelu{}, {mid::TensorFormat{mid::Precision::F32{}, mid::Layout::row_sharded(2)}},
        mid::TensorFormat{mid::Precision::F32{}, mid::Layout::row_sharded(2)});
    // The non-default alignment of 128 makes the comparison check that the candidate read from the
    // file keeps every field after its JSON round trip.
    gelu.output.alignment = 128;
    const std::string file = R"({"tile_count": 2, "inputs": [{"name": "x", "kind": "Host", "shape": [4, 8],
        "format": {"precision": "F16", "layout": "replicated"}}], "operations": [{"op": "gelu", "inputs": ["x"],
        "result": "y"}], "outputs": ["y"], "operator_candidates": [)" + to_json(gelu) + "]}";

    graph::ComputeGraph graph;
    const graph::ValueId x = *graph.host_input("x", {4, 8});
    (void)graph.set_outputs({*graph.gelu(x)});
    mid::LoweringConfig config =
        mid::LoweringConfig(2).with_input(x, {mid::Precision::F16{}, mid::Layout::row_major(mid::TensorTiling::replicated(2))});
    // Only the file's one candidate is offered, matching the driver's rule that a listed set
    // replaces the catalogue.
    config.operator_candidates = {gelu};
    const Outcome outcome = run({"plan", "-"}, file);
    EXPECT_EQ(outcome.status, 0) << outcome.standard_error;
    EXPECT_EQ(outcome.standard_output, codegen::text::to_string(*mid::lower(graph, config, mid::ToyCostModel{})) + "\n");
}

// Each refusal exits with status 1, writes nothing to standard output, and writes "error: <stage>:
// <text>" to standard error, where the stage names the library step that refused.
TEST(PlanCommand, EachStageRefusesWithItsOwnName) {
    const std::vector<std::tuple<std::vector<std::string_view>, std::string, std::string>> cases = {
        {{"plan", "-"}, with(overview, R"(, "format": {"precision": "F16", "layout": "row_sharded"}}],)", "}],"),
         "error: plan: MissingInputType(ValueId(1))\n"},
        {{"plan", "-", "--tiles", "0"}, overview, "error: plan: EmptyTileGroup\n"},
        {{"plan", "-"}, with(overview, R"("outputs": ["z"])", R"("outputs": ["z"], "operator_candidates": [])"),
         "error: plan: NoCandidate(OperationId(0))\n"},
        {{"plan", "-"}, with(overview, R"(["x", "w"])", R"(["x", "x"])"),
         "error: graph: InvalidShape(\"GEMM inner dimensions do not match\")\n"},
        // A fault of the file comes before the missing tile count, which comes before the library.
        {{"plan", "-"}, with(with(overview, R"("tile_count": 4, )", ""), R"("outputs": ["z"])", R"("outputs": ["q"])"),
         "error: input: outputs[0]: unknown value name \"q\"\n"},
    };
    for (const auto& [arguments, file, error] : cases) {
        const Outcome outcome = run(arguments, file);
        EXPECT_EQ(outcome.status, 1) << error;
        EXPECT_EQ(outcome.standard_output, "") << error;
        EXPECT_EQ(outcome.standard_error, error);
    }
    // With no tile count anywhere and a graph fault as well, the missing count is reported first,
    // as a usage error with status 2.
    const Outcome untiled = run({"plan", "-"}, with(with(overview, R"("tile_count": 4, )", ""), R"(["x", "w"])", R"(["x", "x"])"));
    EXPECT_EQ(untiled.status, 2);
    EXPECT_EQ(untiled.standard_error,
              "vekc: no tile count: give --tiles N or set \"tile_count\" in the graph file\n"
              "Try 'vekc --help' for more information.\n");
}

TEST(TilesCommand, PrintsTheLowProgramOfTheLibraryForTheSameTileCount) {
    // For each count the command must match lower_to_tiles applied to the plan for that same
    // count, in text and in JSON.
    for (const std::uint16_t tiles : {std::uint16_t{4}, std::uint16_t{2}}) {
        const auto program = codegen::low::lower_to_tiles(plan_overview(tiles), codegen::low::LowLoweringConfig{tiles});
        ASSERT_TRUE(program.has_value());
        const std::string count = std::to_string(tiles);
        EXPECT_EQ(run({"tiles", "-", "--tiles", count}, overview).standard_output,
                  codegen::text::to_string(*program) + "\n");
        EXPECT_EQ(run({"tiles", "-", "--tiles", count, "--format", "json"}, overview).standard_output,
                  to_json(*program) + "\n");
    }
}

TEST(TilesCommand, ARefusalOfTileLoweringIsATilesFailure) {
    // A sequence longer than its repeat's count passes the graph and planning, not tile lowering.
    const std::string file = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "w", "kind": "Parameter", "shape": [16, 16], "format": {"precision": "F32", "layout": "replicated"}}],
      "operations": [{"op": "value_sequence", "name": "s", "values": ["w", "w", "w"]},
        {"op": "repeat", "count": 2, "carried": ["x"], "invariants": [], "iterated": ["s"], "arguments": ["h", "v"],
         "body": [{"op": "gemm", "inputs": ["h", "v"], "result": "g"}], "yields": ["g"], "results": ["r"]}],
      "outputs": ["r"]})";
    // Planning succeeds here, so the refusal below belongs to the tiles stage. As JSON it goes to
    // standard output with standard error left empty.
    EXPECT_EQ(run({"plan", "-"}, file).status, 0);
    const Outcome outcome = run({"tiles", "-", "--format", "json"}, file);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_output, R"({"error": {"stage": "tiles", "text": "InvalidRepeat"}})" "\n");
    EXPECT_EQ(outcome.standard_error, "");
}

}  // namespace
}  // namespace vekc
