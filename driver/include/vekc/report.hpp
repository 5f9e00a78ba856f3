// vekc report: the planned graph, the machine's tiles and one tile's memory on one page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/io/summary.hpp"
#include "codegen/place.hpp"
#include "vekc/command_output.hpp"
#include "vekc/compile.hpp"

namespace vekc {

// One operation of the planned graph, loop bodies' operations after their loop.
struct ReportOperation {
    // Position in the planned graph's walk (top level first, then each loop's body in place).
    std::uint64_t index = 0;
    std::optional<codegen::graph::OperationId> source;
    // The operation as the text form writes its kind: the operator, a conversion or a loop.
    std::string kind;
    // An operator's chosen implementation (its dispatch's text form); empty for the others.
    std::string plan;
    std::uint64_t cost = 0;
    // Nesting depth: 0 at top level, 1 inside a loop's body.
    std::uint64_t depth = 0;

    friend bool operator==(const ReportOperation&, const ReportOperation&) = default;
};

// One tile's figures: its memory plan's, its exchange traffic's and its work's.
struct ReportTile {
    std::uint16_t tile = 0;
    std::uint64_t peak = 0;
    std::uint64_t live_peak = 0;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    // The least its kernel runs need received (codegen::low::traffic_breakdown).
    std::uint64_t lower_bound_bytes = 0;
    // Kernel runs, a loop body's counted once, and top-level work entries, a loop counting one.
    std::uint64_t kernel_runs = 0;
    std::uint64_t work_entries = 0;

    friend bool operator==(const ReportTile&, const ReportTile&) = default;
};

// The least, median and most of one figure over the tiles (the figure named as in ReportTile).
struct ReportFigure {
    std::string figure;
    TileRange range;

    friend bool operator==(const ReportFigure&, const ReportFigure&) = default;
};

// One exchange phase: its transfers, their destinations and the bytes they copy.
struct ReportPhase {
    std::uint64_t phase = 0;
    std::uint64_t transfers = 0;
    std::uint64_t copies = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const ReportPhase&, const ReportPhase&) = default;
};

// Everything the page shows, as numbers: `vekc report --format json` prints this record.
struct Report {
    std::string file;
    std::uint64_t tile_count = 0;
    codegen::low::ExchangeMode exchange = codegen::low::ExchangeMode::Design;
    codegen::place::MachineDescription machine;
    io::TileSummary summary;
    std::vector<ReportOperation> operations;
    // Every tile, in tile order, and each figure over them.
    std::vector<ReportTile> tiles;
    std::vector<ReportFigure> figures;
    std::vector<ReportPhase> phases;
    // The memory over program order of the tile with the highest peak (the first such tile),
    // then of the tile --tile names when it is another.
    std::vector<codegen::place::TileLayout> memory;

    friend bool operator==(const Report&, const Report&) = default;
};

// Plans, lowers and plans the memory of the graph file as `memory` does, and gathers the report;
// `dot`, when given, receives the planned graph in DOT form (as `vekc dot` prints it).
std::expected<Report, Problem> make_report(const Invocation& invocation, std::string_view source,
                                           std::string* dot = nullptr);

// The report as one self-contained HTML page (inline SVG and CSS, nothing fetched, no script).
// `dot_svg` is the planned graph drawn as SVG, or empty when it could not be drawn; `dot` is
// the graph in DOT form, shown in its place then.
std::string report_page(const Report& report, std::string_view dot, std::string_view dot_svg);

// The graph in DOT form drawn as SVG by Graphviz's `dot` program, found on the PATH; nothing
// when the program is missing or fails.
std::optional<std::string> draw_with_graphviz(std::string_view dot);

// vekc report: the page (or, with --format json, the Report) to standard output or the -o file.
std::expected<CommandOutput, Problem> report_command(const Invocation& invocation, std::string_view source);

}  // namespace vekc

CODEGEN_DESCRIBE_RECORD(vekc::ReportOperation, index, source, kind, plan, cost, depth)
CODEGEN_DESCRIBE_RECORD(vekc::ReportTile, tile, peak, live_peak, needed, available, bytes_received, bytes_sent,
                        lower_bound_bytes, kernel_runs, work_entries)
CODEGEN_DESCRIBE_RECORD(vekc::ReportFigure, figure, range)
CODEGEN_DESCRIBE_RECORD(vekc::ReportPhase, phase, transfers, copies, bytes)
CODEGEN_DESCRIBE_RECORD(vekc::Report, file, tile_count, exchange, machine, summary, operations, tiles, figures, phases,
                        memory)
