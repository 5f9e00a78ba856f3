// vekc check: the numbers of every example, tensor files, failures, and the catalogue option.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "codegen/io/json.hpp"
#include "codegen/io/source.hpp"
#include "in_process.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

using testing_support::overview;
using testing_support::run;
using testing_support::slurp;

// A file in the test's temporary folder holding `text`, removed with the object.
struct TempFile {
    // The name is appended directly to TempDir(), so a name reused by two objects that exist at
    // the same time would make them share one file.
    std::string path;
    explicit TempFile(const std::string& name, const std::string& text)
        : path(::testing::TempDir() + name) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any run reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    // std::remove's result is ignored, so a file that is already gone does not fail the test.
    ~TempFile() { std::remove(path.c_str()); }
};

// Checks the example `name` at each tile count: a passing report without a fault.
void expect_example_passes(const std::string& name, const std::vector<std::string>& tile_counts) {
    // The example is read once and then fed to every run on standard input, which the "-" argument
    // selects.
    const std::string file = slurp(std::string(VEKC_EXAMPLES) + "/" + name);
    for (const std::string& tiles : tile_counts) {
        // Each tile count is a separate process-style run of the check command with JSON output.
        const Outcome outcome = run({"check", "-", "--tiles", tiles, "--format", "json"}, file);
        EXPECT_EQ(outcome.status, 0) << name << " on " << tiles << ": " << outcome.standard_output
                                     << outcome.standard_error;
        const auto document = parse_source(outcome.standard_output);
        ASSERT_TRUE(document) << outcome.standard_output;
        // Status 0 alone is not accepted as proof: the report must also say passed, and its fault
        // must be JSON null.
        EXPECT_EQ(document->find("passed")->boolean(), true);
        EXPECT_TRUE(document->find("fault")->is(Json::Kind::Null));
    }
}

TEST(CheckCommand, RoadAndLayerStackPassAtOneFourAndSixteenTilesAndTheLayerStackAtSixtyFour) {
    // The layer stack is checked at 64 tiles as well as at 1, 4 and 16.
    expect_example_passes("road.graph.json", {"1", "4", "16"});
    expect_example_passes("layer_stack.graph.json", {"1", "4", "16", "64"});
}

// The transformer block's references take seconds in an optimised build and minutes under the
// sanitizers, so the GCC sanitizer build leaves this test to the Clang one (the `sanitize` test
// preset excludes it; `release` and `fuzz` run it).
TEST(CheckCommand, TransformerBlockPassesAtOneFourAndSixteenTiles) {
    expect_example_passes("transformer_block.graph.json", {"1", "4", "16"});
}

// The same checks as above run with the windowed exchange; the sequence starts at 4 tiles rather
// than 1.
TEST(CheckCommand, EveryExamplePassesWithWindowedExchangesUpToSixtyFourTiles) {
    std::vector<std::pair<std::string, std::vector<std::string>>> examples = {
        {"road.graph.json", {"4", "16", "64"}},
        {"layer_stack.graph.json", {"4", "16", "64"}},
    };
    // The transformer block's references take seconds in an optimised build whatever the tile
    // count, and minutes under the sanitizers: one tile count, in optimised builds.
    if (!testing_support::address_sanitizer) examples.push_back({"transformer_block.graph.json", {"16"}});
    for (const auto& [name, tile_counts] : examples) {
        const std::string file = slurp(std::string(VEKC_EXAMPLES) + "/" + name);
        for (const std::string& tiles : tile_counts) {
            // SCOPED_TRACE adds the example and tile count to every failure message inside this
            // iteration.
            SCOPED_TRACE(name + " on " + tiles + " tiles");
            const Outcome outcome =
                run({"check", "-", "--tiles", tiles, "--exchange", "windows", "--format", "json"}, file);
            EXPECT_EQ(outcome.status, 0) << outcome.standard_output << outcome.standard_error;
            const auto document = parse_source(outcome.standard_output);
            ASSERT_TRUE(document) << outcome.standard_output;
            EXPECT_EQ(document->find("passed")->boolean(), true);
            EXPECT_TRUE(document->find("fault")->is(Json::Kind::Null));
        }
    }
}

