// The checker of mid-level graphs: what every graph that planning returns promises.
#pragma once

#include <expected>

#include "codegen/mid/mid_graph.hpp"
#include "codegen/support/invariant_error.hpp"

namespace codegen::mid {

// Checks `graph` and names the first broken invariant, in this order:
// - value i of the table has id i;
// - every value id named anywhere (inputs, operands, results, sequences, arguments, yields,
//   outputs) is in the table;
// - every value is defined once (an input, a result or a loop argument), and every operand,
//   sequence element, yield and output is defined before it is used, in its own scope: a loop
//   body sees its arguments and its own results, never the values outside it;
// - an operator carries a plan whose operator is the operation's; a conversion or a loop none;
// - a conversion has one input and one result, changes only what its kind says, and its from
//   and to match the formats of its input and result;
// - a loop's inputs are its carried then invariant values, it has one result per carried value,
//   its body one argument per input and per sequence and one yield per carried value, and every
//   sequence holds at least `count` values of one format, the format of its body argument; the
//   carried arguments, yields and results have the formats of the carried inputs and the
//   invariant arguments those of the invariant inputs.
// Linear in the size of the graph; tools run it on what they print in checked builds.
std::expected<void, InvariantError> verify(const MidGraph& graph);

}  // namespace codegen::mid
