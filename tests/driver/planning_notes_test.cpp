// The notes after a planning failure: the operation or input behind the identifier, its shapes and
// formats, and the fix, after the error's own line, which stays as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codegen/io/json_form.hpp"
#include "codegen/mid.hpp"
#include "in_process.hpp"

namespace vekc {
namespace {

namespace mid = codegen::mid;
using codegen::io::to_json;
using testing_support::run;
using testing_support::slurp;

// The driver guide's example: x [4, 4] rows plus b [4] replicated, in F16 on four tiles, a bias
// add the default catalogue cannot plan.
const std::string bias = slurp(std::string(VEKC_EXAMPLES) + "/bias.graph.json");

// Each case feeds its graph text to a different command through standard input ("-") and pins the
// whole of standard error: the error's own line first, then every note in order, so any command
// that drops, reorders or rewords a note fails here.
TEST(PlanningNotes, NameTheOperationItsOperandsAndTheFix) {
    // The gemm of x [64, 128] by w [128, 256] makes y [64, 256], so the add meets y in the format
    // the gemm gave it beside b at F32 replicated, a pair the expected notes say no default
    // candidate takes.
    const std::string gemm_then_bias = R"({"tile_count": 4, "inputs": [
        {"name": "x", "kind": "Host", "shape": [64, 128], "format": {"precision": "F16", "layout": "row_sharded"}},
        {"name": "w", "kind": "Parameter", "shape": [128, 256], "format": {"precision": "F16", "layout": "row_sharded"}},
        {"name": "b", "kind": "Parameter", "shape": [256], "format": {"precision": "F32", "layout": "replicated"}}],
      "operations": [{"op": "gemm", "inputs": ["x", "w"], "result": "y"}, {"op": "add", "inputs": ["y", "b"], "result": "z"}],
      "outputs": ["z"]})";
    // An input of shape [] is a scalar; the expected notes say even the extended catalogue has no
    // plan for it on 4 tiles, so the advice turns to the file's own "operator_candidates".
    const std::string scalar = R"({"tile_count": 4, "inputs": [
        {"name": "s", "kind": "Host", "shape": [], "format": {"precision": "F16", "layout": "replicated"}}],
      "operations": [{"op": "gelu", "inputs": ["s"], "result": "y"}], "outputs": ["y"]})";
    // An empty "operator_candidates" list makes planning draw only from the file's list, so the
    // note names that list and points back to the default catalogue, which has 2 plans.
    const std::string own_catalogue = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "y", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}}],
      "operations": [{"op": "add", "inputs": ["x", "y"], "result": "z"}], "outputs": ["z"],
      "operator_candidates": []})";
    // The repeat passes g in as h and the invariant b as c, so the add of h [4, 16] and c [16]
    // sits in the body of OperationId(2); its notes give shapes alone because the loop picks the
    // body's formats.
    const std::string in_a_loop = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "b", "kind": "Parameter", "shape": [16], "format": {"precision": "F32", "layout": "replicated"}}],
      "operations": [{"op": "gelu", "inputs": ["x"], "result": "g"},
        {"op": "repeat", "count": 2, "carried": ["g"], "invariants": ["b"], "iterated": [], "arguments": ["h", "c"],
         "body": [{"op": "add", "inputs": ["h", "c"], "result": "h2"}], "yields": ["h2"], "results": ["out"]}],
      "outputs": ["out"]})";
    // A graph file whose own candidates compute only in F16, planned at its input's F32.
    const mid::TensorFormat halves{mid::Precision::F16{}, mid::Layout::row_sharded(2)};
    // The single candidate is a Gelu taking and giving F16 row-sharded on 2 tiles, serialised with
    // to_json and spliced into the file text; with the input at F32 and --precision model, the
    // notes count 1 coarser plan and suggest --precision f16.
    const std::string half_catalogue = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 16], "format": {"precision": "F32", "layout": "row_sharded"}}],
      "operations": [{"op": "gelu", "inputs": ["x"], "result": "y"}], "outputs": ["y"], "operator_candidates": [)" +
                                       to_json(mid::pointwise_operator_candidate<1>(mid::MidOperator::Gelu{}, {halves}, halves)) +
                                       "]}";
    // The input entry has no "format", so planning stops at MissingInputType before reaching any
    // operation, and the note shows a sample "format" entry to add.
    const std::string no_format = R"({"tile_count": 4, "inputs": [{"name": "x", "kind": "Host", "shape": [4, 4]}],
      "operations": [{"op": "gelu", "inputs": ["x"], "result": "y"}], "outputs": ["y"]})";
    // file is the graph text given as standard input, arguments the command line, and error the
    // exact standard error expected, notes included.
    struct Case {
        std::string file;
        std::vector<std::string_view> arguments;
        std::string error;
    };
    // The cases are independent; the last asks for 0 tiles, which fails with EmptyTileGroup and,
    // naming no operation or input, keeps to one line.
    const std::vector<Case> cases = {
        {bias, {"plan", "-"},
         "error: plan: NoCandidate(OperationId(0))\n"
         "note: OperationId(0) Add -> [4, 4] has no plan: no candidate of the default catalogue takes its operands\n"
         "note: operand 0: [4, 4] F16 RowMajor VekStandard; 4 tiles: FromEnd(2)/4 (input \"x\")\n"
         "note: operand 1: [4] F16 RowMajor VekStandard; 4 tiles x4 (input \"b\")\n"
         "note: the extended catalogue has 2 plans for it: run with --catalogue extended\n"},
        // An operand made by an earlier operation arrives in the format that operation gave it.
        {gemm_then_bias, {"tiles", "-", "--summary"},
         "error: plan: NoCandidate(OperationId(1))\n"
         "note: OperationId(1) Add -> [64, 256] has no plan: no candidate of the default catalogue takes its operands\n"
         "note: operand 0: [64, 256] F16 Amp(Output) VekInterleaved; 4 tiles: FromEnd(2)/4, FromEnd(1)/1 by 64 Zero "
         "(the result of OperationId(0))\n"
         "note: operand 1: [256] F32 RowMajor VekStandard; 4 tiles x4 (input \"b\")\n"
         "note: the extended catalogue has 2 plans for it: run with --catalogue extended\n"},
        {scalar, {"explain", "-", "--catalogue", "extended"},
         "error: plan: NoCandidate(OperationId(0))\n"
         "note: OperationId(0) Gelu -> [] has no plan: no candidate of the extended catalogue takes its operands\n"
         "note: operand 0: [] F16 RowMajor VekStandard; 4 tiles x4 (input \"s\")\n"
         "note: no catalogue has a plan for these shapes on 4 tiles; a graph file's \"operator_candidates\" may "
         "give one\n"},
        {own_catalogue, {"dot", "-"},
         "error: plan: NoCandidate(OperationId(0))\n"
         "note: OperationId(0) Add -> [4, 16] has no plan: no candidate of the graph file's \"operator_candidates\" "
         "takes its operands\n"
         "note: operand 0: [4, 16] F32 RowMajor VekStandard; 2 tiles: FromEnd(2)/2 (input \"x\")\n"
         "note: operand 1: [4, 16] F32 RowMajor VekStandard; 2 tiles: FromEnd(2)/2 (input \"y\")\n"
         "note: the default catalogue has 2 plans for it: leave out the graph file's \"operator_candidates\"\n"},
        // In a loop body the operands' formats are the loop's to choose: shapes only.
        {in_a_loop, {"check", "-"},
         "error: plan: NoCandidate(OperationId(1))\n"
         "note: OperationId(1) Add -> [4, 16] in the body of OperationId(2) has no plan: no candidate of the "
         "default catalogue takes its operands\n"
         "note: operand 0: [4, 16]\n"
         "note: operand 1: [16]\n"
         "note: the extended catalogue adds additions and attention whose broadcast operands are replicated: try "
         "--catalogue extended\n"},
        {half_catalogue, {"plan", "-", "--precision", "model"},
         "error: plan: NoCandidate(OperationId(0))\n"
         "note: OperationId(0) Gelu -> [4, 16] has no plan: no candidate of the graph file's \"operator_candidates\" "
         "takes its operands\n"
         "note: operand 0: [4, 16] F32 RowMajor VekStandard; 2 tiles: FromEnd(2)/2 (input \"x\")\n"
         "note: no candidate of the graph file's \"operator_candidates\" computes it at F32 or wider, as --precision "
         "model asks; 1 plan computes it more coarsely: run with --precision f16\n"},
        {no_format, {"plan", "-"},
         "error: plan: MissingInputType(ValueId(0))\n"
         "note: input \"x\" (ValueId(0), shape [4, 4]) arrives in no format\n"
         "note: give it one in its entry of \"inputs\" in the graph file, e.g. \"format\": {\"precision\": \"F16\", "
         "\"layout\": \"row_sharded\"}\n"},
        // Errors that name nothing more keep their one line.
        {bias, {"plan", "-", "--tiles", "0"}, "error: plan: EmptyTileGroup\n"},
    };
    // Every case must exit with status 1 and print nothing on standard output; each expectation
    // streams the expected error so a failing case can be told apart.
    for (const Case& test : cases) {
        // This run, from testing_support, takes the text for standard input as its second
        // argument.
        const Outcome outcome = run(test.arguments, test.file);
        EXPECT_EQ(outcome.status, 1) << test.error;
        EXPECT_EQ(outcome.standard_output, "") << test.error;
        EXPECT_EQ(outcome.standard_error, test.error);
    }
}

