// The views for people: the tile summary, the planning explanation, the Graphviz picture and runs
// of emitted code in the emulator.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/emit.hpp"
#include "codegen/graph.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/json_form.hpp"
#include "codegen/io/summary.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"
#include "in_process.hpp"
#include "vek_emulator/emulator.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

namespace low = codegen::low;
namespace mid = codegen::mid;

using testing_support::run;
// Binds the shared graph text by reference, so the tests below that plan, explain and draw the
// road all read the same JSON.
const std::string& road = testing_support::overview;

// Two steps of a GEMM over a sequence of two weights, carried through a loop on two tiles.
const std::string loop = R"({"tile_count": 2, "inputs": [
    {"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}},
    {"name": "b", "kind": "Parameter", "shape": [4, 16], "format": {"precision": "F16", "layout": "replicated"}},
    {"name": "w0", "kind": "Parameter", "shape": [16, 16], "format": {"precision": "F32", "layout": "replicated"}},
    {"name": "w1", "kind": "Parameter", "shape": [16, 16], "format": {"precision": "F16", "layout": "replicated"}}],
  "operations": [{"op": "value_sequence", "name": "ws", "values": ["w0", "w1"]},
    {"op": "repeat", "count": 2, "carried": ["x"], "invariants": ["b"], "iterated": ["ws"],
     "arguments": ["h", "c", "w"],
     "body": [{"op": "gemm", "inputs": ["h", "w"], "result": "g"}, {"op": "add", "inputs": ["g", "c"], "result": "s"}],
     "yields": ["s"], "results": ["r"]}],
  "outputs": ["r"]})";

// Each field is checked in both the text form and the JSON form, and the two must carry the same
// numbers.
TEST(TileSummary, TheRoadOnFourTiles) {
    const Outcome text = run({"tiles", "-", "--summary"}, road);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    EXPECT_EQ(text.standard_output,
              "TileSummary { tile_count: 4, shards: 88, exchange_copies: 60, exchange_phases: 11, kernel_runs: 48, "
              "views: 164, work_entries: WorkEntryCounts { min: 23, median: 23, max: 23 }, estimated_cost: 100352, "
              "exchanged_bytes: 540672, max_received_bytes: 135168, lower_bound_bytes: 245760 }\n");
    // The JSON form keeps the text form's field order, with the work-entry counts as a nested
    // object.
    const Outcome json = run({"tiles", "-", "--format", "json", "--summary"}, road);
    EXPECT_EQ(json.standard_output,
              R"({"tile_count": 4, "shards": 88, "exchange_copies": 60, "exchange_phases": 11, "kernel_runs": 48, )"
              R"("views": 164, "work_entries": {"min": 23, "median": 23, "max": 23}, "estimated_cost": 100352, )"
              R"("exchanged_bytes": 540672, "max_received_bytes": 135168, "lower_bound_bytes": 245760})"
              "\n");
    // A refusal is the same as without --summary; the option belongs to tiles alone.
    EXPECT_EQ(run({"tiles", "-", "--summary", "--tiles", "0"}, road).standard_error, "error: plan: EmptyTileGroup\n");
    // A misplaced option is a usage error with status 2, unlike a planning refusal, which exits
    // with status 1.
    const Outcome misplaced = run({"plan", "-", "--summary"}, road);
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_TRUE(misplaced.standard_error.starts_with("vekc: option --summary does not apply to command plan\n"));
}

// Builds a run with one operand per entry, each holding that many default views: {1, 1} gives two
// operands of one view each, and {2} gives one operand of two views.
low::KernelRun kernel_run(std::vector<std::size_t> input_views) {
    low::KernelRun run;
    for (const std::size_t views : input_views) run.inputs.push_back(low::KernelOperand{std::vector<low::ShardView>(views)});
    return run;
}

