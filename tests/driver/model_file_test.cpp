// Model files in vekc: the options for their inputs, their import as graph files, the failures
// of the import, and the example model.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/io/json.hpp"
#include "codegen/io/model_file.hpp"
#include "codegen/io/source.hpp"
#include "codegen/io/test_data.hpp"
#include "model_builder.hpp"
#include "vekc/commands.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

namespace mid = codegen::mid;
using codegen::onnx::tools::ModelBuilder;

// Reads in binary so that the generator's output and the example compare byte for byte.
std::string slurp(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// Writes `bytes` to a file of the test's own, named `name`, and returns its path.
std::string write_temp(const std::string& name, const std::string& bytes) {
    // The process id in the name keeps test processes running side by side from writing over each
    // other's files.
    const std::string path = testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The command gets an empty standard input, so no test can block waiting on one.
Outcome run(std::vector<std::string_view> arguments) {
    std::istringstream input;
    return run_vekc(arguments, input);
}

// y = x @ w (+ an unsupported operator when `unsupported`), x in F16.
ModelBuilder small_model(bool unsupported = false) {
    // 13 is the ai.onnx opset the model imports, as the import's error message below repeats.
    ModelBuilder model(13);
    // The weights are 128 ones (16 by 8), so each output element is the sum of a row of x; the
    // data-set test relies on this.
    model.input("x", {8, 16}, ::onnx::TensorProto::FLOAT16).initializer("w", {16, 8}, std::vector<float>(128, 1.0f));
    model.node("MatMul", {"x", "w"}, {"y"});
    // The node is named "norm" so that the import's refusal can name it.
    if (unsupported) model.node("LpNormalization", {"y"}, {"r"}, "norm");
    model.output(unsupported ? "r" : "y");
    return model;
}

// y = x @ w, then + b when `bias`, with every input a graph input of `element_type`.
ModelBuilder linear_model(std::int32_t element_type, bool bias) {
    ModelBuilder model(13);
    // Every operand is a graph input rather than an initializer, so the planned precision can only
    // come from the element type.
    model.input("x", {8, 16}, element_type).input("w", {16, 8}, element_type);
    model.node("MatMul", {"x", "w"}, {"xw"});
    if (bias) {
        // The bias is a vector [8] added to the [8, 8] product, the broadcast the default
        // catalogue cannot plan.
        model.input("b", {8}, element_type);
        model.node("Add", {"xw", "b"}, {"y"});
    }
    model.output(bias ? "y" : "xw");
    return model;
}

// The precision of every value of a plan vekc printed in JSON.
std::set<std::string> value_precisions(const std::string& json) {
    // On JSON that does not parse, the set stays empty and the comparison fails instead of
    // dereferencing nothing.
    const auto document = parse_source(json);
    std::set<std::string> precisions;
    if (!document) return precisions;
    // Each value is assumed to carry tensor_type.format.precision; a missing key would fault here
    // rather than fail the expectation.
    for (const Json& value : document->find("values")->array()) {
        precisions.insert(value.find("tensor_type")->find("format")->find("precision")->string());
    }
    return precisions;
}

TEST(ModelFile, ModelsPlanAtTheirElementTypesPrecisionUnlessToldOtherwise) {
    for (const auto& [element_type, precision] : {std::pair{::onnx::TensorProto::FLOAT16, "F16"},
                                                  std::pair{::onnx::TensorProto::FLOAT, "F32"}}) {
        SCOPED_TRACE(precision);
        // The file name carries the precision, so the two iterations write separate models.
        const std::string linear = write_temp(std::string(precision) + "_linear.onnx", linear_model(element_type, true).bytes());
        const Outcome planned = run({"plan", linear, "--tiles", "4", "--format", "json"});
        ASSERT_EQ(planned.status, 0) << planned.standard_error;
        // With no option, every value keeps the model's element type: one precision, the element
        // type's.
        EXPECT_EQ(value_precisions(planned.standard_output), std::set<std::string>{precision});
        // The bias add of a vector plans only with the extended catalogue, the model files' default;
        // the notes count only the extended plans the model's precision keeps.
        const bool f16 = std::string(precision) == "F16";
        // Naming the default catalogue refuses the bias add of operation 1. F16 has 2 extended
        // plans for it and F32 has 1, so the note's count depends on the precision.
        EXPECT_EQ(run({"plan", linear, "--tiles", "4", "--catalogue", "default"}).standard_error,
                  "error: plan: NoCandidate(OperationId(1))\n"
                  "note: OperationId(1) Add -> [8, 8] has no plan: no candidate of the default catalogue takes its operands\n"
                  "note: operand 0: [8, 8] " + std::string(precision) +
                      " Amp(Output) VekInterleaved; 4 tiles: FromEnd(2)/4, FromEnd(1)/1 by 64 Zero (the result of OperationId(0))\n"
                  "note: operand 1: [8] " + std::string(precision) + " RowMajor VekStandard; 4 tiles x4 (input \"b\")\n"
                  "note: the extended catalogue has " + std::string(f16 ? "2 plans" : "1 plan") +
                      " for it: run with --catalogue extended\n");

        // With any precision and the default catalogue, planning is the library's own on the
        // model's graph and arriving formats. Left to the cost model, the float32 product is
        // taken in F16; the float16 one is planned as the model's precision plans it.
        const std::string bytes = linear_model(element_type, false).bytes();
        // The product alone, without the bias, plans under any catalogue, so the command can be
        // compared with the library called directly.
        const std::string product = write_temp(std::string(precision) + "_product.onnx", bytes);
        auto model = codegen::onnx::import_model(bytes);
        ASSERT_TRUE(model);
        mid::LoweringConfig config(4);
        // Formats are taken as the model's inputs arrive at 4 tiles, which is what the command
        // does for a model file with no --input-format.
        config.inputs = codegen::onnx::arriving_formats(*model, 4);
        const auto design = mid::lower(model->graph, config, mid::ToyCostModel{});
        ASSERT_TRUE(design) << design.error();
        // Even for a float32 model, the cost model puts at least one value in F16.
        EXPECT_TRUE(std::ranges::any_of(design->values, [](const mid::MidValue& v) {
            return v.tensor_type.format.precision == mid::Precision(mid::Precision::F16{});
        }));
        const Outcome any = run({"plan", product, "--tiles", "4", "--precision", "any", "--catalogue", "default"});
        // With --precision any and the default catalogue, the command prints exactly the library's
        // design followed by a newline.
        EXPECT_EQ(any.standard_output, to_string(*design) + "\n");
        const Outcome kept = run({"plan", product, "--tiles", "4"});
        // The default run keeps the model's precision. It matches the unconstrained run only when
        // that precision is F16, the one the cost model picks.
        EXPECT_EQ(kept.standard_output == any.standard_output, precision == std::string("F16"));
    }
}

// Exporters' bias adds (a vector, a scalar) take only the extended catalogue's replicated-operand
// additions: ONNX's own test data passes with the model files' default, and the design's catalogue,
// asked for by name, refuses them at planning.
TEST(ModelFile, TestDataWithBiasAddsPassesWithTheModelFilesCatalogue) {
    // The parent of the node-test folder holds both the "node" and the "pytorch-converted" sets
    // named below.
    const std::filesystem::path data = std::filesystem::path(ONNX_NODE_TESTS).parent_path();
    struct Case {
        const char* model;
        const char* refused;  // the note on the operation the design's catalogue has no plan for
    };
    for (const auto& [model, refused] :
         {Case{"node/test_add_bcast", "note: OperationId(0) Add -> [3, 4, 5] has no plan"},
          Case{"node/test_gemm_default_scalar_bias", "note: OperationId(1) Add -> [2, 4] has no plan"},
          Case{"pytorch-converted/test_Linear", "note: OperationId(1) Add -> [4, 8] has no plan"}}) {
        SCOPED_TRACE(model);
        const std::string file = (data / model / "model.onnx").string();
        const std::string inputs = (data / model / "test_data_set_0").string();
        // A missing model skips the whole test, not just this case.
        if (!std::filesystem::exists(file)) GTEST_SKIP() << "no ONNX test data at " << data;
        for (const std::string_view tiles : {"1", "4"}) {
            const Outcome checked = run({"check", file, "--tiles", tiles, "--inputs", inputs});
            // With no --catalogue, each model checks at 1 and at 4 tiles.
            EXPECT_EQ(checked.status, 0) << tiles << " tiles: " << checked.standard_error;
            // Asking for the extended catalogue prints the same output, showing it is what model
            // files use by default.
            EXPECT_EQ(run({"check", file, "--tiles", tiles, "--inputs", inputs, "--catalogue", "extended"}).standard_output,
                      checked.standard_output);
        }
        // Only at 4 tiles is the design's catalogue asked for. It fails at planning with status 1,
        // and the note names the refused add.
        const Outcome design = run({"check", file, "--tiles", "4", "--inputs", inputs, "--catalogue", "default"});
        EXPECT_EQ(design.status, 1);
        EXPECT_TRUE(design.standard_error.starts_with("error: plan: NoCandidate(")) << design.standard_error;
        EXPECT_NE(design.standard_error.find(refused), std::string::npos) << design.standard_error;
    }
}

TEST(ModelOptions, ShapeAndFormatValuesParseOrSayWhatIsWrong) {
    ModelOptions options;
    // The name runs up to the last '=': "a=b=4" names "a=b" with shape [4], and "scalar=" gives a
    // shape of no dimensions.
    EXPECT_TRUE(add_shape_option(options, "x=1,128"));
    EXPECT_TRUE(add_shape_option(options, "a=b=4"));
    EXPECT_TRUE(add_shape_option(options, "scalar="));
    EXPECT_EQ(options.shapes, (std::map<std::string, std::vector<std::uint32_t>>{
                                  {"x", {1, 128}}, {"a=b", {4}}, {"scalar", {}}}));
    EXPECT_TRUE(add_format_option(options, "x=F16,row_sharded"));
    // F8F143 takes its exponent after a colon (here -3), and amp_left takes its inner extent after
    // one (here 64).
    EXPECT_TRUE(add_format_option(options, "w=F8F143:-3,amp_left:64"));
    EXPECT_EQ(options.formats.at("x"),
              (FormatEntry{mid::Precision::F16{}, LayoutShorthand{LayoutShorthand::Kind::RowSharded, 0}}));
    EXPECT_EQ(options.formats.at("w"),
              (FormatEntry{mid::Precision::F8F143{-3}, LayoutShorthand{LayoutShorthand::Kind::AmpLeft, 64}}));

    // The shared tail of every --input-format refusal, following the quoted value.
    const std::string format_help =
        "\": expected NAME=PRECISION,LAYOUT with PRECISION F32, F16 or F8F143:E and LAYOUT row_sharded, "
        "head_sharded, replicated, amp_output, amp_left:INNER or amp_right:INNER";
    // "x" is already in the options, so a second shape for it is refused by name. An empty
    // dimension and a trailing empty one get different messages.
    for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
             {"x=1,2", "--shape is given twice for \"x\""},
             {"=1", "invalid --shape \"=1\": expected NAME=D0,D1,..."},
             {"y", "invalid --shape \"y\": expected NAME=D0,D1,..."},
             {"y=1,,2", "invalid --shape \"y=1,,2\": dimensions are whole numbers from 0 to 4294967295"},
             {"y=1,", "invalid --shape \"y=1,\": a dimension is missing"},
             {"y=-1", "invalid --shape \"y=-1\": dimensions are whole numbers from 0 to 4294967295"}}) {
        auto added = add_shape_option(options, value);
        ASSERT_FALSE(added) << value;
        EXPECT_EQ(added.error(), message);
    }
    // A format needs both a precision and a layout, and amp_left needs its INNER extent; any other
    // precision, such as F64, is refused.
    for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
             {"x=F32,replicated", "--input-format is given twice for \"x\""},
             {"y=F64,replicated", "invalid --input-format \"y=F64,replicated" + format_help},
             {"y=F16", "invalid --input-format \"y=F16" + format_help},
             {"y=F16,amp_left", "invalid --input-format \"y=F16,amp_left" + format_help}}) {
        auto added = add_format_option(options, value);
        ASSERT_FALSE(added) << value;
        EXPECT_EQ(added.error(), message);
    }
}

