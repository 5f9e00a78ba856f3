// The command line of vekc: options in every accepted form, and usage mistakes with status 2.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vekc/command_line.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

CommandLine parse(std::vector<std::string_view> arguments) { return parse_command_line(arguments); }

// Options may come before or after the command and its operand, and each option takes its value
// either after "=" or as the next argument.
TEST(CommandLine, OptionsAreTakenInEitherFormAndAnyPosition) {
    // "--tiles=8" and "--format json" parse the same whatever their position, and "-" stays the
    // operand rather than being read as an option.
    EXPECT_EQ(parse({"graph", "--tiles=8", "-", "--format", "json"}),
              CommandLine(Invocation{"graph", "-", 8, OutputFormat::Json, std::nullopt}));
    // A tile count of 0 passes the parser because 0 is inside the accepted range 0 to 65535;
    // planning refuses it later.
    EXPECT_EQ(parse({"--format=text", "--tiles", "0", "graph", "g.json"}),
              CommandLine(Invocation{"graph", "g.json", 0, OutputFormat::Text, std::nullopt}));
    // After "--" nothing is read as an option, so "-g.json" becomes the operand; the tile count
    // stays unset and the format falls back to Text.
    EXPECT_EQ(parse({"graph", "--", "-g.json"}),
              CommandLine(Invocation{"graph", "-g.json", std::nullopt, OutputFormat::Text, std::nullopt}));
    Invocation budgeted{"tiles", "g.json", std::nullopt, OutputFormat::Text, std::nullopt};
    // 18446744073709551615 is 2^64 − 1, the largest std::uint64_t, so the budget parser must
    // accept the very top of the range without overflowing.
    budgeted.max_memory = 18446744073709551615u;
    EXPECT_EQ(parse({"tiles", "g.json", "--max-memory=18446744073709551615"}), CommandLine(budgeted));
    // A request for help wins over a mistake elsewhere on the line.
    EXPECT_EQ(parse({"frobnicate", "--tiles", "x", "--help"}), CommandLine(HelpRequest{}));
    // The bare word "help" and the short flag "-h" give the same HelpRequest as "--help".
    EXPECT_EQ(parse({"help"}), CommandLine(HelpRequest{}));
    EXPECT_EQ(parse({"-h"}), CommandLine(HelpRequest{}));
    EXPECT_EQ(parse({"--version"}), CommandLine(VersionRequest{}));
}

// Every case below fails with status 2, leaves standard output empty, and writes "vekc: " plus its
// message, then the hint line, to standard error.
TEST(CommandLine, UsageMistakesExitWithStatusTwoAndPrintNoOutput) {
    // Tile counts are refused outside 0..65535, so "-1", "65536" and "x4" all fail. An option
    // given twice is refused even when both values are the same.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{}, "no command given"},
        {{"frobnicate", "g.json"}, "unknown command \"frobnicate\""},
        {{"graph"}, "command graph needs a graph file (or - for standard input)"},
        {{"graph", "a.json", "b.json"}, "unexpected argument \"b.json\""},
        {{"graph", "g.json", "--tiles"}, "option --tiles needs a value"},
        {{"graph", "g.json", "--tiles", "x4"}, "invalid tile count \"x4\": expected a whole number from 0 to 65535"},
        {{"graph", "g.json", "--tiles", "-1"}, "invalid tile count \"-1\": expected a whole number from 0 to 65535"},
        {{"graph", "g.json", "--tiles=65536"}, "invalid tile count \"65536\": expected a whole number from 0 to 65535"},
        {{"graph", "g.json", "--tiles", "4", "--tiles", "4"}, "option --tiles is given twice"},
        {{"graph", "g.json", "--format", "yaml"}, "invalid format \"yaml\": expected text or json"},
        {{"graph", "g.json", "--format=json", "--format=text"}, "option --format is given twice"},
        {{"graph", "g.json", "-o", "out.bin"}, "option -o does not apply to command graph"},
        {{"graph", "g.json", "-o"}, "option -o needs a file name"},
        {{"graph", "g.json", "--verbose"}, "unknown option \"--verbose\""},
        {{"graph", "g.json", "--tilesx=4"}, "unknown option \"--tilesx=4\""},
        {{"graph", "g.json", "--max-memory", "1000"}, "option --max-memory does not apply to command graph"},
        {{"tiles", "g.json", "--max-memory", "1G"}, "invalid memory budget \"1G\": expected a whole number of bytes"},
        {{"tiles", "g.json", "--max-memory=-1"}, "invalid memory budget \"-1\": expected a whole number of bytes"},
    };
    for (const auto& [arguments, message] : cases) {
        // None of these cases reads standard input, so an empty stream is enough for run_vekc.
        std::istringstream input;
        const Outcome outcome = run_vekc(arguments, input);
        EXPECT_EQ(outcome.status, 2) << message;
        EXPECT_EQ(outcome.standard_output, "") << message;
        EXPECT_EQ(outcome.standard_error, "vekc: " + message + "\nTry 'vekc --help' for more information.\n");
    }
}

// Help goes to standard output with status 0. Each entry of commands() must appear as two spaces,
// its name, a space and its operand, so a command added to that table is checked without changing
// this test.
TEST(CommandLine, HelpListsEveryCommandOnStandardOutput) {
    std::istringstream input;
    const std::vector<std::string_view> arguments = {"--help"};
    const Outcome outcome = run_vekc(arguments, input);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standard_error, "");
    for (const Command& command : commands()) {
        EXPECT_NE(outcome.standard_output.find("  " + std::string(command.name) + " " + std::string(command.operand)),
                  std::string::npos)
            << command.name;
    }
}

// A file that cannot be read is an input-stage error with status 1, not a usage mistake. The
// system's error text follows the quoted path.
TEST(CommandLine, AFileThatCannotBeReadIsAnInputError) {
    std::istringstream input;
    const std::vector<std::string_view> missing = {"graph", "/nonexistent/g.json"};
    const Outcome outcome = run_vekc(missing, input);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error, "error: input: cannot open \"/nonexistent/g.json\": No such file or directory\n");

    // "/" opens but cannot be read, so the message says "cannot read" rather than "cannot open".
    // In JSON format the error goes to standard output as an object holding the stage and the
    // text.
    const std::vector<std::string_view> directory = {"graph", "/", "--format", "json"};
    const Outcome read_directory = run_vekc(directory, input);
    EXPECT_EQ(read_directory.status, 1);
    EXPECT_EQ(read_directory.standard_output,
              "{\"error\": {\"stage\": \"input\", \"text\": \"cannot read \\\"/\\\": Is a directory\"}}\n");
}

}  // namespace
}  // namespace vekc