// The repeat runs 50 times, yet its body's kernel is counted once, so the program has two kernel
// runs rather than 51.
TEST(TileSummary, CountsLoopBodiesOnceAndTakesTheLowerMiddleEntryCount) {
    low::LowProgram program;
    program.tile_count = 4;
    program.shards.resize(7);
    // Phase 0 copies to shards 1 and 2 and then to shard 3, which makes three exchange copies.
    // Phase 1 is empty but still counts as one of the two phases.
    program.exchange_phases = {
        low::ExchangePhase{low::ExchangePhaseId(0), {low::LogicalExchange{{}, {low::LowShardId(1), low::LowShardId(2)}},
                                                     low::LogicalExchange{{}, {low::LowShardId(3)}}}},
        low::ExchangePhase{low::ExchangePhaseId(1), {}},
    };
    low::RepeatRun loop;
    loop.count = 50;
    loop.body = low::TileWorkList{0, {low::TileWork::Kernel{kernel_run({2})}, low::TileWork::Exchange{}}};
    // One exchange entry is shared by value across the work lists, so the tiles differ only in how
    // many entries they hold.
    const low::TileWork exchange = low::TileWork::Exchange{low::ExchangePhaseId(0)};
    program.tiles = {
        low::TileWorkList{0, {low::TileWork::Kernel{kernel_run({1, 1})}, low::TileWork::Repeat{loop}}},
        low::TileWorkList{1, {exchange, exchange, exchange, exchange, exchange}},
        low::TileWorkList{2, {exchange, exchange, exchange}},
        low::TileWorkList{3, {exchange}},
    };
    mid::MidGraph planned;
    // The estimated cost comes from the planned graph and not the low program; it passes through
    // as 17.
    planned.estimated_cost = 17;
    // Entries per tile 2, 5, 3, 1: the lower middle of 1 2 3 5 is 2. The transfers copy a window
    // without extents (one element of a one-byte default type) to three shards, all on tile 0;
    // the runs name no shard the program holds, so they need nothing.
    EXPECT_EQ(summarize(program, planned), (TileSummary{4, 7, 3, 2, 2, 6, WorkEntryCounts{1, 2, 5}, 17, 3, 3, 0}));
    // An empty program and graph give exactly the default summary, including the work-entry
    // counts, even though there are no tiles to count.
    EXPECT_EQ(summarize(low::LowProgram{}, mid::MidGraph{}), TileSummary{});
}

TEST(ExplainCommand, ListsEveryUsablePlanWithItsCostsAndMarksTheChoice) {
    const Outcome text = run({"explain", "-"}, road);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    const std::string& out = text.standard_output;
    // The road's GEMM: F16 wins over F32 on both conversion and operator cost.
    EXPECT_NE(out.find("OperationId(0) Gemm { multiply: F16, accumulate: F32 } -> [64, 256]\n"
                       "  operand 0: [64, 128] F16 RowMajor VekStandard; 4 tiles: FromEnd(2)/4\n"),
              std::string::npos)
        << out;
    // The chosen plan carries the star and the suffix: 20480 + 65536 = 86016, well below the other
    // candidate's 56320 + 262144 = 318464.
    EXPECT_NE(out.find("  * plan 0 (candidate 0): conversion 20480 + operator 65536 = 86016 (chosen)\n"),
              std::string::npos);
    EXPECT_NE(out.find("    plan 1 (candidate 1): conversion 56320 + operator 262144 = 318464\n"), std::string::npos);
    // The GEMM's result rearrangement is explained as its own choice with a single usable plan:
    // 8192 + 6144 = 14336.
    EXPECT_NE(out.find("  * plan 0 (candidate 2): conversion 8192 + operator 6144 = 14336 (chosen)\n"),
              std::string::npos);
    // Exactly two stars in the whole output means one chosen mark per choice, and no other text
    // contains an asterisk.
    EXPECT_EQ(std::count(out.begin(), out.end(), '*'), 2);

    // The JSON form is the library's own explanation, record for record.
    codegen::graph::ComputeGraph graph;
    // This rebuilds the road in the library: a [64, 128] host input and a [128, 256] parameter, a
    // GEMM, then a GELU, with both inputs F16 and sharded by rows over four tiles.
    const auto x = *graph.host_input("x", {64, 128});
    const auto w = *graph.parameter("w", {128, 256});
    (void)graph.set_outputs({*graph.gelu(*graph.gemm(x, w))});
    const mid::TensorFormat rows{mid::Precision::F16{}, mid::Layout::row_sharded(4)};
    const auto decisions =
        mid::explain_plans(graph, mid::LoweringConfig(4).with_input(x, rows).with_input(w, rows), mid::ToyCostModel{});
    ASSERT_TRUE(decisions.has_value());
    // Byte equality with the library's serialisation, plus a newline, ties the command's JSON to
    // the explanation records under the toy cost model.
    EXPECT_EQ(run({"explain", "-", "--format", "json"}, road).standard_output, to_json(*decisions) + "\n");

    // Planning refusals are reported as by plan.
    const Outcome refused = run({"explain", "-", "--tiles", "0", "--format", "json"}, road);
    // In JSON form the refusal goes to standard output as an error record that names its stage,
    // while the status still shows the failure.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standard_output, R"({"error": {"stage": "plan", "text": "EmptyTileGroup"}})" "\n");
}