TEST(ModelOptions, CommandLineTakesThemOncePerInputAndForModelFilesOnly) {
    // Both "--shape VALUE" and "--shape=VALUE" forms are taken, giving two shapes and one format.
    const std::vector<std::string_view> arguments = {"plan",           "m.onnx", "--shape", "x=2,3", "--shape=y=4",
                                                     "--input-format", "x=F16,replicated"};
    const CommandLine line = parse_command_line(arguments);
    ASSERT_TRUE(std::holds_alternative<Invocation>(line));
    const Invocation& invocation = std::get<Invocation>(line);
    EXPECT_EQ(invocation.model.shapes.size(), 2U);
    EXPECT_EQ(invocation.model.formats.size(), 1U);

    // The options are refused for a graph file and for "-". A bad or missing value is a usage
    // mistake found while the command line is parsed, before any file is read.
    for (const auto& [arguments_of_run, message] :
         std::vector<std::pair<std::vector<std::string_view>, std::string>>{
             {{"plan", "g.graph.json", "--shape", "x=2"}, "option --shape applies to model files (*.onnx) only"},
             {{"plan", "-", "--input-format", "x=F16,replicated"},
              "option --input-format applies to model files (*.onnx) only"},
             {{"plan", "m.onnx", "--shape", "x"}, "invalid --shape \"x\": expected NAME=D0,D1,..."},
             {{"plan", "m.onnx", "--shape"}, "option --shape needs a value"}}) {
        const CommandLine mistaken = parse_command_line(arguments_of_run);
        ASSERT_TRUE(std::holds_alternative<UsageMistake>(mistaken)) << message;
        EXPECT_EQ(std::get<UsageMistake>(mistaken).message, message);
    }
}