// Unary and binary functions, layer normalization, softmax along either axis, reductions to
// columns and to a scalar, and a sum of scalars (which only the plan on every tile takes), at top
// level and in a loop's body, in both exchange modes.
TEST(CheckCommand, FunctionsAtTopLevelAndInLoopBodiesPassUpToSixtyFourTiles) {
    // The test file runs in both exchange modes at five tile counts, ten runs in all, and every
    // run must report exactly 3 outputs.
    const std::string file = slurp(std::string(VEKC_TEST_FILES) + "/functions.graph.json");
    for (const char* exchange : {"design", "windows"}) {
        for (const char* tiles : {"1", "2", "4", "16", "64"}) {
            const Outcome outcome =
                run({"check", "-", "--tiles", tiles, "--exchange", exchange, "--format", "json"}, file);
            EXPECT_EQ(outcome.status, 0) << tiles << " tiles, " << exchange << ": " << outcome.standard_output
                                         << outcome.standard_error;
            const auto document = parse_source(outcome.standard_output);
            ASSERT_TRUE(document) << outcome.standard_output;
            EXPECT_EQ(document->find("passed")->boolean(), true);
            EXPECT_EQ(document->find("outputs")->array().size(), 3U);
        }
    }
}

TEST(CheckCommand, ReportsEveryOutputInTextAndJsonAndRepeatsForASeed) {
    // With no --format option the report is printed in its debug text form, which is checked at
    // its start and its end only, because the error values in between vary.
    const Outcome text = run({"check", "-"}, overview);
    ASSERT_EQ(text.status, 0) << text.standard_error;
    EXPECT_TRUE(text.standard_output.starts_with("CheckReport { outputs: [OutputCheck { value: MidValueId(6), "
                                                 "max_abs_error: "))
        << text.standard_output;
    EXPECT_TRUE(text.standard_output.ends_with("passed: true }], divergence: None, fault: None, passed: true }\n"));
    // Seed 0 reproduces the default output exactly, while seed 5 draws other random inputs and
    // therefore prints different errors.
    EXPECT_EQ(run({"check", "-", "--seed", "0"}, overview).standard_output, text.standard_output);
    EXPECT_NE(run({"check", "-", "--seed", "5"}, overview).standard_output, text.standard_output);

    const Outcome json = run({"check", "-", "--format", "json"}, overview);
    const auto document = parse_source(json.standard_output);
    ASSERT_TRUE(document);
    // Only the presence of the first output's fields is checked in the JSON report, not their
    // values.
    const Json& output = document->find("outputs")->array().at(0);
    for (const char* field : {"value", "max_abs_error", "max_rel_error", "tolerance", "passed"}) {
        EXPECT_NE(output.find(field), nullptr) << field;
    }
}