// With --format json the error goes to standard output as one object holding stage, text and a
// "notes" array, each note without its "note: " prefix, and standard error stays empty.
TEST(PlanningNotes, JsonCarriesThemInTheErrorObjectAfterItsText) {
    const Outcome outcome = run({"plan", "-", "--format", "json"}, bias);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error, "");
    // The raw strings use a j delimiter so the JSON's quotes and its \" escapes around input names
    // can be written as they appear in the output.
    EXPECT_EQ(outcome.standard_output,
              R"j({"error": {"stage": "plan", "text": "NoCandidate(OperationId(0))", "notes": [)j"
              R"j("OperationId(0) Add -> [4, 4] has no plan: no candidate of the default catalogue takes its operands", )j"
              R"j("operand 0: [4, 4] F16 RowMajor VekStandard; 4 tiles: FromEnd(2)/4 (input \"x\")", )j"
              R"j("operand 1: [4] F16 RowMajor VekStandard; 4 tiles x4 (input \"b\")", )j"
              R"j("the extended catalogue has 2 plans for it: run with --catalogue extended"]}})j"
              "\n");
    // The fix the notes give works.
    EXPECT_EQ(run({"plan", "-", "--catalogue", "extended"}, bias).status, 0);
    // A failure without notes prints as before, with no "notes" member.
    EXPECT_EQ(run({"plan", "-", "--tiles", "0", "--format", "json"}, bias).standard_output,
              "{\"error\": {\"stage\": \"plan\", \"text\": \"EmptyTileGroup\"}}\n");
}

