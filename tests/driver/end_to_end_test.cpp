// The built vekc program run on files: exit statuses, the streams it writes, and repeatable output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/io/json.hpp"
#include "in_process.hpp"

// The process environment, passed unchanged to the spawned program.
extern char** environ;

namespace vekc {
namespace {

using namespace codegen::io;

struct ProgramRun {
    // Stays -1 when the spawn fails or the program does not exit normally, for example when killed
    // by a signal.
    int status = -1;
    std::string out;
    std::string err;
};

// Returns the file's bytes, or an empty string when it cannot be opened.
std::string slurp(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::string test_file(const std::string& name) { return std::string(VEKC_TEST_FILES) + "/" + name; }

// Runs the vekc program with `arguments`, standard input read from `input_path`; with `limit`, a
// shell's `ulimit` options, under that limit.
ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& input_path = "/dev/null",
                       const std::string& limit = "") {
    // Output file names include the process id so test processes running in parallel do not clash.
    // Within one process each call reuses the names and removes the files before returning.
    const std::string base = testing::TempDir() + "vekc_run_" + std::to_string(::getpid());
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from input_path; standard output and standard error go to fresh
    // truncated files.
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_strings = {VEKC_PROGRAM};
    // With a limit, /bin/sh receives vekc as $0 and the arguments as $@. The shell applies ulimit,
    // then exec replaces it with vekc, so the limit and the exit status are vekc's own. Quoting
    // keeps each argument whole.
    if (!limit.empty()) argv_strings = {"/bin/sh", "-c", "ulimit " + limit + " && exec \"$0\" \"$@\"", VEKC_PROGRAM};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into argv_strings, which must stay alive until posix_spawn returns.
    for (std::string& argument : argv_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ProgramRun run;
    if (posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ) == 0) {
        int wait_status = 0;
        // Only a normal exit sets the status, so a run ended by a signal reads as -1.
        if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

// Each run must parse as a JSON object, match a second run byte for byte, and match the same run
// fed the file through standard input with the format given before the command.
TEST(EndToEnd, JsonOutputParsesAndIsTheSameEveryRun) {
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"graph", "overview.graph.json"}, {"graph", "repeat.graph.json"}, {"plan", "overview.graph.json"},
        {"plan", "repeat.graph.json"},    {"tiles", "overview.graph.json"}, {"tiles", "repeat.graph.json"},
        {"emit", "gelu.tile.json"},
    };
    for (const auto& [command, file] : runs) {
        const ProgramRun first = run_program({command, test_file(file), "--format", "json"});
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.err, "");
        ASSERT_TRUE(first.out.ends_with("\n"));
        const auto document = parse_json(first.out);
        ASSERT_TRUE(document.has_value()) << to_string(document.error());
        EXPECT_TRUE(document->is(Json::Kind::Object));
        const ProgramRun second = run_program({command, test_file(file), "--format", "json"});
        EXPECT_EQ(second.out, first.out);
        // Standard input gives the same result as the file.
        EXPECT_EQ(run_program({"--format=json", command, "-"}, test_file(file)).out, first.out);
    }
}

TEST(EndToEnd, EveryExampleGoesThroughEveryCommandItFits) {
    const std::string examples = VEKC_EXAMPLES;
    std::vector<std::vector<std::string>> runs;
    // Every graph example goes through each graph command, plus the summary and JSON forms. The
    // tile example goes through emit and run.
    for (const char* graph : {"road.graph.json", "transformer_block.graph.json", "layer_stack.graph.json"}) {
        const std::string path = examples + "/" + graph;
        for (const char* command : {"graph", "plan", "explain", "dot", "tiles"}) runs.push_back({command, path});
        runs.push_back({"tiles", path, "--summary"});
        runs.push_back({"tiles", path, "--summary", "--format", "json"});
        runs.push_back({"explain", path, "--format", "json"});
    }
    for (const char* command : {"emit", "run"}) {
        runs.push_back({command, examples + "/tile7.tile.json"});
        runs.push_back({command, examples + "/tile7.tile.json", "--format", "json"});
    }
    for (const std::vector<std::string>& arguments : runs) {
        // Shows at most the first three arguments in failure messages.
        const std::string shown = arguments[0] + " " + arguments[1] + (arguments.size() > 2 ? " " + arguments[2] : "");
        const ProgramRun first = run_program(arguments);
        EXPECT_EQ(first.status, 0) << shown << "\n" << first.err;
        EXPECT_EQ(first.err, "") << shown;
        EXPECT_TRUE(first.out.ends_with("\n")) << shown;
        // Output is parsed as JSON only when the last argument is "json", the value of --format.
        if (arguments.back() == "json") {
            EXPECT_TRUE(parse_json(first.out).has_value()) << shown;
        }
        // A second run must print the same bytes, so the output is repeatable.
        EXPECT_EQ(run_program(arguments).out, first.out) << shown;
    }
}

// A host phase may leave out its run table in every reader of a tile file, the program's own
// included: the defaults of a record are part of its description, not of one reader.
TEST(EndToEnd, EmitTakesHostPhasesWithoutRunTables) {
    const ProgramRun text = run_program({"emit", test_file("host_phases.tile.json")});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // Text emit output begins with the GeneratedProgram record; JSON output only has to parse.
    EXPECT_TRUE(text.out.starts_with("GeneratedProgram { bytes: [")) << text.out;
    const ProgramRun json = run_program({"emit", test_file("host_phases.tile.json"), "--format", "json"});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_TRUE(parse_json(json.out).has_value()) << json.out;
}

TEST(EndToEnd, PlanningTheOverviewGraphGivesSevenValuesAndFiveOperations) {
    const ProgramRun run = run_program({"plan", test_file("overview.graph.json"), "--format", "json"});
    const auto document = parse_json(run.out);
    ASSERT_TRUE(document.has_value()) << run.out << run.err;
    EXPECT_EQ(document->find("values")->array().size(), 7U);
    std::vector<std::string> kinds;
    for (const Json& operation : document->find("operations")->array()) {
        // Each operation's kind is an object whose first key names the variant, such as
        // "Rearrange" or "Operator".
        kinds.push_back(operation.find("kind")->object().front().key);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Rearrange", "Rearrange", "Operator", "Rearrange", "Operator"}));
}

TEST(EndToEnd, TilingTheOverviewGraphGivesEightyEightShardsAndElevenPhases) {
    const ProgramRun run = run_program({"tiles", test_file("overview.graph.json"), "--format", "json"});
    const auto document = parse_json(run.out);
    ASSERT_TRUE(document.has_value()) << run.out << run.err;
    // The overview graph lowers on its file's 4 tiles to 88 shards and 11 exchange phases, with 23
    // work items on each tile.
    EXPECT_EQ(document->find("shards")->array().size(), 88U);
    EXPECT_EQ(document->find("exchange_phases")->array().size(), 11U);
    const Json::Array& tiles = document->find("tiles")->array();
    ASSERT_EQ(tiles.size(), 4U);
    for (const Json& tile : tiles) EXPECT_EQ(tile.find("work")->array().size(), 23U);
}

TEST(EndToEnd, AFailingRunPrintsOnlyItsError) {
    const std::string bad = testing::TempDir() + "vekc_bad.graph.json";
    // The operation reads "q", which no input or earlier operation defines, so reading the file
    // fails.
    std::ofstream(bad) << R"({"inputs": [], "operations": [{"op": "gelu", "inputs": ["q"], "result": "r"}], "outputs": []})";
    const ProgramRun text = run_program({"graph", bad});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "error: input: operations[0].inputs[0]: unknown value name \"q\"\n");
    const ProgramRun json = run_program({"graph", bad, "--format", "json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out,
              "{\"error\": {\"stage\": \"input\", \"text\": \"operations[0].inputs[0]: unknown value name \\\"q\\\"\"}}\n");
    std::remove(bad.c_str());

    // A usage mistake is status 2, with its message only on standard error.
    const ProgramRun usage = run_program({"graph"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err, "");
}

TEST(EndToEnd, ALoweringBeyondTheMemoryBudgetIsRefusedBeforeItStarts) {
    // On 16384 tiles the cast of x gathers every shard onto every tile: 16384 x 16383 copies.
    // The example the driver guide quotes, with its figures.
    const std::string graph = std::string(VEKC_EXAMPLES) + "/gelu.graph.json";
    const std::string prefix = "error: tiles: the lowered program would take ";
    // The default budget is the memory available, which the program on 65535 tiles (4.3 billion
    // copies, some 200 gigabytes) exceeds on the machines this runs on.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"tiles", graph, "--tiles", "16384", "--max-memory", "1000000000"},
          std::vector<std::string>{"tiles", graph, "--tiles", "65535", "--summary"}}) {
        const ProgramRun run = run_program(arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
        EXPECT_NE(run.err.find(" more than the memory budget of "), std::string::npos) << run.err;
    }
    const ProgramRun budgeted = run_program({"tiles", graph, "--tiles", "16384", "--max-memory", "1000000000"});
    // The full refusal states the bytes, shard and view counts computed before lowering begins.
    EXPECT_EQ(budgeted.err,
              "error: tiles: the lowered program would take 13968539648 bytes (268468224 shards, 268500992 views), "
              "more than the memory budget of 1000000000 bytes\n");
    // Within its budget the same graph lowers as before.
    const ProgramRun small = run_program({"tiles", graph, "--tiles", "4", "--max-memory", "1000000", "--summary"});
    EXPECT_EQ(small.status, 0) << small.err;
}

// The budget in a refusal's text, or 0.
std::uint64_t refused_budget(const std::string& error) {
    // std::stoull reads the digits after the key and stops at " bytes". A missing key gives 0,
    // which the callers' greater-than-zero check catches.
    const std::string_view key = "more than the memory budget of ";
    const std::size_t at = error.find(key);
    return at == std::string::npos ? 0 : std::stoull(error.substr(at + key.size()));
}

TEST(EndToEnd, TheBudgetKeepsToTheProcessLimitsAndMemoryThatRunsOutIsAFailureOfItsStage) {
    // The test is skipped under the address sanitizer, whose reserved address space exceeds every
    // limit used here.
    if (testing_support::address_sanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
    const std::string road = std::string(VEKC_EXAMPLES) + "/road.graph.json";
    const std::string huge = testing::TempDir() + "vekc_huge_" + std::to_string(::getpid()) + ".graph.json";
    // x holds 100000 × 100000 = 10^10 F32 values, far beyond the 4 GiB address limit used for
    // check below.
    std::ofstream(huge) << R"({"tile_count": 4, "inputs": [{"name": "x", "kind": "Host", "shape": [100000, 100000],
        "format": {"precision": "F32", "layout": "row_sharded"}}],
        "operations": [{"op": "gelu", "inputs": ["x"], "result": "y"}], "outputs": ["y"]})";
    struct Case {
        std::string limit;
        std::vector<std::string> arguments;
        // What standard error starts with, and the most the budget it names may be.
        std::string error;
        std::uint64_t budget_at_most = 0;
    };
    const std::vector<Case> cases = {
        // Address space (batch systems, containers) and data limits: refused at once, within them.
        {"-v 4194304",
         {"tiles", road, "--tiles", "8192", "--summary"},
         "error: tiles: the lowered program would take 10501259104 bytes (201424888 shards, 201588744 views), "
         "more than the memory budget of ",
         std::uint64_t{4194304} * 1024},
        {"-d 1048576",
         {"tiles", road, "--tiles", "4096", "--summary"},
         "error: tiles: the lowered program would take 2633383776 bytes (50380792 shards, 50462728 views), "
         "more than the memory budget of ",
         std::uint64_t{1048576} * 1024},
        // A budget given by hand lets the lowering start; the memory runs out during it.
        {"-v 150000", {"tiles", road, "--tiles", "1024", "--summary", "--max-memory", "1000000000000"},
         "error: tiles: out of memory\n"},
        // Checking: 80 gigabytes of random input.
        {"-v 4194304", {"check", huge}, "error: check: "},
    };
    for (const Case& test : cases) {
        const std::string shown = test.limit + " " + test.arguments[0] + " " + test.arguments[1];
        const ProgramRun run = run_program(test.arguments, "/dev/null", test.limit);
        EXPECT_EQ(run.status, 1) << shown << "\n" << run.err;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_TRUE(run.err.starts_with(test.error)) << shown << "\n" << run.err;
        // Only the refusal cases set budget_at_most, so the out-of-memory cases skip the budget
        // check.
        if (test.budget_at_most > 0) {
            EXPECT_GT(refused_budget(run.err), 0u) << shown << "\n" << run.err;
            EXPECT_LE(refused_budget(run.err), test.budget_at_most) << shown << "\n" << run.err;
        }
    }
    // The same failure in JSON, and a run within the limit is untouched by it.
    const ProgramRun json = run_program(
        {"tiles", road, "--tiles", "1024", "--summary", "--max-memory", "1000000000000", "--format", "json"},
        "/dev/null", "-v 150000");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\": {\"stage\": \"tiles\", \"text\": \"out of memory\"}}\n");
    const ProgramRun fits = run_program({"tiles", road, "--tiles", "4", "--summary"}, "/dev/null", "-v 4194304");
    EXPECT_EQ(fits.status, 0) << fits.err;
    // Under the address limit the small run's output must equal an unlimited run's, so the limit
    // changes nothing when the lowering fits.
    EXPECT_EQ(fits.out, run_program({"tiles", road, "--tiles", "4", "--summary"}).out);
    std::remove(huge.c_str());
}

}  // namespace
}  // namespace vekc