TEST(CheckCommand, UsesTheTensorsOfAnInputsFileAndRefusesOnesThatDoNotFit) {
    // This graph has two tiles and adds a [1, 3] row to a [2, 3] matrix, broadcasting the row over
    // both rows.
    const std::string graph = R"({"tile_count": 2, "inputs": [
        {"name": "a", "kind": "Host", "shape": [2, 3], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "b", "kind": "Host", "shape": [1, 3], "format": {"precision": "F32", "layout": "row_sharded"}}],
      "operations": [{"op": "add", "inputs": ["a", "b"], "result": "c"}], "outputs": ["c"]})";
    // Sums that F32 holds exactly: no error at all.
    const TempFile exact("vekc_check_exact.json", R"({"a": {"shape": [2, 3], "data": [1, 2, 3, 4, 5, 6]},
        "b": {"shape": [1, 3], "data": [0.5, 0.25, -1e2]}})");
    // Every sum is exact in F32; for example, 3 + -100 = -97. Both errors are therefore printed as
    // 0.
    const Outcome good = run({"check", "-", "--inputs", exact.path}, graph);
    ASSERT_EQ(good.status, 0) << good.standard_error;
    EXPECT_NE(good.standard_output.find("max_abs_error: 0, max_rel_error: 0"), std::string::npos) << good.standard_output;

    struct Bad {
        const char* text;
        const char* error;
    };
    // Each bad file has one fault: a missing input, a swapped shape, too few values, a non-numeric
    // string, an unknown field, or an input the graph lacks. Each error gives the location within
    // the file.
    const Bad bad[] = {
        {R"({"a": {"shape": [2, 3], "data": [1, 2, 3, 4, 5, 6]}})", "top level: no tensor for input \"b\""},
        {R"({"a": {"shape": [3, 2], "data": [1, 2, 3, 4, 5, 6]}, "b": {"shape": [1, 3], "data": [1, 2, 3]}})",
         "a.shape: the tensor has shape [3, 2], the input [2, 3]"},
        {R"({"a": {"shape": [2, 3], "data": [1, 2, 3]}})", "a.data: 3 values for shape [2, 3], which has 6 elements"},
        {R"({"a": {"shape": [2, 3], "data": [1, 2, 3, 4, 5, "x"]}})", "a.data[5]: the string \"x\" is no number; the only strings are \"inf\", \"-inf\" and \"nan\""},
        {R"({"a": {"shape": [2, 3], "data": [1, 2, 3, 4, 5, 6], "dtype": "f32"}})", "a: unknown field \"dtype\""},
        {R"({"a": {"shape": [2, 3], "data": [1, 2, 3, 4, 5, 6]}, "b": {"shape": [1, 3], "data": [1, 2, 3]},
             "c": {"shape": [1], "data": [0]}})",
         "c: the graph has no input \"c\""},
    };
    for (const Bad& b : bad) {
        // The file name is reused across iterations, which works because each TempFile is removed
        // at the end of its iteration before the next one writes.
        const TempFile file("vekc_check_bad.json", b.text);
        const Outcome outcome = run({"check", "-", "--inputs", file.path}, graph);
        // Status 1 marks a refused input; usage mistakes further down exit with status 2.
        EXPECT_EQ(outcome.status, 1);
        // The whole standard error is compared, so the "error: input:" prefix, the path and the
        // trailing newline must all match exactly.
        EXPECT_EQ(outcome.standard_error, "error: input: " + file.path + ": " + b.error + "\n");
    }
}

// Values too large for the references and the simulator, or for the memory at hand, are refused
// before a random input is drawn or anything else is allocated.
TEST(CheckCommand, HugeValuesAreRefusedBeforeAnythingIsAllocated) {
    // The builder makes a one-tile graph with one replicated F32 input x of the given shape and
    // one operation whose result is z.
    const auto graph = [](const std::string& shape, const std::string& operation) {
        return R"({"tile_count": 1, "inputs": [{"name": "x", "kind": "Host", "shape": )" + shape +
               R"(, "format": {"precision": "F32", "layout": "replicated"}}], "operations": [)" + operation +
               R"(], "outputs": ["z"]})";
    };
    // A shape of [2147483648] holds 2^31 elements, eight times the limit of 268435456 (2^28), so
    // the relu graph is refused before any input is drawn.
    const Outcome past_limit = run({"check", "-"}, graph("[2147483648]", R"({"op": "relu", "inputs": ["x"], "result": "z"})"));
    EXPECT_EQ(past_limit.status, 1);
    EXPECT_EQ(past_limit.standard_error, "error: check: TooLarge { elements: 2147483648, limit: 268435456 }\n");
    // Expanding [1] to [268435456] sits exactly at the element limit and passes it, but the
    // graph's values then total 1 + 268435456 = 268435457 elements.
    const std::string expand = graph("[1]", R"({"op": "expand", "inputs": ["x"], "shape": [268435456], "result": "z"})");
    const Outcome over_budget = run({"check", "-", "--max-memory", "1000000000", "--max-steps", "100000000000"}, expand);
    EXPECT_EQ(over_budget.status, 1);
    // 268435457 elements × 64 bytes = 17179869248 bytes, above the 1000000000-byte budget. The
    // large --max-steps makes memory the only limit that refuses this run.
    EXPECT_EQ(over_budget.standard_error,
              "error: check: the check would take about 17179869248 bytes (268435457 elements in the graph's values), "
              "more than the memory budget of 1000000000 bytes\n");
    // Within the memory, its copies are still too many steps to wait for.
    const Outcome too_long = run({"check", "-", "--max-memory", "100000000000"}, expand);
    EXPECT_EQ(too_long.status, 1);
    EXPECT_TRUE(too_long.standard_error.starts_with("error: check: the check would take about 25769803968 steps"))
        << too_long.standard_error;
}