// Only standard input that is no JSON text earns the note on reading models by path; faulty JSON,
// a non-object, empty input and the same bytes read from a named file get the error line alone.
TEST(PlanningNotes, StandardInputThatIsNoJsonObjectSaysHowModelsAreRead) {
    // Binary bytes that are not JSON text, with their length given explicitly; they are reused
    // below as the contents of a file named by its path.
    const std::string model_bytes("\x08\x07\x12\x07pytorch\x3a\xf3\x01", 13);
    const std::string note =
        "note: standard input is read as a graph file, and this is no JSON text; a model file is read from its "
        "path, whose name ends in .onnx (vekc tiles model.onnx --tiles N)\n";
    // Both the binary bytes and text opening with whitespace then '<' fail as non-JSON; only the
    // start and the end of standard error are pinned, since the position text in between is not
    // fixed by this test.
    for (const std::string& text : {model_bytes, std::string(" \n<model/>")}) {
        const Outcome outcome = run({"tiles", "-", "--tiles", "4"}, text);
        EXPECT_EQ(outcome.status, 1);
        // The failure belongs to the input stage and names a line.
        EXPECT_TRUE(outcome.standard_error.starts_with("error: input: line ")) << outcome.standard_error;
        EXPECT_TRUE(outcome.standard_error.ends_with(note)) << outcome.standard_error;
    }
    // JSON with a fault, nothing at all, or the same bytes from a file named by its path: the
    // error alone.
    for (const std::string& text : {std::string("{\"inputs\": 1"), std::string("[1, 2]"), std::string()}) {
        // A cut-off object, an array in place of an object, and empty text each fail, and none may
        // carry a note.
        const Outcome outcome = run({"graph", "-"}, text);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standard_error.find("note: "), std::string::npos) << outcome.standard_error;
    }
    // The file name ends in .bin, not .onnx, so it is read as a graph file.
    const std::string path = testing::TempDir() + "vekc_notes_model.bin";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before run reads it.
    std::ofstream(path, std::ios::binary) << model_bytes;
    // Standard input is empty because the command reads the named path.
    const Outcome named = run({"tiles", path, "--tiles", "4"}, "");
    EXPECT_TRUE(named.standard_error.starts_with("error: input: line ")) << named.standard_error;
    // Read from a path, the same bytes give the error line with no note, unlike on standard input.
    EXPECT_EQ(named.standard_error.find("note: "), std::string::npos) << named.standard_error;
    // The checks above use EXPECT, which does not stop the test, so this removal runs even when
    // one of them fails.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vekc