TEST(ModelFile, ImportedGraphIsWrittenAsAGraphFileThatBuildsTheSameGraph) {
    // A scan over stacked weights with an invariant from outside, so that the graph file holds a
    // sequence, a repeat with a body, and parameters made in and after it.
    ModelBuilder model(13);
    // The initializer stacks two 2 by 2 matrices: the identity and twice the identity.
    model.input("h0", {2, 2}).input("bias", {2, 2}).initializer("layers", {2, 2, 2}, {1, 0, 0, 1, 2, 0, 0, 2});
    ::onnx::GraphProto body;
    *body.add_input() = codegen::onnx::tools::value_info("h", {2, 2});
    *body.add_input() = codegen::onnx::tools::value_info("layer", {2, 2});
    // The body computes p = h @ layer and then next = p + bias; bias is not a body input but comes
    // from the outer graph.
    for (const auto& [op, a, b, out] : {std::tuple{"MatMul", "h", "layer", "p"}, std::tuple{"Add", "p", "bias", "next"}}) {
        auto& node = *body.add_node();
        node.set_op_type(op);
        node.add_input(a);
        node.add_input(b);
        node.add_output(out);
    }
    body.add_output()->set_name("next");
    // One scan input, so h0 is the carried state and layers is iterated along its first axis.
    auto& scan = model.node("Scan", {"h0", "layers"}, {"h"});
    codegen::onnx::tools::set_int(scan, "num_scan_inputs", 1);
    codegen::onnx::tools::set_graph(scan, "body", body);
    // Gelu in a custom domain; the opset import on the next line declares that domain.
    model.node("Gelu", {"h"}, {"y"}).set_domain("com.example.ops");
    model.opset("com.example.ops", 1).output("y");
    auto imported = codegen::onnx::import_model(model.bytes());
    ASSERT_TRUE(imported) << imported.error().message;

    const std::map<std::string, FormatEntry> formats = {
        {"bias", FormatEntry{mid::Precision::F16{}, LayoutShorthand{LayoutShorthand::Kind::RowSharded, 0}}}};
    // Only bias is given a format, so the other inputs show the defaults input_formats fills in.
    const GraphFile file = graph_file_of(*imported, formats);
    auto built = build_graph(file);
    ASSERT_TRUE(built);
    // Writing the imported graph as a graph file and building it again yields an equal graph.
    EXPECT_EQ(built->graph, imported->graph);

    const auto configured = input_formats(file, *built, 4);
    // At 4 tiles, bias's row_sharded shorthand becomes the row-sharded layout over 4 tiles in F16.
    EXPECT_EQ(configured.at(built->inputs[1]), (mid::TensorFormat{mid::Precision::F16{}, mid::Layout::row_sharded(4)}));
    // The third input, given no format, defaults to F32 row-major, replicated over the 4 tiles.
    EXPECT_EQ(configured.at(built->inputs[2]),
              (mid::TensorFormat{mid::Precision::F32{}, mid::Layout::row_major(mid::TensorTiling::replicated(4))}));
    // Every input of the built graph gets a format, not only the ones named.
    EXPECT_EQ(configured.size(), built->inputs.size());
}