// With two partitions of the row axis and a pointwise GEMM, each tile holds only some rows of w,
// yet the product reads every row of w.
TEST(CheckCommand, AProgramThatReadsWhatItsTilesDoNotHoldFailsWithStageCheck) {
    // A catalogue whose GEMM runs pointwise: each tile multiplies its own rows of both operands,
    // so it reads inner rows of the right operand that other tiles hold.
    const std::string rows =
        R"({"order": "RowMajor", "tiling": {"tile_count": 2, "replicas": 1, "axes": [{"axis": {"FromEnd": 2},
            "partitions": 2, "block_size": 1, "padding": "Reject"}]}, "memory_class": "VekStandard"})";
    const std::string operand = R"({"format": {"precision": "F32", "layout": )" + rows +
                                R"(}, "alignment": 8, "access_tail_bytes": 0})";
    const std::string graph = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 4], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "w", "kind": "Host", "shape": [4, 4], "format": {"precision": "F32", "layout": "row_sharded"}}],
      "operations": [{"op": "gemm", "inputs": ["x", "w"], "result": "y"}], "outputs": ["y"],
      "operator_candidates": [{"operator": {"Gemm": {"multiply": "F32", "accumulate": "F32"}},
        "dispatch": {"Pointwise": {"kernel": {"Gemm": {"multiply": "F32", "accumulate": "F32", "mode": "Initialize"}}}},
        "inputs": [)" + operand + ", " + operand + R"(], "output": )" + operand +
                              R"(, "output_aliasing": "Fresh", "memory_relations": []}]})";
    // A failed check prints nothing to standard output; the report, with its fault at tile 0, goes
    // to standard error after "error: check:".
    const Outcome text = run({"check", "-"}, graph);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.standard_output, "");
    EXPECT_TRUE(text.standard_error.starts_with("error: check: CheckReport { outputs: [], divergence: None, fault: "
                                                "Some(SimFault { tile: 0, entry: [0], operation: Some(OperationId(0)), "
                                                "reason: \"the run reads element [2, 0] of input 1, which none of its "
                                                "views holds\" }), passed: false }"))
        << text.standard_error;
    // In JSON form the error still exits with status 1 but is written to standard output, as an
    // object whose text holds the same report.
    const Outcome json = run({"check", "-", "--format", "json"}, graph);
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(json.standard_output.starts_with(R"({"error": {"stage": "check", "text": "CheckReport {)"))
        << json.standard_output;
    // After the text, the report's own fields.
    const auto document = parse_source(json.standard_output);
    ASSERT_TRUE(document) << json.standard_output;
    const Json& error = *document->find("error");
    std::vector<std::string> keys;
    for (const Json::Member& member : error.object()) keys.push_back(member.key);
    // The keys are compared as an ordered vector, so stage and text must come first, followed by
    // the report's fields in their own order.
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "text", "outputs", "divergence", "fault", "passed"}));
    EXPECT_TRUE(error.find("outputs")->array().empty());
    EXPECT_EQ(error.find("fault")->find("reason")->string(),
              "the run reads element [2, 0] of input 1, which none of its views holds");
    EXPECT_FALSE(error.find("passed")->boolean());
}

