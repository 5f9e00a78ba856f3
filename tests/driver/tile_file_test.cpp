// Placed tile program files: documented defaults, required fields, and emission through vekc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/emit.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/tile_file.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

// Parses the text and then reads a tile file from it, turning either failure into plain text:
// parse errors through to_string, reader errors through their text. Tests can then compare
// messages as strings.
std::expected<TileFile, std::string> read(const std::string& text) {
    const auto document = parse_json(text);
    if (!document) return std::unexpected(to_string(document.error()));
    auto file = read_tile_file(*document);
    if (!file) return std::unexpected(file.error().text);
    return std::move(*file);
}

// The nine-number row of every Exchange step these tests build.
const std::string row = "[1, 2, 3, 4, 5, 6, 7, 8, 9]";

TEST(TileFile, DefaultsFillWhatIsLeftOut) {
    // Gives only "program" and "symbols"; "host" and "options" are left out.
    const auto minimal = read(R"({"program": {"tile": 3, "steps": [{"Exchange": {"address": 64, "row": )" + row +
                              R"(}}]}, "symbols": {}})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    TileFile expected;
    expected.program.tile = 3;
    // The third member is left empty because the step gives no profile.
    expected.program.steps.push_back(codegen::ExchangeStep{64, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}});
    EXPECT_EQ(*minimal, expected);
    // Left-out options equal a default CodegenOptions, whose invocations is 1.
    EXPECT_EQ(minimal->options, codegen::CodegenOptions{});
    EXPECT_EQ(minimal->options.invocations, 1U);

    // The profile gives only "after", so the first StepProfile member stays nullopt. A run_table
    // of null reads as nullopt, and 7 reads as a value.
    const auto partial = read(R"({"program": {"tile": 0, "steps": [{"Compute": {"symbol": "k", "output_address": 8,
        "input_addresses": [16], "arguments": [], "profile": {"after": 5}}}]}, "symbols": {"k": 4},
        "host": {"initialize": [], "inputs": [{"address": 32, "active": true, "run_table": null}],
                 "outputs": [{"address": 48, "active": false, "run_table": 7}]},
        "options": {"invocations": 3, "final_profile_address": null}})");
    ASSERT_TRUE(partial.has_value()) << partial.error();
    EXPECT_EQ(partial->program.steps[0],
              codegen::TileStep(codegen::ComputeStep{"k", 8, {16}, {}, codegen::StepProfile{std::nullopt, 5}}));
    EXPECT_EQ(partial->host.inputs[0], (codegen::HostPhase{32, true, std::nullopt}));
    EXPECT_EQ(partial->host.outputs[0], (codegen::HostPhase{48, false, 7}));
    // The expected options hold 0, invocations 3 and nullopt in the last two members, the given
    // null included.
    EXPECT_EQ(partial->options, (codegen::CodegenOptions{0, 3, std::nullopt, std::nullopt}));
}