TEST(ModelFile, EveryGraphCommandReadsModelFiles) {
    const std::string path = write_temp("small.onnx", small_model().bytes());
    // Each of the five graph commands reads the model at 2 tiles and prints something.
    for (const std::string_view command : {"graph", "plan", "explain", "dot", "tiles"}) {
        const Outcome outcome = run({command, path, "--tiles", "2"});
        EXPECT_EQ(outcome.status, 0) << command << ": " << outcome.standard_error;
        EXPECT_FALSE(outcome.standard_output.empty()) << command;
    }
    // The input arrives as its element type says, F16, unless the command line says otherwise.
    const Outcome planned = run({"plan", path, "--tiles", "2", "--format", "json"});
    EXPECT_NE(planned.standard_output.find("\"F16\""), std::string::npos);
    // Overriding x to F32 row-sharded gives a different plan than the default F16.
    const Outcome as_f32 = run({"plan", path, "--tiles", "2", "--format", "json", "--input-format", "x=F32,row_sharded"});
    EXPECT_EQ(as_f32.status, 0) << as_f32.standard_error;
    EXPECT_NE(as_f32.standard_output, planned.standard_output);
}

// ONNX broadcasts an extent of 1 against 0 to 0 (the graph's own rule keeps 1): the import
// expands the operand of extent 1 first, so the result is empty and every stage computes it.
TEST(ModelFile, AnExtentOfOneBroadcastAgainstZeroGivesAnEmptyResultAsInOnnx) {
    const std::int64_t none = 0;
    ModelBuilder model(13);
    // x [4, 0] is added to y [4, 1], and a [0, 2, 3] is multiplied by b [1, 3, 5].
    model.input("x", {4, none}).input("y", {4, 1}).input("a", {none, 2, 3}).input("b", {1, 3, 5});
    model.node("Add", {"x", "y"}, {"sum"});
    model.node("MatMul", {"a", "b"}, {"product"});
    model.output("sum").output("product");
    const std::string path = write_temp("zero_broadcast.onnx", model.bytes());
    const Outcome shown = run({"graph", path, "--format", "json"});
    ASSERT_EQ(shown.status, 0) << shown.standard_error;
    const auto document = parse_source(shown.standard_output);
    ASSERT_TRUE(document.has_value());
    std::vector<std::string> shapes;
    for (const Json& pair : document->find("shapes")->array()) {
        std::string text;
        // Each entry of "shapes" is a pair whose second element lists the extents; each extent's
        // literal is joined with a trailing space.
        for (const Json& extent : pair.array()[1].array()) text += extent.number_literal() + " ";
        shapes.push_back(text);
    }
    // x, y, a, b; y expanded to [4, 0] and the sum; b expanded to [0, 3, 5] and the product.
    EXPECT_EQ(shapes, (std::vector<std::string>{"4 0 ", "4 1 ", "0 2 3 ", "1 3 5 ", "4 0 ", "4 0 ", "0 3 5 ", "0 2 5 "}));
    for (const char* tiles : {"1", "4"}) {
        // The empty results must also check at 1 and 4 tiles when run on the machine.
        const Outcome check = run({"check", path, "--tiles", tiles, "--machine"});
        EXPECT_EQ(check.status, 0) << check.standard_error;
    }
}