TEST(ExplainCommand, ExplainsLoopBodiesWhereTheLoopStands) {
    const Outcome text = run({"explain", "-"}, loop);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    // The loop's body operations are numbered from 0 like top-level ones, so the GEMM inside the
    // repeat is OperationId(0).
    const std::size_t gemm = text.standard_output.find("OperationId(0) Gemm");
    const std::size_t add = text.standard_output.find("OperationId(1) Add");
    EXPECT_NE(gemm, std::string::npos) << text.standard_output;
    // The GEMM must come before the add, following the order of the body.
    EXPECT_LT(gemm, add);
}

// Node names declared with attributes, and the edges between names, of a digraph's text.
struct DotShape {
    // Node names are collected only from lines that declare attributes with "[shape=", so an edge
    // endpoint counts only if some line declares it.
    std::set<std::string> nodes;
    // Edges are kept in order and duplicates are kept, so the size counts every drawn value.
    std::vector<std::pair<std::string, std::string>> edges;
    // This is the balance of lines ending in an opening brace against lines ending in a closing
    // brace; it is 0 when every graph and cluster is closed.
    int depth = 0;
};

DotShape dot_shape(const std::string& dot) {
    DotShape shape;
    std::istringstream lines(dot);
    // An edge line never matches this pattern, because after its first name comes " ->" and not "
    // [shape=".
    const std::regex node(R"(^\s*(\w+) \[shape=)");
    const std::regex edge(R"(^\s*(\w+) -> (\w+) \[)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, node)) shape.nodes.insert(match[1]);
        if (std::regex_search(line, match, edge)) shape.edges.emplace_back(match[1], match[2]);
        // Only braces at the end of a line count; braces inside labels such as "Gemm { ... }" sit
        // before the closing quote and bracket.
        if (line.ends_with("{")) ++shape.depth;
        if (line.ends_with("}")) --shape.depth;
    }
    return shape;
}

TEST(DotCommand, DrawsEveryValueBetweenDeclaredNodes) {
    // The same structural checks run on the plain road and on the graph with a loop, whose cluster
    // adds a nesting level.
    for (const std::string& file : {road, loop}) {
        const Outcome outcome = run({"dot", "-"}, file);
        ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
        const std::string& dot = outcome.standard_output;
        EXPECT_TRUE(dot.starts_with("digraph mid_graph {\n")) << dot;
        const DotShape shape = dot_shape(dot);
        EXPECT_EQ(shape.depth, 0) << dot;
        for (const auto& [from, to] : shape.edges) {
            EXPECT_TRUE(shape.nodes.contains(from)) << from << "\n" << dot;
            EXPECT_TRUE(shape.nodes.contains(to)) << to << "\n" << dot;
        }
        // Drawing the same input twice must give identical text, so node names and order do not
        // depend on anything but the graph.
        EXPECT_EQ(run({"dot", "-"}, file).standard_output, dot);
    }
    const std::string road_dot = run({"dot", "-"}, road).standard_output;
    // Two rearrangements of the operands, the GEMM, the rearrangement of its result, the GELU.
    EXPECT_EQ(dot_shape(road_dot).edges.size(), 7U);
    // The GEMM's node shows the same operator cost as the chosen plan in the explanation, 65536.
    EXPECT_NE(road_dot.find("op2 [shape=box, style=bold, label=\"Gemm { multiply: F16, accumulate: F32 }\\n"
                            "OperationId(0)\\ncost 65536\"];"),
              std::string::npos)
        << road_dot;
    // An edge label carries the value's id, shape, precision, layout and tile split, so each edge
    // stands for one value between two operations.
    EXPECT_NE(road_dot.find("op0 -> op2 [label=\"MidValueId(2) [64, 128]\\nF16 Amp(Left) VekStandard\\n"
                            "4 tiles: FromEnd(2)/4, FromEnd(1)/1 by 64 Zero\"];"),
              std::string::npos);
}

