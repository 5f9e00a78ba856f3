// Views of a planned graph for people: why each plan won, and a picture of the mid-level graph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codegen/mid.hpp"

namespace codegen::io {

// A format in a few words: precision, element order and memory class, then after `line_break`
// the tile count and each tiled axis as `axis/partitions`, with its block size and padding
// where they are not the plain ones, e.g. "F16 Amp(Left) VekStandard; 4 tiles: FromEnd(2)/4,
// FromEnd(1)/1 by 64 Zero".
std::string format_label(const codegen::mid::TensorFormat& format, std::string_view line_break);

// Every operator's usable plans, one line each with its catalogue position and its conversion,
// operator and total costs, the chosen plan marked with `*`, and under it what the plan asks of
// its operands. Operations appear in planning order, loop bodies where their loop stands.
std::string explanation_text(const std::vector<codegen::mid::PlanDecision>& decisions);

// The mid-level graph as a Graphviz digraph: inputs, operators, casts, rearrangements and loops
// as nodes of distinct shapes with their estimated costs, every value an edge labelled with its
// identifier, shape and format, and every loop body a cluster holding its argument nodes and
// operations, its yields drawn into the loop node. Node names come from identifiers, so the same
// graph always gives the same text.
std::string mid_graph_dot(const codegen::mid::MidGraph& graph);

}  // namespace codegen::io