TEST(ModelFile, FailuresOfTheImportHaveTheirOwnStage) {
    const std::string unsupported = write_temp("unsupported.onnx", small_model(true).bytes());
    // Bytes that do not parse as a model are an input failure, not an import failure.
    const std::string unreadable = write_temp("garbage.onnx", "\xff\xff not a model");
    const std::string good = write_temp("good.onnx", small_model().bytes());
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"tiles", unsupported, "--tiles", "4"},
         "error: import: unsupported operators: LpNormalization (1 node: \"norm\"); opset imports: ai.onnx 13\n"},
        {{"graph", unreadable}, "error: input: not a readable ONNX model\n"},
        {{"graph", good, "--input-format", "z=F16,replicated"},
         "error: import: a format is given for \"z\", which is not a model input\n"},
        {{"graph", good, "--shape", "z=1"}, "error: import: a shape is given for \"z\", which is not a model input\n"},
    };
    for (const Case& test : cases) {
        const Outcome outcome = run(test.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standard_error, test.error);
    }
    // The same refusal in JSON carries its stage and text as fields, with the inner quotes
    // escaped.
    std::vector<std::string_view> json = cases[0].arguments;
    json.insert(json.end(), {"--format", "json"});
    EXPECT_EQ(run(json).standard_output,
              "{\"error\": {\"stage\": \"import\", \"text\": \"unsupported operators: LpNormalization (1 node: \\\"norm\\\"); "
              "opset imports: ai.onnx 13\"}}\n");
    // Without a tile count, a model file is a usage mistake as a graph file is.
    EXPECT_EQ(run({"tiles", good}).status, 2);
}

TEST(TestData, DataSetsGiveEveryInputItsValueOrSayWhatDoesNotFit) {
    auto model = codegen::onnx::import_model(small_model().bytes());
    ASSERT_TRUE(model);
    const std::string directory = testing::TempDir() + std::to_string(::getpid()) + "_data_set";
    std::filesystem::create_directories(directory);
    // Every value is 0.5. The count is shape[0] times shape[1], so only two-dimensional shapes are
    // written this way.
    const auto write_tensor = [&](const std::string& name, std::vector<std::int64_t> shape) {
        const std::vector<float> values(static_cast<std::size_t>(shape[0] * shape[1]), 0.5f);
        std::ofstream(directory + "/" + name, std::ios::binary)
            << codegen::onnx::tools::float_tensor("", shape, values).SerializeAsString();
    };
    write_tensor("input_0.pb", {8, 16});
    write_tensor("output_0.pb", {8, 8});
    // Reading stops at the first missing index, so output_2.pb, after the missing output_1.pb, is
    // not read.
    write_tensor("output_2.pb", {1, 1});  // after a gap: not part of the set
    auto data = read_test_data(directory);
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_EQ(data->inputs.size(), 1U);
    EXPECT_EQ(data->outputs.size(), 1U);
    auto values = input_values(*model, *data);
    ASSERT_TRUE(values) << values.error().text;
    // x takes the file's 0.5s and w its initializer's ones, 128 of each; w needs no file.
    EXPECT_EQ(values->at(model->inputs[0].value).values, std::vector<double>(128, 0.5));
    EXPECT_EQ(values->at(model->inputs[1].value).values, std::vector<double>(128, 1.0));

    TestData wrong = *data;
    // Swapping the extents to [16, 8] is refused, naming the file and both shapes.
    wrong.inputs[0].shape = {16, 8};
    EXPECT_EQ(input_values(*model, wrong).error(),
              (Failure{Stage::input, "input_0.pb has shape [16, 8], the input \"x\" [8, 16]"}));
    // Two input files are refused against the one the model takes; the initializer w does not
    // count as a model input here.
    wrong.inputs.push_back(wrong.inputs[0]);
    wrong.inputs[0] = data->inputs[0];
    EXPECT_EQ(input_values(*model, wrong).error(), (Failure{Stage::input, "the test data has 2 inputs; the model has 1"}));
    wrong.inputs.clear();
    // With no inputs, the message says only that the model has more.
    EXPECT_EQ(input_values(*model, wrong).error(),
              (Failure{Stage::input, "the test data has 0 inputs; the model has more"}));

    // The model's weights are all 1, so every output element is 16 times 0.5: the check uses the
    // model's parameter values and holds the simulated outputs to the expected ones.
    const std::string model_path = write_temp("ones.onnx", small_model().bytes());
    const auto check = [&] {
        return run({"check", model_path, "--tiles", "2", "--inputs", directory, "--input-format", "x=F32,replicated"});
    };
    const auto expect_output = [&](float value) {
        std::ofstream(directory + "/output_0.pb", std::ios::binary)
            << codegen::onnx::tools::float_tensor("", {8, 8}, std::vector<float>(64, value)).SerializeAsString();
    };
    // 16 ones times 0.5 gives 8 in each of the 64 output elements, so this output passes.
    expect_output(8.0f);
    const Outcome passed = check();
    EXPECT_EQ(passed.status, 0) << passed.standard_error;
    // An expected 8.5 fails with status 1, though the plan computes exactly 8.
    expect_output(8.5f);
    const Outcome failed = check();
    EXPECT_EQ(failed.status, 1);
    // Exactly what the plan computes, but 0.5 from what the test data expects: outside ONNX's rule
    // at the first element by 0.5 / (1e-7 + 1e-3 * 8.5).
    EXPECT_TRUE(failed.standard_error.starts_with("error: check: CheckReport { outputs: [OutputCheck { value: "))
        << failed.standard_error;
    EXPECT_NE(failed.standard_error.find("max_abs_error: 0, "), std::string::npos) << failed.standard_error;
    // The ratio traces the tolerance at element [0, 0]: 0.5 / (1e-7 + 1e-3 * 8.5) = 0.5 /
    // 0.0085001 ≈ 58.82, above the passing limit.
    EXPECT_NE(failed.standard_error.find("expected: Some(ExpectedCheck { element: [0, 0], simulated: 8, expected: 8.5, "
                                         "ratio: 58.82283737838378, passed: false, max_abs_error: 0.5 }), passed: false }"),
              std::string::npos)
        << failed.standard_error;
    // With output_1.pb written, the indices run 0, 1, 2 without a gap, so three outputs are read
    // and the count no longer matches.
    write_tensor("output_1.pb", {1, 1});  // closes the gap before output_2.pb
    EXPECT_EQ(check().standard_error, "error: check: the test data has 3 outputs; the model has 1\n");

    // A file that does not parse as a tensor fails the whole read, naming its path in quotes.
    std::ofstream(directory + "/input_1.pb", std::ios::binary) << "\xff\xff";
    EXPECT_EQ(read_test_data(directory).error(),
              (Failure{Stage::input, "\"" + directory + "/input_1.pb\": not a readable ONNX tensor"}));
    std::filesystem::remove_all(directory);
}

