// vekc report: the page, one HTML file with inline SVG and CSS and no script.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "vekc/report.hpp"

namespace vekc {

namespace place = codegen::place;
using codegen::text::to_string;

namespace {

// At most this many boxes of one tile's memory are drawn, and listed, the largest first; the
// JSON form holds them all.
constexpr std::size_t drawn_buffers = 2000;
// At most this many bars of exchange phases; consecutive phases share a bar beyond it.
constexpr std::size_t phase_bars = 400;

// Replaces the four characters that matter in element text and in the double-quoted attributes
// this page writes. Every other character passes through unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Figures with thin gaps between groups of digits.
std::string spaced(std::uint64_t value) { return grouped(value, "\u2009"); }

std::string hex(std::uint64_t value) {
    char text[24];
    // PRIx64 gives lowercase hex without padding, so 4096 prints as 0x1000.
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string number(double value) {
    char text[32];
    // All SVG coordinates and sizes are printed with one decimal.
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A colour from light to dark blue for `t` in [0, 1].
std::string shade(double t) {
    // Five colour stops, evenly spaced over [0, 1].
    static constexpr std::array<std::array<double, 3>, 5> stops = {{
        {247, 251, 255}, {198, 219, 239}, {107, 174, 214}, {33, 113, 181}, {8, 48, 107}}};
    // After clamping, t is scaled to the stop index, 0 to 4. Example: t = 0.6 becomes 2.4, so low
    // is 2 and f is 0.4, which lands 40% of the way from the third stop to the fourth.
    t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
    // Capping low at 3 keeps low + 1 in range. For t = 1, the scaled 4.0 gives low 3 and f 1,
    // which yields the last stop exactly.
    const std::size_t low = std::min<std::size_t>(static_cast<std::size_t>(t), stops.size() - 2);
    const double f = t - static_cast<double>(low);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(std::lround(stops[low][0] + f * (stops[low + 1][0] - stops[low][0]))),
                  static_cast<unsigned>(std::lround(stops[low][1] + f * (stops[low + 1][1] - stops[low][1]))),
                  static_cast<unsigned>(std::lround(stops[low][2] + f * (stops[low + 1][2] - stops[low][2]))));
    return text;
}

// A colour per operation, from a fixed palette.
const char* category(std::uint64_t key) {
    static constexpr std::array<const char*, 10> palette = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                                                            "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};
    // Keys wrap every 10 colours, so key 0 and key 10 get the same colour.
    return palette[key % palette.size()];
}

// One figure that can colour the tile grid. key names both its radio input and its grid div, and
// it must match a name in report.figures. field selects the value from each tile.
struct Figure {
    const char* key;
    const char* title;
    const char* unit;
    std::uint64_t ReportTile::*field;
};
// The first entry is the grid shown by default, because its radio input is the one written as
// checked.
constexpr std::array<Figure, 5> grid_figures = {{
    {"peak", "peak memory", "bytes", &ReportTile::peak},
    {"live_peak", "live peak", "bytes", &ReportTile::live_peak},
    {"bytes_received", "bytes received", "bytes", &ReportTile::bytes_received},
    {"kernel_runs", "kernel runs", "runs", &ReportTile::kernel_runs},
    {"work_entries", "work entries", "entries", &ReportTile::work_entries},
}};

// Returns the range stored under name. An unknown name gives a shared default range, which lets
// callers hold a reference in every case.
const TileRange& range_named(const Report& report, std::string_view name) {
    static const TileRange none{};
    for (const ReportFigure& figure : report.figures) {
        if (figure.figure == name) return figure.range;
    }
    return none;
}

// Builds the HTML page by appending each section to one string.
class Page {
public:
    Page(const Report& report, std::string_view dot, std::string_view dot_svg)
        : report_(report), dot_(dot), dot_svg_(dot_svg) {}

    std::string write() {
        // The order of sections here must match the order of the nav links written in head.
        head();
        summary();
        graph();
        tiles();
        for (const place::TileLayout& layout : report_.memory) memory(layout);
        exchanges();
        out_ += "</main>\n</body>\n</html>\n";
        // out_ is moved out, so each Page produces one page.
        return std::move(out_);
    }

private:
    void head() {
        // The file name comes from the invocation, so the title is escaped both times it is
        // written.
        const std::string title = "vekc report: " + report_.file + " on " + std::to_string(report_.tile_count) +
                                  " tile" + (report_.tile_count == 1 ? "" : "s");
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + escaped(title) +
                "</title>\n<style>\n"
                "body{font-family:system-ui,sans-serif;margin:0;color:#222;background:#fff}\n"
                "main{max-width:1100px;margin:0 auto;padding:1em 1.5em}\n"
                "nav{position:sticky;top:0;background:#f4f4f4;padding:.4em 1.5em;border-bottom:1px solid #ccc;z-index:1}\n"
                "nav a{margin-right:1.2em}\n"
                "h1{font-size:1.4em}h2{font-size:1.2em;border-bottom:1px solid #ccc;padding-bottom:.2em;margin-top:2em}\n"
                "table{border-collapse:collapse;font-size:.85em;margin:.6em 0}\n"
                "td,th{border:1px solid #ddd;padding:.15em .5em;text-align:right}\n"
                "th{background:#f4f4f4}td.l,th.l{text-align:left}\n"
                "tr:target{background:#ffe08a}\n"
                ".scroll{max-height:28em;overflow:auto;border:1px solid #eee}\n"
                ".graph{overflow:auto;max-height:36em;border:1px solid #eee}\n"
                ".graph svg{max-width:100%;height:auto}\n"
                "pre{font-size:.8em;overflow:auto}\n"
                ".chooser input{display:none}\n"
                ".chooser label{display:inline-block;padding:.2em .7em;border:1px solid #aaa;border-radius:3px;"
                "margin:0 .3em .5em 0;cursor:pointer}\n"
                ".grid{display:none}\n"
                ".boxes rect{fill-opacity:.75;stroke:#fff;stroke-width:.3}\n"
                "svg text{font-family:system-ui,sans-serif}\n";
        // A CSS-only chooser. When the radio input show-key is checked, the sibling div grid-key
        // after it is shown and the label right after it is highlighted. This needs the inputs,
        // labels and grid divs to be siblings in one .chooser div, with each label directly after
        // its input, as tiles() writes them.
        for (const Figure& figure : grid_figures) {
            out_ += std::string("#show-") + figure.key + ":checked~#grid-" + figure.key + "{display:block}\n#show-" +
                    figure.key + ":checked+label{background:#2171b5;color:#fff}\n";
        }
        out_ += "</style>\n</head>\n<body>\n<nav><a href=\"#summary\">summary</a><a href=\"#graph\">graph</a>"
                "<a href=\"#tiles\">tiles</a>";
        // One nav link per laid-out tile, matching the section ids that memory() writes.
        for (const place::TileLayout& layout : report_.memory) {
            const std::string tile = std::to_string(layout.memory.tile);
            out_ += "<a href=\"#memory-" + tile + "\">memory of tile " + tile + "</a>";
        }
        out_ += "<a href=\"#exchanges\">exchanges</a></nav>\n<main>\n<h1>" + escaped(title) + "</h1>\n";
    }

    void row(std::string_view name, const std::string& value) {
        // value is inserted without escaping. Callers pass numbers, hex addresses or fixed words.
        out_ += "<tr><th class=\"l\">" + std::string(name) + "</th><td>" + value + "</td></tr>\n";
    }

    void summary() {
        const io::TileSummary& s = report_.summary;
        const place::MachineDescription& machine = report_.machine;
        out_ += "<section id=\"summary\">\n<h2>Summary</h2>\n<table>\n";
        row("exchange", report_.exchange == codegen::low::ExchangeMode::Windows ? "windows" : "design");
        row("tiles", spaced(s.tile_count));
        row("tile memory", spaced(machine.tile_memory) + " bytes");
        row("data region", spaced(machine.data().size) + " bytes at " + hex(machine.data().start));
        row("estimated cost", spaced(s.estimated_cost));
        row("shards", spaced(s.shards));
        row("kernel runs", spaced(s.kernel_runs));
        row("views", spaced(s.views));
        row("work entries per tile", spaced(s.work_entries.min) + " / " + spaced(s.work_entries.median) + " / " +
                                         spaced(s.work_entries.max) + " (min / median / max)");
        row("exchange phases", spaced(s.exchange_phases));
        row("exchange copies", spaced(s.exchange_copies));
        row("bytes exchanged", spaced(s.exchanged_bytes));
        row("most bytes one tile receives", spaced(s.max_received_bytes));
        row("lower bound of bytes exchanged", spaced(s.lower_bound_bytes));
        std::size_t over = 0;
        // A tile is counted when the bytes it needs exceed the bytes it has available. Equal
        // values fit.
        for (const ReportTile& tile : report_.tiles) over += tile.needed > tile.available ? 1 : 0;
        row("tiles whose memory does not fit", spaced(over));
        out_ += "</table>\n</section>\n";
    }

    void graph() {
        out_ += "<section id=\"graph\">\n<h2>Planned graph</h2>\n";
        // An empty SVG means dot could not draw the graph, so the escaped DOT text is shown in its
        // place.
        if (!dot_svg_.empty()) {
            out_ += "<div class=\"graph\">\n";
            // The SVG comes from dot's own output and is inserted as is.
            out_ += dot_svg_;
            out_ += "\n</div>\n";
        } else {
            out_ += "<p>Graphviz's <code>dot</code> program was not found, so the graph is shown in DOT form.</p>\n<pre>" +
                    escaped(dot_) + "</pre>\n";
        }
        out_ += "<h3>Operations</h3>\n<div class=\"scroll\"><table>\n<tr><th>#</th><th class=\"l\">operation</th>"
                "<th class=\"l\">graph operation</th><th class=\"l\">plan</th><th>cost</th></tr>\n";
        for (const ReportOperation& operation : report_.operations) {
            // Two dots per level of depth indent a loop's body under its repeat row.
            out_ += "<tr><td>" + std::to_string(operation.index) + "</td><td class=\"l\">" +
                    std::string(2 * operation.depth, '.') + escaped(operation.kind) + "</td><td class=\"l\">" +
                    (operation.source ? escaped(to_string(*operation.source)) : std::string()) +
                    "</td><td class=\"l\">" + escaped(operation.plan) + "</td><td>" + spaced(operation.cost) +
                    "</td></tr>\n";
        }
        out_ += "</table></div>\n</section>\n";
    }

    void tiles() {
        const std::size_t count = report_.tiles.size();
        out_ += "<section id=\"tiles\">\n<h2>Tiles</h2>\n<p>Each square is a tile, coloured by the figure chosen; "
                "hover over a tile for its figures, click it for its row in the table below.</p>\n"
                "<div class=\"chooser\">\n";
        for (std::size_t f = 0; f < grid_figures.size(); ++f) {
            const Figure& figure = grid_figures[f];
            out_ += std::string("<input type=\"radio\" name=\"figure\" id=\"show-") + figure.key + "\"" +
                    (f == 0 ? " checked" : "") + "><label for=\"show-" + figure.key + "\">" + figure.title +
                    "</label>\n";
        }
        // Up to 64 tiles form a near-square grid of ceil(sqrt(count)) columns, at least 1. For
        // example, 10 tiles give 4 columns and 3 rows. Beyond 64 tiles the grid is always 64 wide,
        // so 1472 tiles give 23 rows.
        const std::size_t columns =
            count <= 64 ? std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count)))))
                        : 64;
        // Rows are rounded up, and zero tiles give zero rows.
        const std::size_t rows = count == 0 ? 0 : (count + columns - 1) / columns;
        // Cells shrink as the tile count grows: 44 px up to 64 tiles, 24 up to 256, and 15 beyond
        // that.
        const double cell = count <= 64 ? 44 : count <= 256 ? 24 : 15;
        const double width = static_cast<double>(columns) * cell;
        const double height = static_cast<double>(rows) * cell;
        for (const Figure& figure : grid_figures) {
            const TileRange& range = range_named(report_, figure.key);
            out_ += std::string("<div class=\"grid\" id=\"grid-") + figure.key + "\">\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    number(width + 2) + "\" height=\"" + number(height + 2) + "\" role=\"img\" aria-label=\"tiles by " +
                    figure.title + "\">\n";
            for (const ReportTile& tile : report_.tiles) {
                const std::uint64_t value = tile.*figure.field;
                // When every tile has the same value, all of them take the middle shade. This also
                // avoids dividing by zero.
                const double t = range.max == range.min ? 0.5
                                                        : static_cast<double>(value - range.min) /
                                                              static_cast<double>(range.max - range.min);
                // Position comes from the tile number, and the 1 px offset matches the 2 px added
                // to the SVG's size.
                const double x = 1 + static_cast<double>(tile.tile % columns) * cell;
                const double y = 1 + static_cast<double>(tile.tile / columns) * cell;
                // Each square links to its tile's row in the table below. A 1 px gap separates
                // neighbouring squares.
                out_ += "<a href=\"#tile-" + std::to_string(tile.tile) + "\"><rect x=\"" + number(x) + "\" y=\"" +
                        number(y) + "\" width=\"" + number(cell - 1) + "\" height=\"" + number(cell - 1) +
                        "\" fill=\"" + shade(t) + "\"><title>tile " + std::to_string(tile.tile) + ": " + figure.title + " " +
                        spaced(value) + " " + figure.unit + "</title></rect>";
                // Numbers are drawn only in the 44 px cells. White text is used on the darker
                // shades.
                if (cell >= 40) {
                    out_ += "<text x=\"" + number(x + cell / 2) + "\" y=\"" + number(y + cell / 2 + 4) +
                            "\" font-size=\"11\" text-anchor=\"middle\" fill=\"" + (t > 0.55 ? "#fff" : "#222") +
                            "\" pointer-events=\"none\">" + std::to_string(tile.tile) + "</text>";
                }
                out_ += "</a>\n";
            }
            out_ += "</svg>\n";
            legend(figure, range);
            out_ += "</div>\n";
        }
        // This closes the chooser div, which holds the inputs, the labels and every grid div, as
        // the CSS rules require.
        out_ += "</div>\n<h3>Every figure over the tiles</h3>\n<table>\n<tr><th class=\"l\">figure</th><th>min</th>"
                "<th>median</th><th>max</th></tr>\n";
        for (const ReportFigure& figure : report_.figures) {
            out_ += "<tr><td class=\"l\">" + escaped(figure.figure) + "</td><td>" + spaced(figure.range.min) +
                    "</td><td>" + spaced(figure.range.median) + "</td><td>" + spaced(figure.range.max) + "</td></tr>\n";
        }
        out_ += "</table>\n<h3>Every tile</h3>\n<div class=\"scroll\"><table>\n<tr><th>tile</th><th>peak</th>"
                "<th>live peak</th><th>needed</th><th>available</th><th>received</th><th>sent</th>"
                "<th>lower bound</th><th>kernel runs</th><th>work entries</th></tr>\n";
        for (const ReportTile& tile : report_.tiles) {
            // The row id is the target of the grid's links, and the tr:target rule highlights the
            // row that was clicked.
            out_ += "<tr id=\"tile-" + std::to_string(tile.tile) + "\"><td>" + std::to_string(tile.tile) + "</td><td>" +
                    spaced(tile.peak) + "</td><td>" + spaced(tile.live_peak) + "</td><td>" + spaced(tile.needed) +
                    "</td><td>" + spaced(tile.available) + "</td><td>" + spaced(tile.bytes_received) + "</td><td>" +
                    spaced(tile.bytes_sent) + "</td><td>" + spaced(tile.lower_bound_bytes) + "</td><td>" +
                    spaced(tile.kernel_runs) + "</td><td>" + spaced(tile.work_entries) + "</td></tr>\n";
        }
        out_ += "</table></div>\n</section>\n";
    }

    // Draws a 400 px colour bar for the figure with its min, max and median marked. The median's
    // position uses the same mapping as the grid, so it matches the tile colours.
    void legend(const Figure& figure, const TileRange& range) {
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"52\" role=\"img\" aria-label=\"legend\">\n"
                "<defs><linearGradient id=\"scale-" + std::string(figure.key) + "\">";
        for (int i = 0; i <= 4; ++i) {
            // The stops at 0, 25, 50, 75 and 100% are shade at quarters, which are exactly the
            // five stops of shade's table.
            out_ += "<stop offset=\"" + std::to_string(25 * i) + "%\" stop-color=\"" + shade(i / 4.0) + "\"/>";
        }
        out_ += "</linearGradient></defs>\n<rect x=\"10\" y=\"4\" width=\"400\" height=\"14\" fill=\"url(#scale-" +
                std::string(figure.key) + ")\" stroke=\"#999\"/>\n";
        const double median_t = range.max == range.min ? 0.5
                                                       : static_cast<double>(range.median - range.min) /
                                                             static_cast<double>(range.max - range.min);
        // The median's label goes below the others, which it may meet.
        const auto mark = [&](double t, const std::string& text, const char* anchor, int y) {
            // t runs from 0 to 1 over the bar, which starts at x = 10 and is 400 px wide.
            const double x = 10 + 400 * t;
            // The tick ends 12 px above its label, so min and max ticks reach y = 20 and the
            // median's reaches 34.
            out_ += "<line x1=\"" + number(x) + "\" x2=\"" + number(x) + "\" y1=\"2\" y2=\"" + std::to_string(y - 12) +
                    "\" stroke=\"#000\"/><text x=\"" + number(x) + "\" y=\"" + std::to_string(y) +
                    "\" font-size=\"11\" text-anchor=\"" + anchor + "\">" + escaped(text) + "</text>\n";
        };
        mark(0, "min " + spaced(range.min), "start", 32);
        mark(1, "max " + spaced(range.max) + " " + figure.unit, "end", 32);
        // Near either end the median's label is anchored inward so it stays within the 420 px
        // width.
        mark(median_t, "median " + spaced(range.median), median_t < 0.2 ? "start" : median_t > 0.8 ? "end" : "middle", 46);
        out_ += "</svg>\n";
    }

    // Draws one tile's memory over program order, plus tables of the shards live at the peak and
    // of every shard kept for drawing.
    void memory(const place::TileLayout& layout) {
        const place::TileMemory& memory = layout.memory;
        const std::string tile = std::to_string(memory.tile);
        out_ += "<section id=\"memory-" + tile + "\">\n<h2>Memory of tile " + tile + "</h2>\n<p>Program order runs "
                "left to right (position 0 holds the inputs, position " + std::to_string(layout.steps + 1) +
                " the outputs); each box is a shard from the step that first writes it to the step that last reads "
                "it, at its address and with its size. The line is the live bytes; the dashed lines mark the peak "
                "and where the live bytes peak. Peak " + spaced(memory.peak) + " bytes, live peak " +
                spaced(memory.live_peak) + " bytes at position " + std::to_string(layout.peak_position) +
                ", tables " + spaced(memory.tables) + " bytes, needed " + spaced(memory.needed) + " of " +
                spaced(memory.available) + " bytes.</p>\n";

        // The largest boxes, in lifetime order.
        std::vector<std::size_t> order(layout.buffers.size());
        // Start from every buffer's index.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (order.size() > drawn_buffers) {
            // Above the cap, buffers are sorted by planned bytes, largest first, with ties broken
            // by index so the choice is repeatable.
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const std::uint64_t bytes_a = layout.buffers[a].planned_bytes, bytes_b = layout.buffers[b].planned_bytes;
                return bytes_a != bytes_b ? bytes_a > bytes_b : a < b;
            });
            // Only the largest drawn_buffers are kept.
            order.resize(drawn_buffers);
            // Sorting the kept indices again restores the original buffer order for drawing and
            // listing.
            std::sort(order.begin(), order.end());
        }
        const double left = 90, top = 14, width = 860, height = 380;
        // There are steps + 2 columns, because position 0 holds the inputs and position steps + 1
        // the outputs.
        const double positions = static_cast<double>(layout.steps) + 2;
        // scale maps the peak to the plot's full height. A zero peak makes scale 0, so every box
        // falls back to the 0.5 px minimum height at the bottom.
        const double scale = memory.peak == 0 ? 0 : height / static_cast<double>(memory.peak);
        // Offsets grow upward: offset 0 is the bottom edge, top + height.
        const auto y_of = [&](std::uint64_t offset) { return top + height - static_cast<double>(offset) * scale; };
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(left + width + 20) + "\" height=\"" +
                number(top + height + 40) + "\" role=\"img\" aria-label=\"memory of tile " + tile + "\">\n<rect x=\"" +
                number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(width) + "\" height=\"" + number(height) +
                "\" fill=\"#fafafa\" stroke=\"#999\"/>\n<g class=\"boxes\">\n";
        for (const std::size_t i : order) {
            const place::PlacedBuffer& buffer = layout.buffers[i];
            const std::uint64_t offset = buffer.address - layout.shard_base;
            // Example: with 8 steps there are 10 columns of 86 px. A buffer from position 2 to 4
            // starts at x = 90 + 172 = 262 and is 258 px wide.
            const double x = left + width * static_cast<double>(buffer.first) / positions;
            // last is inclusive, hence the + 1. The 0.5 px floor keeps tiny boxes visible.
            const double w = std::max(0.5, width * static_cast<double>(buffer.last + 1 - buffer.first) / positions);
            const double h = std::max(0.5, static_cast<double>(buffer.planned_bytes) * scale);
            // An SVG rect grows downward, so its y is the box's upper edge, at offset plus size.
            const double y = y_of(offset + buffer.planned_bytes);
            // Operation indices are shifted by one so that key 0 is left for buffers with no
            // operation.
            const std::uint64_t key = buffer.buffer.operation ? buffer.buffer.operation->index() + 1 : 0;
            out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
                    number(h) + "\" fill=\"" + category(key) + "\"><title>" + escaped(buffer_text(buffer)) + "</title></rect>\n";
        }
        out_ += "</g>\n";
        // Live bytes at every position, and the peak's marks.
        if (!layout.live_bytes.empty() && memory.peak > 0) {
            out_ += "<polyline fill=\"none\" stroke=\"#000\" stroke-width=\"1\" points=\"";
            for (std::size_t p = 0; p < layout.live_bytes.size(); ++p) {
                const double y = y_of(layout.live_bytes[p]);
                // Each position adds a flat segment across its column, so consecutive points form
                // steps.
                out_ += number(left + width * static_cast<double>(p) / positions) + "," + number(y) + " " +
                        number(left + width * static_cast<double>(p + 1) / positions) + "," + number(y) + " ";
            }
            out_ += "\"/>\n";
        }
        // The peak marker sits at the middle of the peak position's column.
        const double peak_x = left + width * (static_cast<double>(layout.peak_position) + 0.5) / positions;
        // Since scale maps the peak to the plot's top edge, the horizontal dashed line is drawn
        // along that edge.
        out_ += "<line x1=\"" + number(peak_x) + "\" x2=\"" + number(peak_x) + "\" y1=\"" + number(top) + "\" y2=\"" +
                number(top + height) + "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n<line x1=\"" + number(left) +
                "\" x2=\"" + number(left + width) + "\" y1=\"" + number(top) + "\" y2=\"" + number(top) +
                "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n";
        out_ += "<text x=\"" + number(left - 6) + "\" y=\"" + number(top + 4) + "\" font-size=\"11\" text-anchor=\"end\">" +
                spaced(memory.peak) + "</text>\n<text x=\"" + number(left - 6) + "\" y=\"" + number(top + height) +
                "\" font-size=\"11\" text-anchor=\"end\">0</text>\n<text x=\"" + number(peak_x) + "\" y=\"" +
                number(top + height + 14) + "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#d62728\">live peak " +
                spaced(memory.live_peak) + " at position " + std::to_string(layout.peak_position) + "</text>\n<text x=\"" +
                number(left + width / 2) + "\" y=\"" + number(top + height + 32) +
                "\" font-size=\"11\" text-anchor=\"middle\">program order (positions 0 to " +
                std::to_string(layout.steps + 1) + "); bytes above the shards' start " + hex(layout.shard_base) +
                "</text>\n</svg>\n";

        out_ += "<h3>Largest shards live at the peak</h3>\n<table>\n<tr><th class=\"l\">value</th>"
                "<th class=\"l\">operation</th><th>bytes</th></tr>\n";
        // memory.largest comes from memory planning and is not limited by drawn_buffers.
        for (const place::LiveBuffer& buffer : memory.largest) {
            out_ += "<tr><td class=\"l\">" + escaped(value_name(buffer)) + "</td><td class=\"l\">" +
                    (buffer.operation ? escaped(to_string(*buffer.operation)) : std::string()) + "</td><td>" +
                    spaced(buffer.bytes) + "</td></tr>\n";
        }
        out_ += "</table>\n<h3>Every shard</h3>\n";
        // The note appears only when the cap dropped some buffers.
        if (order.size() < layout.buffers.size()) {
            out_ += "<p>The " + spaced(order.size()) + " largest of " + spaced(layout.buffers.size()) +
                    " shards are drawn and listed; <code>--format json</code> gives them all.</p>\n";
        }
        out_ += "<div class=\"scroll\"><table>\n<tr><th class=\"l\">value</th><th class=\"l\">operation</th>"
                "<th>shard</th><th>address</th><th>bytes</th><th>first</th><th>last</th></tr>\n";
        // The table lists the same buffers as the drawing, in the same order.
        for (const std::size_t i : order) {
            const place::PlacedBuffer& buffer = layout.buffers[i];
            out_ += "<tr><td class=\"l\">" + escaped(value_name(buffer.buffer)) + (buffer.scratch ? " (scratch)" : "") +
                    "</td><td class=\"l\">" +
                    (buffer.buffer.operation ? escaped(to_string(*buffer.buffer.operation)) : std::string()) +
                    "</td><td>" + std::to_string(buffer.buffer.shard.index()) + "</td><td>" + hex(buffer.address) +
                    "</td><td>" + spaced(buffer.planned_bytes) + "</td><td>" + std::to_string(buffer.first) +
                    "</td><td>" + std::to_string(buffer.last) + "</td></tr>\n";
        }
        out_ += "</table></div>\n</section>\n";
    }

    static std::string value_name(const place::LiveBuffer& buffer) {
        // An empty name falls back to the value's own text form.
        return buffer.name.empty() ? to_string(buffer.value) : buffer.name;
    }

    static std::string buffer_text(const place::PlacedBuffer& buffer) {
        // Hover text for one box: its name, size, address, position range and operation.
        std::string text = value_name(buffer.buffer) + (buffer.scratch ? " (scratch)" : "") + ": " +
                           spaced(buffer.planned_bytes) + " bytes at " + hex(buffer.address) + ", positions " +
                           std::to_string(buffer.first) + " to " + std::to_string(buffer.last);
        if (buffer.buffer.operation) text += ", for " + to_string(*buffer.buffer.operation);
        return text;
    }

    void exchanges() {
        const io::TileSummary& s = report_.summary;
        out_ += "<section id=\"exchanges\">\n<h2>Exchange phases</h2>\n<p>" + spaced(report_.phases.size()) +
                " phases move " + spaced(s.exchanged_bytes) + " bytes; the runs need at least " +
                spaced(s.lower_bound_bytes) + " bytes moved (the lower bound over the whole program). The most one "
                "tile receives is " + spaced(s.max_received_bytes) + " bytes.</p>\n";
        const std::size_t count = report_.phases.size();
        if (count > 0) {
            // Phases per bar is count / 400, rounded up. For example, 1000 phases give 3 per bar.
            const std::size_t per_bar = (count + phase_bars - 1) / phase_bars;
            // The bar count is rounded up too, so 1000 phases make 334 bars, and the last bar
            // holds only phase 999.
            const std::size_t bars = (count + per_bar - 1) / per_bar;
            std::vector<std::uint64_t> sums(bars, 0);
            std::uint64_t most = 0;
            // Each bar's height is the total bytes of the phases it covers.
            for (std::size_t i = 0; i < count; ++i) sums[i / per_bar] += report_.phases[i].bytes;
            for (const std::uint64_t sum : sums) most = std::max(most, sum);
            const double left = 90, top = 10, width = 860, height = 200;
            const double bar = width / static_cast<double>(bars);
            out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(left + width + 20) + "\" height=\"" +
                    number(top + height + 36) + "\" role=\"img\" aria-label=\"bytes per exchange phase\">\n<rect x=\"" +
                    number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(width) + "\" height=\"" +
                    number(height) + "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
            for (std::size_t b = 0; b < bars; ++b) {
                // Heights are relative to the fullest bar. If every bar is zero, all heights are
                // zero and nothing divides by zero.
                const double h = most == 0 ? 0 : height * static_cast<double>(sums[b]) / static_cast<double>(most);
                const std::size_t first = b * per_bar;
                // Capped at the final phase, so a short last bar reports only the phases it has.
                const std::size_t last = std::min(count, first + per_bar) - 1;
                const std::string what = (first == last ? "phase " + std::to_string(first)
                                                        : "phases " + std::to_string(first) + " to " + std::to_string(last)) +
                                         ": " + spaced(sums[b]) + " bytes";
                out_ += "<rect x=\"" + number(left + bar * static_cast<double>(b)) + "\" y=\"" + number(top + height - h) +
                        "\" width=\"" + number(std::max(0.5, bar - (bar > 3 ? 1 : 0))) + "\" height=\"" + number(h) +
                        "\" fill=\"#2171b5\"><title>" + escaped(what) + "</title></rect>\n";
            }
            out_ += "<text x=\"" + number(left - 6) + "\" y=\"" + number(top + 10) + "\" font-size=\"11\" "
                    "text-anchor=\"end\">" + spaced(most) + "</text>\n<text x=\"" + number(left - 6) + "\" y=\"" +
                    number(top + height) + "\" font-size=\"11\" text-anchor=\"end\">0</text>\n<text x=\"" +
                    number(left + width / 2) + "\" y=\"" + number(top + height + 24) +
                    "\" font-size=\"11\" text-anchor=\"middle\">exchange phases in program order" +
                    (per_bar > 1 ? " (" + std::to_string(per_bar) + " to a bar)" : std::string()) + "; bytes</text>\n</svg>\n";
        }
        out_ += "<div class=\"scroll\"><table>\n<tr><th>phase</th><th>transfers</th><th>copies</th><th>bytes</th></tr>\n";
        // The table always lists every phase, even when phases share bars in the chart.
        for (const ReportPhase& phase : report_.phases) {
            out_ += "<tr><td>" + std::to_string(phase.phase) + "</td><td>" + spaced(phase.transfers) + "</td><td>" +
                    spaced(phase.copies) + "</td><td>" + spaced(phase.bytes) + "</td></tr>\n";
        }
        out_ += "</table></div>\n</section>\n";
    }

    // Held by reference and view, so the report and both strings must outlive the Page.
    const Report& report_;
    std::string_view dot_;
    std::string_view dot_svg_;
    // Accumulates the page as it is built. write moves it out when the page is done.
    std::string out_;
};

}  // namespace

std::string report_page(const Report& report, std::string_view dot, std::string_view dot_svg) {
    // The Page is a temporary, so the references it holds only need to last for this call.
    return Page(report, dot, dot_svg).write();
}

}  // namespace vekc
