// vekc report: gathering the figures of a planned, lowered and placed graph file.
#include "vekc/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codegen/io/views.hpp"
#include "vekc/pipeline.hpp"

// environ is handed to posix_spawnp below so the dot child runs with the driver's own environment.
extern char** environ;

namespace vekc {

using io::Failure;
using io::Stage;
using io::library_failure;
namespace low = codegen::low;
namespace mid = codegen::mid;
namespace place = codegen::place;
using codegen::text::to_string;

namespace {

// The planned graph's operations, each loop followed by its body.
void list_operations(const std::vector<mid::MidOperation>& operations, std::uint64_t depth,
                     std::vector<ReportOperation>& out) {
    // Entries are appended in preorder. A loop's own entry is pushed before its body is walked, so
    // the body's entries follow it at one greater depth. Example: [A, repeat{B, C}, D] gives A at
    // index 0 and depth 0, the repeat at 1/0, B at 2/1, C at 3/1 and D at 4/0.
    for (const mid::MidOperation& operation : operations) {
        // The index comes from out.size() before the push, so it counts entries across the whole
        // recursive walk, not within this one vector. Kind and plan start empty and are filled
        // below.
        ReportOperation entry{out.size(), operation.source, {}, {}, operation.estimated_cost, depth};
        // An operation without an operator plan keeps an empty plan string.
        if (operation.operator_plan) entry.plan = to_string(operation.operator_plan->dispatch);
        const mid::MidRepeat* body = nullptr;
        if (const auto* op = operation.kind.get_if<mid::MidOperationKind::Operator>()) {
            entry.kind = to_string(op->operator_);
        } else if (const auto* cast = operation.kind.get_if<mid::MidOperationKind::CastPrecision>()) {
            entry.kind = "cast " + to_string(cast->from) + " -> " + to_string(cast->to);
        } else if (const auto* loop = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
            entry.kind = "repeat x" + std::to_string(loop->repeat.count);
            // The body is only remembered here so that the loop's entry is pushed before the
            // recursion adds the body's entries.
            body = &loop->repeat;
        } else {
            // Every kind not matched above is shown with this label.
            entry.kind = "rearrange";
        }
        out.push_back(std::move(entry));
        // The recursion appends to the same out, which keeps indices counting up across nesting
        // levels.
        if (body != nullptr) list_operations(body->body.operations, depth + 1, out);
    }
}

// Kernel runs of `work`, a loop body's counted once.
std::uint64_t kernel_runs(const std::vector<low::TileWork>& work) {
    std::uint64_t runs = 0;
    for (const low::TileWork& entry : work) {
        // Each kernel entry counts one run. Entries that are neither kernels nor repeats add
        // nothing.
        if (entry.is<low::TileWork::Kernel>()) {
            ++runs;
        } else if (const auto* repeat = entry.get_if<low::TileWork::Repeat>()) {
            // A repeat's body is counted once, whatever its count. For example, a repeat of 10
            // around two kernels adds 2, not 20.
            runs += kernel_runs(repeat->run.body->work);
        }
    }
    return runs;
}

}  // namespace

// Plans and lowers the source, checks the requested tile, plans memory, and then fills every
// section of the report from the lowered program. When dot is given, it is written as soon as
// lowering succeeds, so it is set even if a later step returns a Problem.
std::expected<Report, Problem> make_report(const Invocation& invocation, std::string_view source, std::string* dot) {
    auto lowering = plan_and_lower(invocation, source);
    if (!lowering) return std::unexpected(std::move(lowering.error()));
    const auto& [planned, program] = *lowering;
    if (dot != nullptr) *dot = io::mid_graph_dot(planned.planned);
    // The requested tile must be below tile_count. With 4 tiles, tile 4 is rejected as a usage
    // mistake before any memory planning runs.
    if (invocation.tile && *invocation.tile >= program.tile_count) {
        return std::unexpected(UsageMistake{"tile " + std::to_string(*invocation.tile) + " is not among the " +
                                            std::to_string(program.tile_count) + " tiles of the program"});
    }
    auto plan = place::plan_memory(program, invocation.machine);
    // Placement errors are reported under Stage::place, as are layout errors below.
    if (!plan) return std::unexpected(library_failure(Stage::place, plan.error()));

    Report report;
    report.file = invocation.file;
    report.tile_count = program.tile_count;
    report.exchange = invocation.exchange;
    report.machine = invocation.machine;
    report.summary = io::summarize(program, planned.planned);
    list_operations(planned.planned.operations, 0, report.operations);

    // The breakdown is computed once. Its per-tile vectors are read by tile number, alongside
    // plan->tiles and program.tiles, for every tile below tile_count.
    const low::TrafficBreakdown traffic = low::traffic_breakdown(program);
    report.tiles.reserve(program.tile_count);
    // Tiles are pushed in order, so report.tiles[i].tile equals i.
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        const place::TileMemory& memory = plan->tiles[tile];
        const low::TileWorkList& work = program.tiles[tile];
        report.tiles.push_back(ReportTile{tile, memory.peak, memory.live_peak, memory.needed, memory.available,
                                          traffic.received_bytes[tile], traffic.sent_bytes[tile],
                                          traffic.lower_bound_bytes[tile], kernel_runs(work.work), work.work.size()});
    }
    // Reads one field from every tile through a pointer to member and appends that field's range
    // under the given name. With no tiles, the default TileRange is used. The calls below fix the
    // order of report.figures, and the page looks figures up by these names.
    const auto figure = [&](const char* name, std::uint64_t ReportTile::*field) {
        std::vector<std::uint64_t> values;
        values.reserve(report.tiles.size());
        for (const ReportTile& tile : report.tiles) values.push_back(tile.*field);
        report.figures.push_back(ReportFigure{name, values.empty() ? TileRange{} : range_of(std::move(values))});
    };
    figure("peak", &ReportTile::peak);
    figure("live_peak", &ReportTile::live_peak);
    figure("needed", &ReportTile::needed);
    figure("bytes_received", &ReportTile::bytes_received);
    figure("bytes_sent", &ReportTile::bytes_sent);
    figure("lower_bound_bytes", &ReportTile::lower_bound_bytes);
    figure("kernel_runs", &ReportTile::kernel_runs);
    figure("work_entries", &ReportTile::work_entries);