TEST(TestData, InputsThatOperatorsNeedAsConstantsFoldFromTheDataSet) {
    // Clip's bounds and ReduceSum's axes are graph inputs, as in ONNX's own test data: the data
    // set's values fold into the operations, and the other inputs still pair with their files.
    codegen::onnx::tools::ModelBuilder builder(13);
    // low and high are scalars and axes is a one-element INT64 vector, all graph inputs rather
    // than initializers.
    builder.input("x", {2, 3}).input("low", {}).input("axes", {1}, ::onnx::TensorProto::INT64).input("high", {});
    builder.node("Clip", {"x", "low", "high"}, {"clipped"}, "clip");
    // keepdims 0 drops the reduced axis, so y has shape [2].
    codegen::onnx::tools::set_int(builder.node("ReduceSum", {"clipped", "axes"}, {"y"}, "sum"), "keepdims", 0);
    builder.output("y");
    const std::string model_path = write_temp("folded.onnx", builder.bytes());
    const std::string directory = testing::TempDir() + std::to_string(::getpid()) + "_folded_set";
    std::filesystem::create_directories(directory);
    const auto write = [&](const std::string& name, const ::onnx::TensorProto& tensor) {
        std::ofstream(directory + "/" + name, std::ios::binary) << tensor.SerializeAsString();
    };
    const std::vector<float> x = {-2.0f, -0.25f, 0.5f, 1.5f, 0.125f, -1.0f};
    write("input_0.pb", codegen::onnx::tools::float_tensor("x", {2, 3}, x));
    write("input_1.pb", codegen::onnx::tools::float_tensor("low", {}, {-0.5f}));
    ::onnx::TensorProto axes;
    axes.set_data_type(::onnx::TensorProto::INT64);
    axes.add_dims(1);
    axes.add_int64_data(1);
    write("input_2.pb", axes);
    // The input files follow the graph's input order (x, low, axes, high), not the order Clip
    // takes its operands.
    write("input_3.pb", codegen::onnx::tools::float_tensor("high", {}, {0.75f}));
    // The sums of each row of x clipped to [-0.5, 0.75], in double precision.
    std::vector<float> sums;
    // Row 0 clips to -0.5, -0.25 and 0.5, summing to -0.25; row 1 clips to 0.75, 0.125 and -0.5,
    // summing to 0.375.
    for (std::size_t row = 0; row < 2; ++row) {
        double sum = 0;
        for (std::size_t column = 0; column < 3; ++column) sum += std::clamp(double{x[row * 3 + column]}, -0.5, 0.75);
        sums.push_back(static_cast<float>(sum));
    }
    write("output_0.pb", codegen::onnx::tools::float_tensor("y", {2}, sums));
    for (const char* tiles : {"1", "4"}) {
        const Outcome outcome = run({"check", model_path, "--tiles", tiles, "--inputs", directory});
        EXPECT_EQ(outcome.status, 0) << tiles << " tiles: " << outcome.standard_error;
    }
    // Without the data set the bounds are not known, and the import says so.
    EXPECT_EQ(run({"check", model_path, "--tiles", "1"}).standard_error,
              "error: import: node \"clip\" (Clip): its bound \"min\" is given at run time; only constant bounds "
              "are supported\n");
    // Without high's file, min still folds from the data set, so the error moves on to max.
    std::filesystem::remove(directory + "/input_3.pb");
    EXPECT_EQ(run({"check", model_path, "--tiles", "1", "--inputs", directory}).standard_error,
              "error: import: node \"clip\" (Clip): its bound \"max\" is given at run time; only constant bounds "
              "are supported\n");
    std::filesystem::remove_all(directory);
}

