// What vekc says after format planning refuses a graph: the operation or input the error names,
// with its shapes and formats, and what to change.
#pragma once

#include <string>
#include <vector>

#include "codegen/mid/mid_graph.hpp"
#include "vekc/command_line.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {

// The notes of `error`, format planning's refusal of `prepared` (its file read, its graph built
// and its tile count fixed) under the run's catalogue. The error itself names only identifiers:
//
// - NoCandidate: the operation with its kind and result shape and the catalogue that has no plan
//   for it; each operand with its shape, the format it arrives in (from planning the operations
//   before it; not for operations in a loop body) and where it comes from; then the fix: the
//   extended catalogue when it has plans for the operation (--catalogue extended), else that no
//   catalogue has one for these shapes on this tile count.
// - MissingInputType: the input's name and shape, and the format the graph file must give it (for
//   a model file, the --input-format that gives it one).
//
// Other errors have no notes. Whatever the notes need and cannot have (a plan of the operations
// before, or an operation the graph does not hold) is left out; the notes never fail.
std::vector<std::string> planning_notes(const PlannedGraph& prepared, const Invocation& invocation,
                                        const codegen::mid::LoweringError& error);

// The failure of format planning: the error's text form, explained by its notes when it has any.
Problem planning_failure(const PlannedGraph& prepared, const Invocation& invocation,
                         const codegen::mid::LoweringError& error);

}  // namespace vekc