TEST(CheckCommand, TheExtendedCatalogueIsChosenOnTheCommandLine) {
    // The builder adds an F16 [3, 4, 5] input to a replicated F16 parameter b, where b is either a
    // [5] vector or a scalar.
    const auto bias = [](const std::string& shape) {
        return R"({"tile_count": 4, "inputs": [
            {"name": "x", "kind": "Host", "shape": [3, 4, 5], "format": {"precision": "F16", "layout": "row_sharded"}},
            {"name": "b", "kind": "Parameter", "shape": )" +
               shape + R"(, "format": {"precision": "F16", "layout": "replicated"}}],
          "operations": [{"op": "add", "inputs": ["x", "b"], "result": "y"}], "outputs": ["y"]})";
    };
    // The default catalogue has no candidate for either add, and the note at the end of the error
    // points to --catalogue extended.
    for (const std::string shape : {"[5]", "[]"}) {
        const Outcome standard = run({"plan", "-"}, bias(shape));
        EXPECT_EQ(standard.status, 1) << shape;
        EXPECT_TRUE(standard.standard_error.starts_with("error: plan: NoCandidate(OperationId(0))\nnote: "))
            << standard.standard_error;
        EXPECT_TRUE(standard.standard_error.ends_with(": run with --catalogue extended\n")) << standard.standard_error;
        const Outcome extended = run({"plan", "-", "--catalogue", "extended"}, bias(shape));
        EXPECT_EQ(extended.status, 0) << shape << extended.standard_error;
        // check also accepts the option written with an equals sign, --catalogue=extended.
        EXPECT_EQ(run({"check", "-", "--catalogue=extended"}, bias(shape)).status, 0) << shape;
    }
    // Naming the default catalogue explicitly must plan exactly as leaving the option out does.
    EXPECT_EQ(run({"plan", "-", "--catalogue", "default"}, overview).standard_output,
              run({"plan", "-"}, overview).standard_output);
}

// Usage mistakes exit with status 2, and each message is matched as a substring of standard error.
TEST(CheckCommand, OptionsThatDoNotApplyAreUsageMistakes) {
    struct Case {
        std::vector<std::string_view> arguments;
        const char* message;
    };
    // The cases cover options given to the wrong command, malformed values, tolerances given
    // without expected outputs, and an option given twice.
    const Case cases[] = {
        {{"tiles", "-", "--seed", "1"}, "option --seed does not apply to command tiles"},
        {{"plan", "-", "--inputs", "t.json"}, "option --inputs does not apply to command plan"},
        {{"check", "-", "--seed", "-1"}, "invalid seed \"-1\": expected a whole number from 0 to 18446744073709551615"},
        {{"check", "-", "--inputs", "-"}, "option --inputs needs a file name (standard input holds the graph)"},
        {{"check", "-", "--catalogue", "big"}, "invalid catalogue \"big\": expected default or extended"},
        {{"emit", "-", "--catalogue", "extended"}, "option --catalogue does not apply to command emit"},
        {{"plan", "-", "--precision", "f32"}, "invalid precision \"f32\": expected model, any, f16 or f8"},
        {{"run", "-", "--precision", "any"}, "option --precision does not apply to command run"},
        {{"tiles", "-", "--atol", "1e-5"}, "option --atol does not apply to command tiles"},
        {{"check", "-", "--rtol", "1e-2"},
         "option --rtol holds expected outputs, which only a model file's ONNX test data set given with --inputs DIR has"},
        {{"check", "m.onnx", "--atol", "1e-5"}, "option --atol holds expected outputs"},
        {{"check", "m.onnx", "--inputs", "d", "--atol", "-1"}, "invalid tolerance \"-1\": expected a finite number of at least 0"},
        {{"check", "m.onnx", "--inputs", "d", "--rtol", "nan"}, "invalid tolerance \"nan\""},
        {{"check", "m.onnx", "--inputs", "d", "--atol", "1e-5", "--atol=1e-6"}, "option --atol is given twice"},
    };
    // Every case runs on the overview graph, although the cases that name m.onnx refuse their
    // options before the graph is used.
    for (const Case& c : cases) {
        const Outcome outcome = run(c.arguments, overview);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.standard_error.find(c.message), std::string::npos) << outcome.standard_error;
    }
#ifdef CODEGEN_IO_MODEL_FILES
    // A model checked on a tensor file has no expected outputs to hold to a tolerance.
    const TempFile tensors("vekc_check_mlp_inputs.json", R"({"x": {"shape": [1], "data": [0]}})");
    // This case runs only when model files are built in: a JSON tensor file given as --inputs is
    // not a directory, so --atol has no expected outputs to apply to.
    const Outcome model = run({"check", std::string(VEKC_EXAMPLES) + "/mlp.onnx", "--inputs", tensors.path, "--atol", "1e-5"},
                              "");
    EXPECT_EQ(model.status, 2);
    EXPECT_NE(model.standard_error.find("option --atol holds expected outputs, which only an ONNX test data set has: "
                                        "--inputs \"" + tensors.path + "\" is no directory"),
              std::string::npos)
        << model.standard_error;
#endif
}

}  // namespace
}  // namespace vekc