    report.phases.reserve(program.exchange_phases.size());
    for (std::size_t i = 0; i < program.exchange_phases.size(); ++i) {
        const low::ExchangePhase& phase = program.exchange_phases[i];
        std::uint64_t copies = 0;
        // One copy is counted per destination. A transfer to 3 tiles adds 3 copies but only 1
        // transfer.
        for (const low::LogicalExchange& transfer : phase.transfers) copies += transfer.destinations.size();
        report.phases.push_back(ReportPhase{i, phase.transfers.size(), copies, traffic.phase_bytes[i]});
    }

    std::vector<std::uint16_t> shown;
    if (!report.tiles.empty()) {
        // max_element returns the first tile with the largest peak, so ties go to the lowest tile
        // number.
        const auto highest = std::max_element(report.tiles.begin(), report.tiles.end(),
                                              [](const ReportTile& a, const ReportTile& b) { return a.peak < b.peak; });
        shown.push_back(highest->tile);
        // The requested tile is added only when it differs, so no tile is laid out twice. With no
        // tiles, shown stays empty.
        if (invocation.tile && *invocation.tile != highest->tile) shown.push_back(*invocation.tile);
    }
    // Layouts are built only for the shown tiles, and report.memory keeps their order: the peak
    // tile first, then the requested one.
    auto layouts = place::tile_layouts(program, invocation.machine, shown);
    if (!layouts) return std::unexpected(library_failure(Stage::place, layouts.error()));
    report.memory = std::move(*layouts);
    return report;
}

// Writes the DOT text to a file made by mkstemp under TMPDIR, or /tmp when TMPDIR is unset or
// empty. It then runs dot -Tsvg on that file with its stdout on a pipe. The text from the first
// "<svg" on is returned only when the child exits with status 0. Every other outcome gives
// nullopt, and the file is unlinked on every path after mkstemp.
std::optional<std::string> draw_with_graphviz(std::string_view dot) {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/vekc-dot-XXXXXX";
    const int file = ::mkstemp(path.data());
    if (file < 0) return std::nullopt;
    bool written = true;
    // Partial writes continue from where they stopped and EINTR retries. A write returning 0 or
    // another error ends the loop with written false.
    for (std::size_t done = 0; done < dot.size() && written;) {
        const ssize_t wrote = ::write(file, dot.data() + done, dot.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        written = wrote > 0;
        if (written) done += static_cast<std::size_t>(wrote);
    }
    ::close(file);
    std::optional<std::string> svg;
    int pipe_ends[2];
    // In the child, stdout becomes the pipe's write end and both original pipe ends are closed.
    // Stdin and stderr go to /dev/null, so dot neither reads from nor writes to the terminal.
    if (written && ::pipe(pipe_ends) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::string program = "dot";
        std::string format = "-Tsvg";
        char* arguments[] = {program.data(), format.data(), path.data(), nullptr};
        pid_t child = 0;
        const int spawned = ::posix_spawnp(&child, "dot", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        std::string output;
        if (spawned == 0) {
            char buffer[1 << 16];
            for (;;) {
                // The loop reads until end of file or an error, retrying on EINTR.
                const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                output.append(buffer, static_cast<std::size_t>(got));
            }
            int status = 0;
            // The child is reaped, with the wait retried if a signal interrupts it.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            // Everything before the svg element is dropped so the rest can be placed inline in the
            // HTML page.
            const std::size_t start = output.find("<svg");
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && start != std::string::npos) svg = output.substr(start);
        }
        ::close(pipe_ends[0]);
    }
    ::unlink(path.c_str());
    return svg;
}

// JSON output skips the DOT text by passing nullptr. The HTML page gets the SVG from dot, or an
// empty string when drawing fails, in which case the page prints the DOT text instead.
std::expected<CommandOutput, Problem> report_command(const Invocation& invocation, std::string_view source) {
    std::string dot;
    auto report = make_report(invocation, source, invocation.format == OutputFormat::Json ? nullptr : &dot);
    if (!report) return std::unexpected(std::move(report.error()));
    std::string bytes;
    if (invocation.format == OutputFormat::Json) {
        std::ostringstream stream;
        {
            // The sink lives in its own scope so it is gone before the stream's text is read.
            OutputSink out(stream);
            render(out, *report, OutputFormat::Json);
        }
        // Moving the stream lets str() hand over its buffer rather than copy it.
        bytes = std::move(stream).str();
    } else {
        bytes = report_page(*report, dot, draw_with_graphviz(dot).value_or(std::string()));
    }
    if (invocation.output) {
        // The page goes to the file only; nothing is printed.
        return CommandOutput{[](OutputSink&) {}, std::move(bytes)};
    }
    // Without an output path, the bytes are printed through text_output.
    return text_output(std::move(bytes));
}

}  // namespace vekc