// A selection by a constant mask and a concatenation with a constant, checked at 1 and 4 tiles
// against outputs computed here; the same check with one expected value changed fails.
TEST(TestData, JoiningsPassTheirCheckAgainstOutputsComputedHere) {
    namespace tools = codegen::onnx::tools;
    std::vector<float> x(48);
    std::vector<float> z(48);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // x rises from -3 by 0.25, and z repeats a 7-step pattern, so the two differ at every
        // position the tests read.
        x[i] = 0.25f * static_cast<float>(i) - 3.0f;
        z[i] = -0.5f * static_cast<float>(i % 7) + 1.0f;
    }
    // The mask is [8, 1] and broadcasts across the 6 columns, so each row comes whole from x or
    // from z.
    const std::vector<int> keep = {1, 0, 0, 1, 1, 0, 1, 0};  // one per row of [8, 6]
    std::vector<float> k(16);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = 100.0f + static_cast<float>(i);

    struct Case {
        const char* name;
        std::function<void(ModelBuilder&)> build;
        std::vector<std::int64_t> shape;
        std::vector<float> expected;
    };
    std::vector<float> selected;
    // Element i is in row i / 6; its row's mask bit picks x or z.
    for (std::size_t i = 0; i < 48; ++i) selected.push_back(keep[i / 6] != 0 ? x[i] : z[i]);
    std::vector<float> concatenated;
    // Each output row is x's 6 elements followed by k's 2, giving 8 columns.
    for (std::size_t row = 0; row < 8; ++row) {
        concatenated.insert(concatenated.end(), x.begin() + row * 6, x.begin() + row * 6 + 6);
        concatenated.insert(concatenated.end(), k.begin() + row * 2, k.begin() + row * 2 + 2);
    }
    const std::vector<Case> cases = {
        {"where", [&](ModelBuilder& model) {
             ::onnx::TensorProto& mask = *model.graph().add_initializer();
             mask.set_name("keep");
             // The mask is a BOOL tensor whose bits are stored in int32_data.
             mask.set_data_type(::onnx::TensorProto::BOOL);
             mask.add_dims(8);
             mask.add_dims(1);
             for (const int bit : keep) mask.add_int32_data(bit);
             model.node("Where", {"keep", "x", "z"}, {"y"});
         }, {8, 6}, selected},
        {"concat", [&](ModelBuilder& model) {
             model.initializer("k", {8, 2}, k);
             // Axis -1 is the last axis, the columns.
             tools::set_int(model.node("Concat", {"x", "k"}, {"y"}), "axis", -1);
         }, {8, 8}, concatenated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelBuilder builder(13);
        builder.input("x", {8, 6}).input("z", {8, 6});
        c.build(builder);
        builder.output("y");
        const std::string model_path = write_temp(std::string(c.name) + "_join.onnx", builder.bytes());
        const std::string directory = testing::TempDir() + std::to_string(::getpid()) + "_" + c.name + "_join_set";
        std::filesystem::create_directories(directory);
        const auto write = [&](const std::string& name, const ::onnx::TensorProto& tensor) {
            std::ofstream(directory + "/" + name, std::ios::binary) << tensor.SerializeAsString();
        };
        write("input_0.pb", tools::float_tensor("x", {8, 6}, x));
        write("input_1.pb", tools::float_tensor("z", {8, 6}, z));
        write("output_0.pb", tools::float_tensor("y", c.shape, c.expected));
        for (const char* tiles : {"1", "4"}) {
            const Outcome outcome = run({"check", model_path, "--tiles", tiles, "--inputs", directory});
            EXPECT_EQ(outcome.status, 0) << tiles << " tiles: " << outcome.standard_error << outcome.standard_output;
        }
        std::vector<float> wrong = c.expected;
        // Raising one expected element by 1 must make the check fail at 4 tiles, so a passing
        // check cannot be vacuous.
        wrong[13] += 1.0f;
        write("output_0.pb", tools::float_tensor("y", c.shape, wrong));
        EXPECT_NE(run({"check", model_path, "--tiles", "4", "--inputs", directory}).status, 0);
        std::filesystem::remove_all(directory);
    }
}