TEST(TileFile, EveryOtherFieldIsRequiredAndNullOnlyStandsForAbsence) {
    const std::string program = R"("program": {"tile": 0, "steps": [{"Exchange": {"address": 0, "row": )" + row + "}}]}";
    // Each input is paired with its exact message, which names the failing field by its path, such
    // as host.initialize[0].active. Null is refused for host, options.invocations and an Exchange
    // profile, while run_table and final_profile_address accept it above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"symbols": {}})", R"(top level: missing field "program")"},
        {"{" + program + "}", R"(top level: missing field "symbols")"},
        {"{" + program + R"(, "symbols": {}, "host": null})", "host: expected an object, found null"},
        {"{" + program + R"(, "symbols": {}, "host": {"initialize": [], "inputs": []}})",
         R"(host: missing field "outputs")"},
        {"{" + program + R"(, "symbols": {}, "host": {"initialize": [{"address": 0}], "inputs": [], "outputs": []}})",
         R"(host.initialize[0]: missing field "active")"},
        {"{" + program + R"(, "symbols": {}, "host": {"initialize": [{"address": 0, "active": 1}], "inputs": [], "outputs": []}})",
         "host.initialize[0].active: expected true or false, found a number (1)"},
        {"{" + program + R"(, "symbols": {"gelu": -4}})",
         "symbols.gelu: expected an integer from 0 to 4294967295, found -4"},
        {"{" + program + R"(, "symbols": {}, "options": {"entry": 0}})", R"(options: unknown field "entry")"},
        {"{" + program + R"(, "symbols": {}, "options": {"invocations": null}})",
         "options.invocations: expected an integer from 0 to 4294967295, found null"},
        {R"({"program": {"tile": 0, "steps": [{"Copy": {}}]}, "symbols": {}})",
         R"(program.steps[0]: unknown variant "Copy"; expected "Exchange", "Compute" or "Repeat")"},
        {R"({"program": {"tile": 0, "steps": [{"Compute": {"output_address": 0, "input_addresses": [], "arguments": []}}]}, "symbols": {}})",
         R"(program.steps[0].Compute: missing field "symbol")"},
        {R"({"program": {"tile": 0, "steps": [{"Exchange": {"address": 0, "row": [], "profile": null}}]}, "symbols": {}})",
         "program.steps[0].Exchange.profile: expected an object, found null"},
        {R"({"program": {"tile": 70000, "steps": []}, "symbols": {}})",
         "program.tile: expected an integer from 0 to 65535, found 70000"},
    };
    // Every case must fail, and with exactly its message.
    for (const auto& [text, error] : cases) {
        const auto file = read(text);
        ASSERT_FALSE(file.has_value()) << text;
        EXPECT_EQ(file.error(), error) << text;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

TEST(EmitCommand, PrintsTheGeneratedProgramAndWritesItsBytesRaw) {
    const std::string text = slurp(std::string(VEKC_TEST_FILES) + "/gelu.tile.json");
    const auto file = read(text);
    ASSERT_TRUE(file.has_value()) << file.error();
    // Emits through the library directly so that vekc's output can be compared with it.
    const auto generated = codegen::emit(file->program, file->symbols, file->host, file->options);
    ASSERT_TRUE(generated.has_value());

    // The process id in the name keeps test processes running at the same time from sharing the
    // output file.
    const std::string bytes_path = testing::TempDir() + "vekc_emit_" + std::to_string(::getpid()) + ".bin";
    std::istringstream input(text);
    const std::vector<std::string_view> arguments = {"emit", "-", "-o", bytes_path, "--format", "json"};
    // With "-", the file is read from input. The JSON form of the generated program goes to
    // standard output and its raw bytes go to the -o path.
    const Outcome outcome = run_vekc(arguments, input);
    EXPECT_EQ(outcome.status, 0) << outcome.standard_output;
    EXPECT_EQ(outcome.standard_output, to_json(*generated) + "\n");
    EXPECT_EQ(slurp(bytes_path), std::string(generated->bytes.begin(), generated->bytes.end()));
    std::remove(bytes_path.c_str());

    // A failing emission prints only its error and writes no file.
    std::istringstream missing_kernel(text.substr(0, text.find(R"(, "gelu": 2048)")) +
                                      text.substr(text.find(R"(, "gelu": 2048)") + 14));
    const std::vector<std::string_view> failing = {"emit", "-", "-o", bytes_path};
    // missing_kernel is the file without the 14-character text , "gelu": 2048, so its symbols lack
    // gelu and emission fails.
    const Outcome refused = run_vekc(failing, missing_kernel);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.standard_output, "");
    EXPECT_EQ(refused.standard_error, "error: emit: Invalid(\"tile 1 references missing kernel symbol gelu\")\n");
    // The earlier remove deleted the file, so its absence now shows that the failing run wrote
    // nothing.
    EXPECT_FALSE(std::ifstream(bytes_path).good());
}

}  // namespace
}  // namespace vekc
