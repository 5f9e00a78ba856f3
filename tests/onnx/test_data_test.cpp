// ONNX's own node tests: every one whose operators are supported imports with the shapes of its
// data sets and passes vekc check against its expected outputs at 1 and 4 tiles; one of
// unsupported operators fails with one error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/io/test_data.hpp"
#include "codegen/onnx/import.hpp"
#include "vekc/commands.hpp"

namespace codegen::onnx {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; binary mode keeps the protobuf content free of newline
// translation.
std::string slurp(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// The node tests of the installed test data, in name order; empty when it is not installed.
std::vector<fs::path> node_tests() {
    std::vector<fs::path> tests;
    std::error_code error;
    // The error_code overload yields no entries when the directory is missing rather than
    // throwing, which leads to the empty result and the skip.
    for (const auto& entry : fs::directory_iterator(ONNX_NODE_TESTS, error)) {
        // Only directories that hold a model count as node tests.
        if (fs::exists(entry.path() / "model.onnx")) tests.push_back(entry.path());
    }
    // directory_iterator has no defined order, so sorting makes failures appear in the same order
    // on every run.
    std::ranges::sort(tests);
    return tests;
}

TEST(OnnxTestData, SupportedNodeTestsPassCheckAgainstTheirExpectedOutputs) {
    const std::vector<fs::path> tests = node_tests();
    if (tests.empty()) GTEST_SKIP() << "no ONNX node tests in " << ONNX_NODE_TESTS;
    // Names of the tests that imported, checked against the required list at the end.
    std::set<std::string> imported;
    for (const fs::path& test : tests) {
        const std::string name = test.filename().string();
        const std::string model_path = (test / "model.onnx").string();
        // The inputs an operator needs as constants (Clip's bounds, ReduceSum's axes) take their
        // values from the first data set, as vekc check takes them from the set it checks.
        const std::string bytes = slurp(model_path);
        ImportOptions options;
        // When the first data set can be read, its tensors become constant values keyed by input
        // name. Otherwise the model imports with no given values.
        if (auto first = codegen::io::read_test_data((test / "test_data_set_0").string())) {
            auto given = codegen::io::given_values(bytes, *first);
            ASSERT_TRUE(given) << given.error().text;
            for (const auto& [input, tensor] : *given) {
                // The shape's dimensions are copied into the options' own vector form alongside
                // the tensor's data.
                options.values[input] = {{tensor.shape.dimensions.begin(), tensor.shape.dimensions.end()}, tensor.data};
            }
        }
        auto model = import_model(bytes, options);
        // An import may fail only as Unsupported. Any other error kind fails the test, and either
        // way the loop moves on to the next model.
        if (!model) {
            EXPECT_EQ(model.error().kind, ImportError::Kind::Unsupported) << name << ": " << model.error().message;
            continue;
        }
        imported.insert(name);
        SCOPED_TRACE(name);
        // The shapes import inferred for the graph's outputs, in output order, to compare with
        // each data set's expected outputs.
        std::vector<std::vector<std::uint32_t>> outputs;
        for (const graph::ValueId output : model->graph.outputs()) {
            const auto shape = *model->graph.value_shape(output);
            outputs.emplace_back(shape.dimensions.begin(), shape.dimensions.end());
        }
        // Each subdirectory is a data set; plain files such as model.onnx are skipped.
        for (const auto& entry : fs::directory_iterator(test)) {
            if (!entry.is_directory()) continue;
            // Every data set gives a value of the right shape to each input, and expects outputs of
            // the shapes the graph infers.
            auto data = codegen::io::read_test_data(entry.path().string());
            ASSERT_TRUE(data) << data.error().text;
            auto values = codegen::io::input_values(*model, *data);
            // A failure here is reported, but the shape comparison and the checks still run for
            // this data set.
            EXPECT_TRUE(values) << values.error().text;
            std::vector<std::vector<std::uint32_t>> expected;
            for (const auto& output : data->outputs) expected.push_back(output.shape);
            EXPECT_EQ(expected, outputs) << entry.path();
            // Bias additions of vectors and scalars need the extended catalogue.
            const std::string data_set = entry.path().string();
            // Every data set, not only the first, is checked at 1 and 4 tiles.
            for (const std::string_view tiles : {"1", "4"}) {
                std::istringstream no_input;
                const std::vector<std::string_view> arguments = {"check",  model_path, "--tiles",    tiles,
                                                                 "--inputs", data_set, "--catalogue", "extended"};
                const vekc::Outcome outcome = vekc::run_vekc(arguments, no_input);
                EXPECT_EQ(outcome.status, 0) << data_set << " at " << tiles << " tiles: " << outcome.standard_error;
            }
        }
    }
    // The loop above would pass if every model were refused as unsupported. This list requires
    // these tests to have imported, so losing support for any of their operators fails here.
    for (const std::string expected : {"test_matmul_2d", "test_matmul_3d", "test_matmul_4d", "test_add", "test_add_bcast",
                                       "test_gemm_default_vector_bias", "test_gemm_default_matrix_bias",
                                       "test_gemm_default_no_bias", "test_gemm_default_zero_bias", "test_identity",
                                       "test_constant", "test_relu", "test_softmax_axis_0",
                                       "test_layer_normalization_4d_axis_negative_2",
                                       "test_reduce_mean_do_not_keepdims_example", "test_pow_bcast_array",
                                       "test_clip_default_inbounds", "test_logsoftmax_axis_0",
                                       "test_reduce_l2_keep_dims_example", "test_mean_one_input",
                                       "test_dropout_default", "test_clip", "test_clip_default_max",
                                       "test_reduce_sum_do_not_keepdims_example",
                                       "test_reduce_sum_empty_axes_input_noop_example", "test_sum_two_inputs",
                                       "test_mean_example"}) {
        EXPECT_TRUE(imported.contains(expected)) << expected << " does not import";
    }
}

// Float32 models keep float32 by default and meet ONNX's own tolerance; allowed down to F16, those
// whose planning then prefers F16 fall outside it, and the report shows where.
TEST(OnnxTestData, Float32ModelsMeetOnnxsToleranceUnlessAllowedDownToF16) {
    // The node tests' parent directory also holds the other suites named below, such as
    // pytorch-converted.
    const fs::path data = fs::path(ONNX_NODE_TESTS).parent_path();
    if (!fs::exists(data / "node" / "test_add")) GTEST_SKIP() << "no ONNX test data in " << data;
    struct Case {
        const char* model;
        // Whether the check at --precision f16 is expected to fall outside ONNX's tolerance and
        // exit with status 1.
        bool outside_in_f16;
    };
    const Case cases[] = {
        {"node/test_add", false},
        {"node/test_add_bcast", true},
        {"node/test_matmul_2d", false},
        {"node/test_matmul_3d", true},
        {"node/test_matmul_4d", true},
        {"node/test_gemm_default_matrix_bias", false},
        {"node/test_gemm_default_no_bias", false},
        {"node/test_gemm_default_scalar_bias", false},
        {"node/test_gemm_default_single_elem_vector_bias", false},
        {"node/test_gemm_default_vector_bias", false},
        {"node/test_gemm_default_zero_bias", false},
        {"pytorch-converted/test_Linear", true},
        {"pytorch-converted/test_Linear_no_bias", true},
        {"pytorch-operator/test_operator_mm", true},
        {"pytorch-operator/test_operator_addmm", true},
    };
    for (const Case& c : cases) {
        const std::string model = (data / c.model / "model.onnx").string();
        const std::string data_set = (data / c.model / "test_data_set_0").string();
        for (const std::string_view tiles : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.model) + " at " + std::string(tiles) + " tiles");
            std::istringstream no_input;
            // Without --precision, the model keeps its float32 precision.
            const std::vector<std::string_view> model_precision = {"check", model, "--tiles", tiles, "--inputs", data_set};
            const vekc::Outcome kept = vekc::run_vekc(model_precision, no_input);
            EXPECT_EQ(kept.status, 0) << kept.standard_error;
            // The report must show that outputs were compared against expected values, not only
            // that the command succeeded.
            EXPECT_NE(kept.standard_output.find("expected: Some(ExpectedCheck {"), std::string::npos);
            const std::vector<std::string_view> plan = {"plan", model, "--tiles", tiles};
            const vekc::Outcome planned = vekc::run_vekc(plan, no_input);
            EXPECT_EQ(planned.status, 0) << planned.standard_error;
            // No F16 may appear anywhere in the plan output, so default planning keeps float32.
            EXPECT_EQ(planned.standard_output.find("F16"), std::string::npos) << "a float32 model planned in F16";

            std::vector<std::string_view> f16 = model_precision;
            // The same check with F16 allowed.
            f16.insert(f16.end(), {"--precision", "f16"});
            const vekc::Outcome lowered = vekc::run_vekc(f16, no_input);
            // Status 1 exactly for the cases marked outside in F16, and 0 for the rest.
            EXPECT_EQ(lowered.status, c.outside_in_f16 ? 1 : 0) << lowered.standard_error;
            if (c.outside_in_f16) {
                // Within the plan's own bound, outside ONNX's tolerance: the report says both.
                EXPECT_TRUE(lowered.standard_error.starts_with("error: check: CheckReport { outputs: [OutputCheck {"))
                    << lowered.standard_error;
                EXPECT_NE(lowered.standard_error.find(", passed: false, max_abs_error: "), std::string::npos)
                    << lowered.standard_error;
                EXPECT_NE(lowered.standard_error.find(" }), passed: false }"), std::string::npos) << lowered.standard_error;
            }
        }
    }
}

TEST(OnnxTestData, ConvolutionModelFailsWithOneErrorNamingItsOperators) {
    const std::string model = (fs::path(ONNX_NODE_TESTS) / "test_conv_with_strides_padding" / "model.onnx").string();
    if (!fs::exists(model)) GTEST_SKIP() << "no ONNX node tests in " << ONNX_NODE_TESTS;
    std::istringstream no_input;
    // The graph command reaches import. Its whole standard error must be this single line naming
    // Conv, its one node and the opset imports, with no further errors.
    const std::vector<std::string_view> arguments = {"graph", model};
    const vekc::Outcome outcome = vekc::run_vekc(arguments, no_input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error,
              "error: import: unsupported operators: Conv (1 node: \"#0\"); opset imports: ai.onnx 11\n");
}

}  // namespace
}  // namespace codegen::onnx