TEST(ModelFile, ExampleModelIsTheGeneratorsOutputAndLowers) {
    const std::string example = std::string(VEKC_EXAMPLES) + "/mlp.onnx";
    const std::string written = testing::TempDir() + std::to_string(::getpid()) + "_mlp.onnx";
    // The generator's output must match the example byte for byte.
    ASSERT_EQ(std::system((std::string(WRITE_MLP_MODEL) + " " + written).c_str()), 0);
    EXPECT_EQ(slurp(written), slurp(example)) << "examples/mlp.onnx is not what write_mlp_model writes";
    // Asked for help, or given an option, the generator writes no file of that name.
    const std::filesystem::path folder = testing::TempDir() + std::to_string(::getpid()) + "_generator";
    std::filesystem::create_directories(folder);
    // Help flags exit with 0, and "--output", an option the generator does not know, exits with 2;
    // neither must be taken as the file to write.
    for (const auto& [argument, status] : {std::pair{"--help", 0}, std::pair{"-h", 0}, std::pair{"--output", 2}}) {
        const std::string command =
            "cd " + folder.string() + " && " + WRITE_MLP_MODEL + " " + argument + " > usage.txt 2>&1";
        const int result = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == status) << argument;
        // No file named after the argument appears in the working folder, and the usage text is
        // printed in each case.
        EXPECT_FALSE(std::filesystem::exists(folder / argument)) << argument;
        EXPECT_TRUE(slurp((folder / "usage.txt").string()).starts_with("usage: write_mlp_model FILE\n")) << argument;
    }
    std::filesystem::remove_all(folder);

    const Outcome graph = run({"graph", example});
    ASSERT_EQ(graph.status, 0) << graph.standard_error;
    // The example holds a Gelu operation.
    EXPECT_NE(graph.standard_output.find("kind: Gelu"), std::string::npos);
    const Outcome summary = run({"tiles", example, "--tiles", "4", "--summary"});
    EXPECT_EQ(summary.status, 0) << summary.standard_error;
    // The model's own weights, random host inputs.
    const Outcome checked = run({"check", example, "--tiles", "4"});
    EXPECT_EQ(checked.status, 0) << checked.standard_error;
}

TEST(ModelFile, ExampleModelRunsOnTheWholeMachineAsTheSimulatorComputes) {
    const std::string example = std::string(VEKC_EXAMPLES) + "/mlp.onnx";
    // At 16 tiles the model's replicated weights need a tile of 4 MiB.
    for (const std::vector<std::string_view>& options :
         {std::vector<std::string_view>{"--tiles", "1"}, {"--tiles", "4"}, {"--tiles", "16", "--tile-memory", "4194304"}}) {
        std::vector<std::string_view> arguments = {"check", example, "--machine"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const Outcome checked = run(arguments);
        EXPECT_EQ(checked.status, 0) << options[1] << " tiles: " << checked.standard_error;
        // The machine's results must be identical to the simulator's, not just within tolerance.
        EXPECT_TRUE(checked.standard_output.ends_with(", identical: true } }\n")) << checked.standard_output;
    }
}

// An ONNX test data set runs on the compiled machine as it does in check: input_N.pb is input N,
// and the outputs are output_N.pb's within ONNX's tolerance.
TEST(ModelFile, CompiledModelRunsOnOnnxTestData) {
    const std::filesystem::path test = std::filesystem::path(ONNX_NODE_TESTS) / "test_add_bcast";
    if (!std::filesystem::exists(test / "model.onnx")) GTEST_SKIP() << "no ONNX test data at " << test;
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "vekc-run-onnx-data";
    // A directory left over from an earlier run is removed before compiling into it.
    std::filesystem::remove_all(directory);
    const Outcome compiled = run({"compile", (test / "model.onnx").string(), "--tiles", "4", "-o", directory.string()});
    ASSERT_EQ(compiled.status, 0) << compiled.standard_error;
    const std::string data = (test / "test_data_set_0").string();
    const Outcome ran = run({"run", directory.string(), "--inputs", data});
    ASSERT_EQ(ran.status, 0) << ran.standard_error;
    auto expected = io::read_test_data(data);
    ASSERT_TRUE(expected.has_value());
    auto printed = io::parse_source(ran.standard_output);
    ASSERT_TRUE(printed.has_value()) << ran.standard_output;
    // The data of the first printed output is compared with the first expected output.
    const auto& values = printed->object().front().value.find("data")->array();
    const std::vector<double>& wanted = expected->outputs.front().values;
    ASSERT_EQ(values.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const double got = std::stod(values[i].number_literal());
        // The same tolerance as the check uses: 1e-7 plus 1e-3 times the expected magnitude.
        EXPECT_LE(std::abs(got - wanted[i]), 1e-7 + 1e-3 * std::abs(wanted[i])) << "element " << i;
    }

    // A set with another number of inputs than the program is refused, naming both counts.
    const Outcome wrong = run({"run", directory.string(), "--inputs",
                               (std::filesystem::path(ONNX_NODE_TESTS) / "test_relu" / "test_data_set_0").string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.standard_error.find("the test data has 1 inputs; the compiled program has 2"), std::string::npos)
        << wrong.standard_error;
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace vekc
