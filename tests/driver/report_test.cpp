// vekc report: its JSON form against the library's figures, its page, and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "codegen/io/json.hpp"
#include "codegen/io/summary.hpp"
#include "in_process.hpp"
#include "vekc/compile.hpp"
#include "vekc/report.hpp"

namespace vekc {
namespace {

using testing_support::run;
using testing_support::slurp;
namespace low = codegen::low;
namespace place = codegen::place;
using codegen::io::Json;

// Returns the text of an example graph from the VEKC_EXAMPLES directory; the tests pass it on
// standard input, with "-" as the file argument.
std::string example(const std::string& name) { return slurp(std::string(VEKC_EXAMPLES) + "/" + name); }

// Reads an integer member from its number literal. A missing key records a failure naming that key
// and yields 0, so the comparison that follows still runs and reports its own mismatch.
std::uint64_t number_at(const Json& object, std::string_view key) {
    const Json* member = object.find(key);
    EXPECT_NE(member, nullptr) << key;
    return member == nullptr ? 0 : std::stoull(member->number_literal());
}

// Kernel runs of a tile's work, a loop body's once.
std::uint64_t runs_of(const std::vector<low::TileWork>& work) {
    std::uint64_t runs = 0;
    for (const low::TileWork& entry : work) {
        if (entry.is<low::TileWork::Kernel>()) ++runs;
        // Recursion handles nested Repeats, and each body counts once whatever its repeat count:
        // Kernel, Repeat{Kernel, Repeat{Kernel}} gives 3.
        if (const auto* repeat = entry.get_if<low::TileWork::Repeat>()) runs += runs_of(repeat->run.body->work);
    }
    return runs;
}

// One parameterized run: the example file name, then the tile count and exchange mode as the
// command-line text given to vekc.
struct Case {
    const char* example;
    const char* tiles;
    const char* exchange;
};

class ReportFigures : public ::testing::TestWithParam<Case> {};

// The JSON form's figures are the memory plan's, the summary's and the program's own, counted
// here from the program's records.
TEST_P(ReportFigures, JsonFormHoldsTheLibrarysFigures) {
    const Case& c = GetParam();
    const std::string file = example(c.example);
    // Runs vekc in process with the example on standard input; the rest of the test compares the
    // JSON it prints.
    const Outcome outcome = run({"report", "-", "--tiles", c.tiles, "--exchange", c.exchange, "--format", "json"}, file);
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error << outcome.standard_output;
    auto parsed = codegen::io::parse_json(outcome.standard_output, codegen::io::JsonLimits{std::size_t{1} << 30});
    ASSERT_TRUE(parsed.has_value());
    const Json& report = *parsed;

    // Builds the same invocation by hand so the figures can be computed from the library directly
    // rather than through the report's own code.
    Invocation invocation;
    invocation.command = "report";
    invocation.file = "-";
    invocation.tiles = static_cast<std::uint16_t>(std::stoi(c.tiles));
    // Any exchange text other than "windows" maps to Design; the cases use only "design" and
    // "windows".
    invocation.exchange = std::string_view(c.exchange) == "windows" ? low::ExchangeMode::Windows : low::ExchangeMode::Design;
    // The pair's second member is the lowered program. Its first member carries the planned graph
    // that summarize needs alongside the program.
    auto lowering = plan_and_lower(invocation, file);
    ASSERT_TRUE(lowering.has_value());
    const low::LowProgram& program = lowering->second;
    // Per-tile memory plan, computed with the invocation's machine; only the tiles and exchange
    // mode were set above.
    auto plan = place::plan_memory(program, invocation.machine);
    ASSERT_TRUE(plan.has_value());
    const codegen::io::TileSummary summary = codegen::io::summarize(program, lowering->first.planned);

    // Every tile's bytes received and sent, from the transfers.
    std::vector<std::uint64_t> received(program.tile_count, 0), sent(program.tile_count, 0);
    std::vector<std::uint64_t> phase_bytes;
    for (const low::ExchangePhase& phase : program.exchange_phases) {
        std::uint64_t bytes_in_phase = 0;
        for (const low::LogicalExchange& transfer : phase.transfers) {
            // A transfer's size is taken from its source shard: the element count over the source
            // extents, times the bytes of the shard's precision.
            const low::LowShard& source = program.shards[transfer.source.shard.index()];
            std::uint64_t elements = 1;
            for (const low::ShardExtent& extent : transfer.source.extents) {
                // Each extent spans from start to the smaller of its logical and physical ends,
                // and counts as zero if that end is not past start. For example, extents [0,10)
                // and [4,8) at 4-byte precision give 10*4*4 = 160 bytes.
                const std::uint32_t end = std::min(extent.logical_end, extent.physical_end);
                elements *= end > extent.start ? end - extent.start : 0;
            }
            const std::uint64_t bytes = elements * source.tensor_type->format.precision.bytes();
            // A transfer counts once per destination, on both sides and in the phase total: 160
            // bytes sent to 3 destinations adds 480 to the source tile's sent figure.
            for (const low::LowShardId destination : transfer.destinations) {
                received[program.shards[destination.index()].tile] += bytes;
                sent[source.tile] += bytes;
                bytes_in_phase += bytes;
            }
        }
        phase_bytes.push_back(bytes_in_phase);
    }

    EXPECT_EQ(number_at(report, "tile_count"), program.tile_count);
    const Json& tiles = *report.find("tiles");
    ASSERT_EQ(tiles.array().size(), program.tile_count);
    std::uint64_t most_peak = 0;
    // The JSON array must list tile t at index t, matching the plan's and the program's order.
    for (std::uint16_t t = 0; t < program.tile_count; ++t) {
        const Json& tile = tiles.array()[t];
        const place::TileMemory& memory = plan->tiles[t];
        SCOPED_TRACE("tile " + std::to_string(t));
        EXPECT_EQ(number_at(tile, "tile"), t);
        EXPECT_EQ(number_at(tile, "peak"), memory.peak);
        EXPECT_EQ(number_at(tile, "live_peak"), memory.live_peak);
        EXPECT_EQ(number_at(tile, "needed"), memory.needed);
        EXPECT_EQ(number_at(tile, "available"), memory.available);
        EXPECT_EQ(number_at(tile, "bytes_received"), received[t]);
        EXPECT_EQ(number_at(tile, "bytes_sent"), sent[t]);
        EXPECT_EQ(number_at(tile, "kernel_runs"), runs_of(program.tiles[t].work));
        EXPECT_EQ(number_at(tile, "work_entries"), program.tiles[t].work.size());
        // The highest peak over all tiles is kept for the memory section checked below.
        most_peak = std::max(most_peak, memory.peak);
    }
    const Json& phases = *report.find("phases");
    ASSERT_EQ(phases.array().size(), phase_bytes.size());
    for (std::size_t p = 0; p < phase_bytes.size(); ++p) EXPECT_EQ(number_at(phases.array()[p], "bytes"), phase_bytes[p]);

    const Json& printed_summary = *report.find("summary");
    EXPECT_EQ(number_at(printed_summary, "exchanged_bytes"), summary.exchanged_bytes);
    EXPECT_EQ(number_at(printed_summary, "lower_bound_bytes"), summary.lower_bound_bytes);
    EXPECT_EQ(number_at(printed_summary, "kernel_runs"), summary.kernel_runs);
    EXPECT_EQ(number_at(printed_summary, "estimated_cost"), summary.estimated_cost);
    std::uint64_t lower_bound = 0;
    // The summary's lower bound must also equal the sum of the per-tile lower bounds printed in
    // the report.
    for (const Json& tile : tiles.array()) lower_bound += number_at(tile, "lower_bound_bytes");
    EXPECT_EQ(lower_bound, summary.lower_bound_bytes);

    // The figures over the tiles: min, median (the lower middle) and max.
    std::map<std::string, std::vector<std::uint64_t>> columns;
    for (const Json& tile : tiles.array()) {
        for (const Json::Member& member : tile.object()) {
            // Every member except "tile" becomes a column named by its key, holding one value per
            // tile in tile order.
            if (member.key != "tile") columns[member.key].push_back(std::stoull(member.value.number_literal()));
        }
    }
    for (const Json& figure : report.find("figures")->array()) {
        // Copied, not referenced, because the values are sorted next.
        std::vector<std::uint64_t> values = columns[figure.find("figure")->string()];
        // Fails when a figure has no per-tile column, before front() or back() is read from an
        // empty vector.
        ASSERT_FALSE(values.empty()) << figure.find("figure")->string();
        std::sort(values.begin(), values.end());
        const Json& range = *figure.find("range");
        EXPECT_EQ(number_at(range, "min"), values.front());
        // Index (n - 1) / 2 picks the lower middle: with 16 tiles it is index 7, the smaller of
        // the two middle values; with 4 tiles it is index 1.
        EXPECT_EQ(number_at(range, "median"), values[(values.size() - 1) / 2]);
        EXPECT_EQ(number_at(range, "max"), values.back());
    }

    // The memory shown is the highest tile's, whose boxes never overlap while both live.
    const Json& memory = report.find("memory")->array().front();
    const Json& shown = *memory.find("memory");
    EXPECT_EQ(number_at(shown, "peak"), most_peak);
    // Buffer addresses are absolute, so each one must lie within [shard_base, shard_base + peak).
    const std::uint64_t base = number_at(memory, "shard_base");
    const auto& buffers = memory.find("buffers")->array();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const std::uint64_t first = number_at(buffers[i], "first"), last = number_at(buffers[i], "last");
        const std::uint64_t at = number_at(buffers[i], "address"), size = number_at(buffers[i], "planned_bytes");
        EXPECT_GE(at, base);
        EXPECT_LE(at + size, base + number_at(shown, "peak"));
        // Only pairs within 200 positions of each other are compared, which keeps the pairwise
        // work bounded on long buffer lists.
        for (std::size_t j = i + 1; j < buffers.size() && j < i + 200; ++j) {
            const std::uint64_t f2 = number_at(buffers[j], "first"), l2 = number_at(buffers[j], "last");
            const std::uint64_t a2 = number_at(buffers[j], "address"), s2 = number_at(buffers[j], "planned_bytes");
            // The inclusive live ranges [first, last] overlap when each begins no later than the
            // other ends. For example, [2,5] and [5,9] share step 5, so their address ranges must
            // be disjoint.
            if (first <= l2 && f2 <= last) {
                EXPECT_TRUE(at + size <= a2 || a2 + s2 <= at) << i << " and " << j;
            }
        }
    }
}

// Three examples, each at one tile count and exchange mode, covering both exchange modes.
INSTANTIATE_TEST_SUITE_P(Examples, ReportFigures,
                         ::testing::Values(Case{"road.graph.json", "16", "design"},
                                           Case{"road.graph.json", "4", "windows"},
                                           Case{"layer_stack.graph.json", "8", "design"},
                                           Case{"transformer_block.graph.json", "4", "windows"}));

// The page holds every section and picture, fetches nothing and runs no script; the tile given
// with --tile gets its memory section too.
TEST(ReportPage, HoldsEverySectionAndNothingFromElsewhere) {
    const Outcome outcome = run({"report", "-", "--tiles", "16", "--tile", "3"}, example("layer_stack.graph.json"));
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
    const std::string& page = outcome.standard_output;
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    for (const char* part : {"id=\"summary\"", "id=\"graph\"", "id=\"tiles\"", "id=\"exchanges\"", "id=\"memory-3\"",
                             "id=\"grid-peak\"", "id=\"grid-live_peak\"", "id=\"grid-bytes_received\"",
                             "id=\"grid-kernel_runs\"", "id=\"grid-work_entries\"", "id=\"tile-15\"",
                             "Largest shards live at the peak", "aria-label=\"bytes per exchange phase\""}) {
        // Each section id, grid picture, the tile-15 cell, the memory section of the tile given
        // with --tile 3 and the chart label must appear somewhere in the page.
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://", page.find("<body")), page.find("http://www.w3.org", page.find("<body")));
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
}

// Without Graphviz's program the graph is shown in DOT form instead of failing.
TEST(ReportPage, ShowsTheGraphAsDotWithoutGraphviz) {
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    const Outcome outcome = run({"report", "-", "--tiles", "4"}, example("road.graph.json"));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
    // The graph appears as DOT text, and the output also says that the program was not found.
    EXPECT_NE(outcome.standard_output.find("digraph mid_graph {"), std::string::npos);
    EXPECT_NE(outcome.standard_output.find("program was not found"), std::string::npos);
}

// Bad input gives the one-line errors of the other commands and leaves no file behind.
TEST(ReportErrors, OneLineErrorsAndNoFileLeft) {
    // The directory is recreated empty each run, so files left from an earlier run cannot make the
    // exists checks fail.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "vekc-report-errors";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const std::string page = (directory / "report.html").string();
    // The "no" subdirectory is never created, so writing this path fails.
    const std::string missing = (directory / "no" / "report.html").string();
    struct Bad {
        std::vector<std::string_view> arguments;
        const char* input;
        int status;
        std::string error;
    };
    const std::string road = example("road.graph.json");
    // Status 1 marks input, output and planning errors, printed as "error: stage: ...". Status 2
    // marks usage errors, printed with vekc's prefix and the --help hint.
    const std::vector<Bad> cases = {
        {{"report", "-", "-o", page}, "{", 1, "error: input: line 1, column 2: unexpected end of input; expected a string key\n"},
        {{"report", "-", "--tiles", "4", "--tile", "4", "-o", page}, road.c_str(), 2,
         "vekc: tile 4 is not among the 4 tiles of the program\nTry 'vekc --help' for more information.\n"},
        {{"report", "-", "--tiles", "4", "--tile-memory", "4096", "-o", page}, road.c_str(), 1, ""},
        {{"report", "-", "--tiles", "4", "-o", missing}, road.c_str(), 1, "error: output: cannot write \"" + missing +
                                                                               "\": No such file or directory\n"},
        {{"memory", "-", "--tile", "1"}, road.c_str(), 2,
         "vekc: option --tile does not apply to command memory\nTry 'vekc --help' for more information.\n"},
    };
    for (const Bad& bad : cases) {
        const Outcome outcome = run(bad.arguments, bad.input);
        SCOPED_TRACE(std::string(bad.arguments.back()));
        EXPECT_EQ(outcome.status, bad.status);
        EXPECT_EQ(outcome.standard_output, "");
        // The --tile-memory 4096 case gives an empty expected text, so for it only the status, the
        // empty output and the presence of a line on standard error are checked.
        if (!bad.error.empty()) {
            EXPECT_EQ(outcome.standard_error, bad.error);
        }
        EXPECT_EQ(std::count(outcome.standard_error.begin(), outcome.standard_error.end(), '\n') >= 1, true);
        // After every case neither path exists, so a failing run leaves no file behind, not even a
        // partial one.
        EXPECT_FALSE(std::filesystem::exists(page));
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    // The same run that fits writes the page and prints nothing.
    const Outcome written = run({"report", "-", "--tiles", "4", "-o", page}, road);
    EXPECT_EQ(written.status, 0) << written.standard_error;
    EXPECT_EQ(written.standard_output, "");
    EXPECT_TRUE(slurp(page).starts_with("<!DOCTYPE html>"));
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace vekc