TEST(DotCommand, ALoopIsAClusterFedFromOutside) {
    const std::string dot = run({"dot", "-"}, loop).standard_output;
    const std::size_t open = dot.find("subgraph cluster_");
    ASSERT_NE(open, std::string::npos) << dot;
    // The first closing brace indented by two spaces ends the cluster, so the slice holds the
    // cluster's own lines and anything nested deeper.
    const std::size_t close = dot.find("\n  }\n", open);
    const std::string cluster = dot.substr(open, close - open);
    // Each of the three argument kinds must appear as a circle node whose label starts with the
    // kind.
    for (const char* argument : {"carried", "invariant", "iterated"}) {
        EXPECT_NE(cluster.find(std::string("[shape=circle, label=\"") + argument), std::string::npos) << argument;
    }
    // The repeat node is labelled with its count, 2 for the loop graph.
    EXPECT_NE(cluster.find("[shape=doubleoctagon, label=\"repeat x2"), std::string::npos) << cluster;
    // Nothing outside the body is named inside the cluster: an edge there would pull its producer in.
    EXPECT_EQ(cluster.find("input"), std::string::npos) << cluster;
    // Each of the two weights reaches the iterated argument.
    const DotShape shape = dot_shape(dot);
    // This counts the edges whose target is an argument node declared with an "iterated" label;
    // the lookup relies on the node's declaration line in the full text.
    const auto iterated = std::count_if(shape.edges.begin(), shape.edges.end(), [&](const auto& edge) {
        return edge.second.starts_with("arg") && dot.find(edge.second + " [shape=circle, label=\"iterated") != std::string::npos;
    });
    // Two edges, one from each of w0 and w1 through the value sequence, feed the single iterated
    // argument.
    EXPECT_EQ(iterated, 2);
}

// The decimal addresses appear in the expected output in hex: 393216 is 0x60000, 458752 is
// 0x70000, 331776 is 0x51000, 327684 is 0x50004, and the code starts at 335872, which is 0x52000.
const std::string tile7 = R"({"program": {"tile": 7, "steps": [
    {"Exchange": {"address": 393216, "row": [1086324736, 0, 0, 0, 0, 0, 0, 0, 0]}},
    {"Compute": {"symbol": "gemm", "output_address": 458752, "input_addresses": [462848, 466944], "arguments": [64]}}]},
  "symbols": {"vek_stack_static_complete": 327684, "gemm": 331776},
  "options": {"code_address": 335872, "invocations": 2}})";

TEST(RunCommand, PrintsTheCallsOfTheEmittedCode) {
    // Two invocations: the loop runs the exchange and the kernel twice, then completes once.
    const Outcome text = run({"run", "-"}, tile7);
    EXPECT_EQ(text.status, 0) << text.standard_error;
    EXPECT_EQ(text.standard_output,
              "0x0005200C  word 0x41800003\n"
              "0x00052010  call exchange_rows[0] @0x00060000 -> r10\n"
              "0x00052024  call gemm(0x00070000, 0x00071000, 0x00072000, 0x00000040) @0x00051000 -> r10\n"
              "0x0005200C  word 0x41800003\n"
              "0x00052010  call exchange_rows[0] @0x00060000 -> r10\n"
              "0x00052024  call gemm(0x00070000, 0x00071000, 0x00072000, 0x00000040) @0x00051000 -> r10\n"
              "0x00052048  jump vek_stack_static_complete @0x00050004\n"
              "30 words executed\n");
    const Outcome json = run({"run", "-", "--format", "json"}, tile7);
    const auto document = parse_json(json.standard_output);
    ASSERT_TRUE(document.has_value()) << json.standard_output;
    // The seven events match the seven call and jump lines of the text form: three per invocation
    // for two invocations, plus the final jump.
    EXPECT_EQ(document->find("events")->array().size(), 7U);
}

TEST(RunCommand, EmissionAndEmulatorRefusalsHaveTheirOwnStages) {
    // Without the completion symbol emission refuses.
    std::string no_completion = tile7;
    // The removed text includes the trailing comma and space, so the symbols object stays valid
    // JSON with only the kernel left.
    no_completion.replace(no_completion.find(R"("vek_stack_static_complete": 327684, )"),
                          std::string(R"("vek_stack_static_complete": 327684, )").size(), "");
    const Outcome emit = run({"run", "-"}, no_completion);
    EXPECT_EQ(emit.status, 1);
    EXPECT_TRUE(emit.standard_error.starts_with("error: emit: ")) << emit.standard_error;
    // An exchange row placed over the code cannot be loaded with it.
    std::string overlapping = tile7;
    // This replaces the six digits of the row address with the code address 335872, so the row and
    // the emitted code claim the same memory.
    overlapping.replace(overlapping.find("393216"), 6, "335872");
    const Outcome emulated = run({"run", "-", "--format", "json"}, overlapping);
    EXPECT_EQ(emulated.status, 1);
    // The program still emits, so the refusal is reported by the emulator under the stage "run"
    // and not by emission.
    EXPECT_TRUE(emulated.standard_output.starts_with(R"({"error": {"stage": "run", "text": "Setup()"))
        << emulated.standard_output;
}

}  // namespace
}  // namespace vekc
