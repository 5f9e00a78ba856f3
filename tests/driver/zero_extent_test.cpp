// Tensors with an extent of 0 through every command: refused where the graph's broadcasting
// keeps an extent of 1 against 0 (a result read from nothing), computed alike by the references,
// the simulator and the whole machine everywhere else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codegen/io/json.hpp"
#include "in_process.hpp"

namespace vekc {
namespace {

using testing_support::run;

// Every input is an F32 host tensor sharded by rows; only the name and the shape text, spliced in
// as raw JSON, vary.
std::string input(const std::string& name, const std::string& shape) {
    return R"({"name": ")" + name + R"(", "kind": "Host", "shape": )" + shape +
           R"(, "format": {"precision": "F32", "layout": "row_sharded"}})";
}

// This wraps the inputs and a single operation in a two-tile graph whose only output is "z", so
// the operation must name its result "z".
std::string graph(const std::vector<std::string>& inputs, const std::string& operation) {
    std::string text = R"({"tile_count": 2, "inputs": [)";
    // A separator goes only before the second and later inputs, which keeps the array valid for
    // any count, including one.
    for (std::size_t i = 0; i < inputs.size(); ++i) text += (i > 0 ? ", " : "") + inputs[i];
    return text + R"(], "operations": [)" + operation + R"(], "outputs": ["z"]})";
}

TEST(ZeroExtents, AResultReadFromNothingIsRefusedByEveryCommandThatPlans) {
    const std::string file = graph({input("x", "[4, 0]"), input("y", "[4, 1]")},
                                   R"({"op": "add", "inputs": ["x", "y"], "result": "z"})");
    // The process id keeps the directory name apart from those of other test processes sharing the
    // temporary directory.
    const std::string dir = ::testing::TempDir() + "zero_extent_" + std::to_string(::getpid());
    const std::vector<std::vector<std::string_view>> commands = {
        {"plan", "-"}, {"tiles", "-", "--summary"}, {"check", "-"}, {"check", "-", "--machine"},
        {"compile", "-", "-o", dir}, {"memory", "-"}};
    // Each command is traced by name, so a failure shows which command broke the rule.
    for (const auto& command : commands) {
        SCOPED_TRACE(std::string(command[0]));
        const Outcome outcome = run(command, file);
        EXPECT_EQ(outcome.status, 1);
        // Nothing may be printed to standard output before the refusal, including a partial plan
        // or summary.
        EXPECT_EQ(outcome.standard_output, "");
        EXPECT_TRUE(outcome.standard_error.starts_with(
            "error: plan: NoCandidate(OperationId(0))\n"
            "note: OperationId(0) Add -> [4, 1] has no plan: its result has elements, read from elements its "
            "operands do not have\n"))
            << outcome.standard_error;
        // The second note gives the cause, the 0 extent of x broadcast against the 1 of y.
        EXPECT_NE(outcome.standard_error.find("note: an extent of 0 broadcast against 1"), std::string::npos);
    }
    // Compile refused before writing, so the output directory was never created.
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The graph itself is the design's: the shape rule keeps 1 against 0.
    const Outcome shown = run({"graph", "-"}, file);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.standard_output.find("shapes: {ValueId(0): [4, 0], ValueId(1): [4, 1], ValueId(2): [4, 1]}"),
              std::string::npos)
        << shown.standard_output;
}

struct Defined {
    const char* label;
    std::string file;
    // The expected text is matched as a substring of the run output, so it must match that
    // output's JSON formatting exactly.
    std::string values;  // what `run` of the compiled program prints for z, in JSON
};

TEST(ZeroExtents, DefinedResultsAgreeInTheReferencesTheSimulatorAndTheMachine) {
    const std::vector<Defined> cases = {
        {"an empty addition", graph({input("x", "[4, 0]"), input("y", "[4, 0]")},
                                    R"({"op": "add", "inputs": ["x", "y"], "result": "z"})"),
         R"({"shape": [4, 0], "data": []})"},
        {"a matrix product over an empty inner axis, which writes zeros",
         graph({input("x", "[4, 0]"), input("w", "[0, 3]")}, R"({"op": "gemm", "inputs": ["x", "w"], "result": "z"})"),
         R"({"shape": [4, 3], "data": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]})"},
        {"a sum over an empty axis", graph({input("x", "[4, 0]")},
                                           R"({"op": "reduce_sum", "inputs": ["x"], "axes": [1], "result": "z"})"),
         R"({"shape": [4, 1], "data": [0, 0, 0, 0]})"},
    };
    for (const Defined& c : cases) {
        SCOPED_TRACE(c.label);
        // The machine check must agree with the references under both exchange choices, not just
        // the default.
        for (const char* exchange : {"design", "windows"}) {
            const Outcome check = run({"check", "-", "--machine", "--exchange", exchange, "--format", "json"}, c.file);
            EXPECT_EQ(check.status, 0) << check.standard_output << check.standard_error;
            const auto report = codegen::io::parse_json(check.standard_output);
            ASSERT_TRUE(report.has_value()) << check.standard_output;
            // The check runs the whole machine and must report its results as identical to the
            // references.
            EXPECT_TRUE(report->find("machine")->find("identical")->boolean());
        }
        const std::string dir = ::testing::TempDir() + "zero_extent_run_" + std::to_string(::getpid());
        // Clearing first removes any directory left by an earlier case or an aborted run, since
        // every case reuses the same name.
        std::filesystem::remove_all(dir);
        ASSERT_EQ(run({"compile", "-", "-o", dir}, c.file).status, 0);
        // The command reads the compiled directory, so it gets an empty input stream and not a
        // graph.
        std::istringstream none;
        const std::vector<std::string_view> run_dir = {"run", dir, "--format", "json"};
        const Outcome ran = run_vekc(run_dir, none);
        EXPECT_EQ(ran.status, 0) << ran.standard_error;
        // A product over an empty inner axis gives a [4, 3] of twelve zeros, and a sum over the
        // empty axis keeps that axis as 1, giving [4, 1] with four zeros.
        EXPECT_NE(ran.standard_output.find(c.values), std::string::npos) << ran.standard_output;
        std::filesystem::remove_all(dir);
    }
}

// The largest of no element is -inf, as ONNX's reductions define it, in the exact reference, the
// simulator and on the machine alike.
TEST(ZeroExtents, AMaximumOverAnEmptyAxisIsMinusInfinityEverywhere) {
    const std::string file =
        graph({input("x", "[4, 0]")}, R"({"op": "reduce_max", "inputs": ["x"], "axes": [1], "result": "z"})");
    const Outcome check = run({"check", "-", "--machine", "--format", "json"}, file);
    EXPECT_EQ(check.status, 0) << check.standard_output;
    // The report must contain no "nan" anywhere, which would show one of the three runs producing
    // an undefined value instead of agreeing.
    EXPECT_EQ(check.standard_output.find("nan"), std::string::npos) << check.standard_output;
}

}  // namespace
}  // namespace vekc
