// Graph files: every fault of the file is one input error naming its place, and a good file
// builds exactly the graph the library's own calls build.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/io/graph_file.hpp"
#include "codegen/io/json.hpp"
#include "codegen/mid.hpp"
#include "vekc/commands.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// Runs the graph command in process, with the file text as standard input, which "-" names.
Outcome run_graph_command(const std::string& file) {
    std::istringstream input(file);
    const std::vector<std::string_view> arguments = {"graph", "-"};
    return run_vekc(arguments, input);
}

// Reused by many cases: a [4, 8] host input and an [8, 8] parameter, so gemm of x by w is valid
// and gives [4, 8].
const std::string x_input = R"({"name": "x", "kind": "Host", "shape": [4, 8]})";
const std::string w_input = R"({"name": "w", "kind": "Parameter", "shape": [8, 8]})";

// Builds the top-level object. extra is pasted after outputs with no separator, so it must be
// empty or begin with a comma.
std::string graph_file(const std::string& inputs, const std::string& operations, const std::string& outputs = "[]",
                       const std::string& extra = "") {
    return R"({"inputs": [)" + inputs + R"(], "operations": [)" + operations + R"(], "outputs": )" + outputs + extra +
           "}";
}

// x, w, a sequence "s" of [w, w] and a repeat over it, with the given fields replaced.
std::string repeat_file(const std::string& repeat_fields) {
    // The sequence s holds two values, so a repeat count above 2 runs past its end; the library
    // reports ShortSequence for this below.
    return graph_file(x_input + ", " + w_input,
                      R"({"op": "value_sequence", "name": "s", "values": ["w", "w"]}, {"op": "repeat", )" +
                          repeat_fields + "}");
}
// The body sees h for the carried x and v for each element of s. gemm of [4, 8] by [8, 8] gives
// [4, 8], so g fits as x's next value. Arguments are listed as carried, then invariant, then
// iterated names, here 1 + 0 + 1 = 2.
const std::string repeat_fields =
    R"("count": 2, "carried": ["x"], "invariants": [], "iterated": ["s"], "arguments": ["h", "v"], )"
    R"("body": [{"op": "gemm", "inputs": ["h", "v"], "result": "g"}], "yields": ["g"], "results": ["r"])";

// Replaces the first occurrence only. A pattern that is not found fails the test, so no case runs
// on unchanged text by mistake.
std::string with(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(GraphFile, EveryFaultOfTheFileIsOneInputErrorNamingItsPlace) {
    // Every unsigned 32-bit field shares this message, followed by the value found.
    const std::string unsigned32 = "expected an integer from 0 to 4294967295, found ";
    // A valid file. Most cases break it in one place through with.
    const std::string good = graph_file(x_input + ", " + w_input,
                                        R"({"op": "gemm", "inputs": ["x", "w"], "result": "y"})", R"(["y"])");
    // Positions count characters on the line. In {"inputs": [} the '}' is the 13th character.
    // {"inputs": with its space takes 11 characters and the object is level 1, so bracket k opens
    // level k + 1 at column 11 + k. The 128th bracket, at column 139, is the first past 128
    // levels.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The text itself.
        {"", "line 1, column 1: the input is empty; expected a JSON value"},
        {R"({"inputs": [})", "line 1, column 13: unexpected character '}'; expected a value"},
        {with(good, R"("outputs")", R"("inputs")"), R"(line 1, column 184: duplicate key "inputs")"},
        {with(good, "\"x\"", "\"x\xff\""), "line 1, column 24: invalid UTF-8 (byte 0xFF)"},
        {R"({"inputs": )" + std::string(300, '[') + std::string(300, ']') + "}",
         "line 1, column 139: nesting deeper than 128 levels"},
        // Top level.
        {"[]", "top level: expected an object, found an array"},
        {with(good, R"("outputs")", R"("extra": 1, "outputs")"), R"(top level: unknown field "extra")"},
        {R"({"inputs": [], "outputs": []})", R"(top level: missing field "operations")"},
        {with(good, "{", R"({"tile_count": -1, )"), "tile_count: expected an integer from 0 to 65535, found -1"},
        {with(good, "{", R"({"tile_count": 65536, )"), "tile_count: expected an integer from 0 to 65535, found 65536"},
        {with(good, "{", R"({"tile_count": "4", )"),
         "tile_count: expected an integer from 0 to 65535, found a string"},
        // Inputs.
        {with(good, "[4, 8]", "[4, -8]"), "inputs[0].shape[1]: " + unsigned32 + "-8"},
        {with(good, "[4, 8]", "[4294967296]"), "inputs[0].shape[0]: " + unsigned32 + "4294967296"},
        {with(good, "[4, 8]", R"("4x8")"), "inputs[0].shape: expected an array, found a string"},
        {with(good, R"("Host")", R"("Device")"), R"(inputs[0].kind: unknown value "Device"; expected "Host" or "Parameter")"},
        {with(good, R"("x", "kind")", R"(7, "kind")"), "inputs[0].name: expected a name (a string), found a number (7)"},
        {with(good, R"("shape": [4, 8])", R"("shape": [4, 8], "size": 32)"), R"(inputs[0]: unknown field "size")"},
        {with(good, R"(, "shape": [4, 8])", ""), R"(inputs[0]: missing field "shape")"},
        {with(good, R"("w", "kind")", R"("x", "kind")"), R"(inputs[1].name: name "x" is already defined at inputs[0].name)"},
        {with(good, R"([4, 8]})", R"([4, 8], "format": {"precision": "F16", "layout": "rows"}})"),
         R"(inputs[0].format.layout: unknown layout "rows"; expected "row_sharded", "head_sharded", "replicated", )"
         R"("amp_output", {"amp_left": inner}, {"amp_right": inner} or the JSON form of a Layout)"},
        {with(good, R"([4, 8]})", R"([4, 8], "format": {"precision": "F16", "layout": {"amp_left": 70000}}})"),
         "inputs[0].format.layout.amp_left: expected an integer from 0 to 65535, found 70000"},
        {with(good, R"([4, 8]})", R"([4, 8], "format": {"precision": "F16", "layout": {"order": "RowMajor", "amp_right": 8}}})"),
         R"(inputs[0].format.layout: {"amp_right": inner} takes no other member)"},
        {with(good, R"([4, 8]})", R"([4, 8], "format": {"precision": "F64", "layout": "replicated"}})"),
         R"(inputs[0].format.precision: unknown variant "F64"; expected "F8F143", "F16" or "F32")"},
        {with(good, R"([4, 8]})", R"([4, 8], "format": {"layout": "replicated"}})"),
         R"(inputs[0].format: missing field "precision")"},
        // Operations and names.
        {graph_file(x_input + ", " + w_input,
                    R"({"op": "gemm", "inputs": ["x", "w"], "result": "y"}, {"op": "gelu", "inputs": ["y"], "result": "z"},
                       {"op": "add", "inputs": ["z", "q"], "result": "r"})"),
         R"(operations[2].inputs[1]: unknown value name "q")"},
        {graph_file(x_input, R"({"op": "gelu", "inputs": ["z"], "result": "y"}, {"op": "gelu", "inputs": ["x"], "result": "z"})"),
         R"(operations[0].inputs[0]: unknown value name "z")"},
        {graph_file(x_input, R"({"op": "gelu", "inputs": ["y"], "result": "y"})"),
         R"(operations[0].inputs[0]: unknown value name "y")"},
        {with(good, R"(["x", "w"])", R"(["x", "w", "x"])"), "operations[0].inputs: gemm takes 2 inputs, found 3"},
        {graph_file(x_input, R"({"op": "gelu", "inputs": ["x", "x"], "result": "y"})"),
         "operations[0].inputs: gelu takes 1 input, found 2"},
        {graph_file(x_input, R"({"op": "flash_attention", "inputs": [], "result": "y"})"),
         "operations[0].inputs: flash_attention takes 3 inputs, found 0"},
        {with(good, R"("gemm")", R"("matmul")"),
         R"(operations[0].op: unknown operation "matmul"; expected "gemm", "add", "gelu", "flash_attention", )"
         R"("value_sequence" or "repeat")"},
        // Functions of the operator families, with their attributes.
        {graph_file(x_input, R"({"op": "sub", "inputs": ["x"], "result": "y"})"), "operations[0].inputs: sub takes 2 inputs, found 1"},
        {graph_file(x_input, R"({"op": "relu", "inputs": ["x"], "alpha": 1, "result": "y"})"),
         R"(operations[0]: unknown field "alpha")"},
        {graph_file(x_input, R"({"op": "leaky_relu", "inputs": ["x"], "alpha": "big", "result": "y"})"),
         "operations[0].alpha: expected a number, found a string"},
        {graph_file(x_input, R"({"op": "reduce_mean", "inputs": ["x"], "result": "y"})"),
         R"(operations[0]: missing field "axes")"},
        {graph_file(x_input, R"({"op": "softmax", "inputs": ["x"], "axes": [1], "result": "y"})"),
         R"(operations[0]: unknown field "axes")"},
        {graph_file(x_input, R"({"op": "reduce_sum", "inputs": ["x"], "axes": [-1], "result": "y"})"),
         "operations[0].axes[0]: " + unsigned32 + "-1"},
        {with(good, R"("op": "gemm", )", ""), R"(operations[0]: missing field "op")"},
        {with(good, R"("op": "gemm")", R"("op": ["gemm"])"), "operations[0].op: expected an operation name, found an array"},
        {with(good, R"("result": "y")", R"("result": "y", "output": "y")"), R"(operations[0]: unknown field "output")"},
        {with(good, R"("result": "y")", R"("result": "x")"), R"(operations[0].result: name "x" is already defined at inputs[0].name)"},
        {with(good, R"(["y"])", R"(["y", "nope"])"), R"(outputs[1]: unknown value name "nope")"},
        {with(good, R"(["y"])", R"("y")"), "outputs: expected an array, found a string"},
        // Sequences and repeats.
        {graph_file(w_input, R"({"op": "value_sequence", "name": "s", "values": ["w"]}, {"op": "add", "inputs": ["s", "w"], "result": "y"})"),
         R"(operations[1].inputs[0]: "s" names a value sequence, not a value)"},
        {graph_file(w_input, R"({"op": "value_sequence", "name": "s", "values": ["s"]})"),
         R"(operations[0].values[0]: unknown value name "s")"},
        {graph_file(w_input, R"({"op": "value_sequence", "name": "w", "values": []})"),
         R"(operations[0].name: name "w" is already defined at inputs[0].name)"},
        {repeat_file(with(repeat_fields, R"("iterated": ["s"])", R"("iterated": ["w"])")),
         R"(operations[1].iterated[0]: "w" names a value, not a value sequence)"},
        {repeat_file(with(repeat_fields, R"("iterated": ["s"])", R"("iterated": ["t"])")),
         R"(operations[1].iterated[0]: unknown sequence name "t")"},
        {repeat_file(with(repeat_fields, R"("count": 2)", R"("count": -2)")), "operations[1].count: " + unsigned32 + "-2"},
        {repeat_file(with(repeat_fields, R"(["h", "v"])", R"(["h"])")),
         "operations[1].arguments: expected 2 names (1 carried, 0 invariant, 1 iterated), found 1"},
        {repeat_file(with(repeat_fields, R"(["h", "v"])", R"(["h", "x"])")),
         R"(operations[1].arguments[1]: name "x" is already defined at inputs[0].name)"},
        {repeat_file(with(repeat_fields, R"("results": ["r"])", R"("results": [])")),
         "operations[1].results: expected 1 name, one per carried value, found 0"},
        {repeat_file(with(repeat_fields, R"("results": ["r"])", R"("results": ["g"])")),
         R"(operations[1].results[0]: name "g" is already defined at operations[1].body[0].result)"},
        {repeat_file(with(repeat_fields, R"("op": "gemm", "inputs": ["h", "v"])", R"("op": "gelu", "inputs": ["h"])")),
         R"(operations[1].body[0].op: a repeat body holds only "add" and "gemm", found "gelu")"},
        {repeat_file(with(repeat_fields, R"({"op": "gemm")", R"({"op": "repeat")")),
         R"(operations[1].body[0].op: a repeat body holds only "add" and "gemm", found "repeat")"},
        {repeat_file(with(repeat_fields, R"("yields": ["g"])", R"("yields": ["q"])")),
         R"(operations[1].yields[0]: unknown value name "q")"},
        {repeat_file(with(repeat_fields, R"("yields": ["g"], )", "")), R"(operations[1]: missing field "yields")"},
        // The whole file is checked before the library sees it: the first operation would be
        // refused by shape inference, yet the fault of the file is what is reported.
        {graph_file(x_input, R"({"op": "gemm", "inputs": ["x", "x"], "result": "y"}, {"op": "gelu", "inputs": ["q"], "result": "z"})"),
         R"(operations[1].inputs[0]: unknown value name "q")"},
        // Candidates are read in their JSON form.
        {with(good, R"("outputs": ["y"])", R"("outputs": ["y"], "operator_candidates": [{"operator": "Gelu"}])"),
         R"(operator_candidates[0]: missing field "dispatch")"},
        {with(good, R"("outputs": ["y"])", R"("outputs": ["y"], "operator_candidates": {})"),
         "operator_candidates: expected an array, found an object"},
    };
    // Every fault of the file exits with status 1, prints nothing on standard output, and writes
    // one line on standard error under the input stage.
    for (const auto& [file, error] : cases) {
        const Outcome outcome = run_graph_command(file);
        EXPECT_EQ(outcome.status, 1) << file;
        EXPECT_EQ(outcome.standard_output, "") << file;
        EXPECT_EQ(outcome.standard_error, "error: input: " + error + "\n") << file;
    }
}

TEST(GraphFile, HugeInputIsRefusedBeforeParsing) {
    // 64 << 20 is 67108864, the limit the message names. One byte more, all spaces, is refused by
    // its size before any parsing.
    const Outcome outcome = run_graph_command(std::string((std::size_t{64} << 20) + 1, ' '));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error, "error: input: standard input is larger than the limit of 67108864 bytes\n");
}

// The three stages a graph file passes through: JSON parsing, reading the file's fields, and
// building through the library. Each error becomes text, so a failed ASSERT shows which stage
// refused.
std::expected<BuiltGraph, std::string> build(const std::string& text) {
    const auto document = parse_json(text);
    if (!document) return std::unexpected(to_string(document.error()));
    const auto file = read_graph_file(*document);
    if (!file) return std::unexpected(file.error().text);
    auto built = build_graph(*file);
    if (!built) return std::unexpected(to_string(built.error()));
    return std::move(*built);
}

TEST(GraphFile, FilesBuildTheGraphOfTheLibrarysOwnCalls) {
    // The graph built directly with the library's calls serves as the reference.
    graph::ComputeGraph overview;
    const graph::ValueId x = *overview.host_input("x", {64, 128});
    const graph::ValueId w = *overview.parameter("w", {128, 256});
    const graph::ValueId z = *overview.gelu(*overview.gemm(x, w));
    ASSERT_TRUE(overview.set_outputs({z}).has_value());
    const auto built_overview = build(R"({"inputs": [
        {"name": "x", "kind": "Host", "shape": [64, 128]}, {"name": "w", "kind": "Parameter", "shape": [128, 256]}],
        "operations": [{"op": "gemm", "inputs": ["x", "w"], "result": "y"}, {"op": "gelu", "inputs": ["y"], "result": "z"}],
        "outputs": ["z"]})");
    ASSERT_TRUE(built_overview.has_value()) << built_overview.error();
    // Equal graphs, ids included, show that the file builds exactly what the calls build.
    EXPECT_EQ(built_overview->graph, overview);
    // The file's inputs get ValueIds in the order they are listed, the same ids the direct calls
    // returned.
    EXPECT_EQ(built_overview->inputs, (std::vector<graph::ValueId>{x, w}));

    // Sequences, repeats with all three kinds of argument, a body of two operations, and values
    // named before and after the repeat; the key order inside an entry does not matter.
    graph::ComputeGraph looped;
    const graph::ValueId h = *looped.host_input("h", {4, 16});
    const graph::ValueId b = *looped.parameter("b", {4, 16});
    std::vector<graph::ValueId> weights;
    for (const char* name : {"w0", "w1", "w2"}) weights.push_back(*looped.parameter(name, {16, 16}));
    const graph::ValueSequenceId sequence = *looped.value_sequence("weights", weights);
    // Three rounds with h carried, b invariant and the three weights iterated. The body returns
    // the sum of the gemm product and the invariant.
    const auto results = looped.repeat(
        3, {h}, {b}, {sequence}, [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
            const graph::ValueId product = *body.gemm(arguments.carried[0], arguments.iterated[0]);
            return std::expected<std::vector<graph::ValueId>, graph::GraphError>(
                std::vector{*body.add(product, arguments.invariants[0])});
        });
    ASSERT_TRUE(results.has_value());
    // A value defined after the repeat and built from its result. The file's "out" entry after the
    // repeat must resolve "r" the same way.
    const graph::ValueId out = *looped.add((*results)[0], b);
    ASSERT_TRUE(looped.set_outputs({out, (*results)[0]}).has_value());
    // The file lists outputs first and orders keys differently within entries, yet builds an equal
    // graph.
    const auto built_looped = build(R"({"outputs": ["out", "r"], "inputs": [
        {"name": "h", "kind": "Host", "shape": [4, 16]}, {"name": "b", "kind": "Parameter", "shape": [4, 16]},
        {"name": "w0", "kind": "Parameter", "shape": [16, 16]}, {"name": "w1", "kind": "Parameter", "shape": [16, 16]},
        {"name": "w2", "kind": "Parameter", "shape": [16, 16]}],
        "operations": [{"op": "value_sequence", "values": ["w0", "w1", "w2"], "name": "weights"},
          {"results": ["r"], "yields": ["sum"], "op": "repeat", "count": 3, "carried": ["h"], "invariants": ["b"],
           "iterated": ["weights"], "arguments": ["state", "bias", "weight"],
           "body": [{"op": "gemm", "inputs": ["state", "weight"], "result": "product"},
                    {"op": "add", "inputs": ["product", "bias"], "result": "sum"}]},
          {"op": "add", "inputs": ["r", "b"], "result": "out"}]})");
    ASSERT_TRUE(built_looped.has_value()) << built_looped.error();
    EXPECT_EQ(built_looped->graph, looped);
}

TEST(GraphFile, LibraryRefusalsKeepTheirStageAndText) {
    // Each file passes every check of the file and is refused by the library, whose error text is
    // printed unchanged under the graph stage. A count of 3 over a two-value sequence gives
    // available 2 and required 3. A body gemm that names the outer x passes name resolution, which
    // goes by file order, and is refused by the library with x's id, ValueId(0).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {graph_file(x_input, R"({"op": "gemm", "inputs": ["x", "x"], "result": "y"})"),
         R"(InvalidShape("GEMM inner dimensions do not match"))"},
        {with(graph_file(x_input, ""), R"("name": "x")", R"("name": "")"), "EmptyName"},
        {repeat_file(with(repeat_fields, R"("count": 2)", R"("count": 0)")), "EmptyRepeat"},
        {repeat_file(with(repeat_fields, R"("count": 2)", R"("count": 3)")),
         "ShortSequence { sequence: ValueSequenceId(0), available: 2, required: 3 }"},
        // Names resolve by file order alone; the library decides what a body may see.
        {repeat_file(with(repeat_fields, R"(["h", "v"], "result": "g")", R"(["h", "x"], "result": "g")")),
         "UnknownValue(ValueId(0))"},
        {with(repeat_file(repeat_fields), R"("outputs": [])", R"("outputs": ["g"])"), "UnknownValue(ValueId(4))"},
        {repeat_file(with(repeat_fields, R"("yields": ["g"])", R"("yields": ["x"])")), "YieldShape { index: 0 }"},
        {repeat_file(with(repeat_fields, R"("yields": ["g"])", R"("yields": ["g", "g"])")),
         "YieldArity { expected: 1, actual: 2 }"},
    };
    // The library's refusal exits with status 1 under the graph stage.
    for (const auto& [file, error] : cases) {
        const Outcome outcome = run_graph_command(file);
        EXPECT_EQ(outcome.status, 1) << file;
        EXPECT_EQ(outcome.standard_error, "error: graph: " + error + "\n") << file;
    }
}

TEST(GraphFile, MovementOpsBuildTheMovementsOfTheLibrarysOwnCalls) {
    using K = graph::MovementKind;
    graph::ComputeGraph moved;
    const graph::ValueId x = *moved.host_input("x", {2, 3, 4});
    // The fields are positional, and the file below matches them: transpose's perm, reshape's
    // shape, slice's shape with its starts and steps, tile's repeats in the second field, and
    // gather's axis, indices shape and indices. A gather with no indices_shape, like the last one,
    // builds with the indices' count as its shape, here {3}.
    const std::vector<graph::MovementFunction> functions = {
        {K::Transpose, {2, 0, 1}, {}, {}, {}, {}},
        {K::Reshape, {}, {4, 6}, {}, {}, {}},
        {K::Slice, {}, {2, 3, 2}, {0, 2, 3}, {1, -1, -2}, {}},
        {K::Expand, {}, {5, 2, 3, 4}, {}, {}, {}},
        {K::Tile, {}, {1, 2, 1}, {}, {}, {}},
        {K::Gather, {1}, {2, 2}, {}, {}, {2, 0, 2, 1}},
        {K::Gather, {0}, {3}, {}, {}, {1, 1, 0}},
    };
    std::vector<graph::ValueId> outputs;
    for (const graph::MovementFunction& function : functions) {
        const auto result = moved.movement(function, x);
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        outputs.push_back(*result);
    }
    ASSERT_TRUE(moved.set_outputs(outputs).has_value());
    const auto built = build(R"({"inputs": [{"name": "x", "kind": "Host", "shape": [2, 3, 4]}], "operations": [
        {"op": "transpose", "inputs": ["x"], "perm": [2, 0, 1], "result": "t"},
        {"op": "reshape", "inputs": ["x"], "shape": [4, 6], "result": "r"},
        {"op": "slice", "inputs": ["x"], "starts": [0, 2, 3], "steps": [1, -1, -2], "shape": [2, 3, 2], "result": "s"},
        {"op": "expand", "inputs": ["x"], "shape": [5, 2, 3, 4], "result": "e"},
        {"op": "tile", "inputs": ["x"], "repeats": [1, 2, 1], "result": "p"},
        {"op": "gather", "inputs": ["x"], "axis": 1, "indices": [2, 0, 2, 1], "indices_shape": [2, 2], "result": "g"},
        {"op": "gather", "inputs": ["x"], "axis": 0, "indices": [1, 1, 0], "result": "h"}],
        "outputs": ["t", "r", "s", "e", "p", "g", "h"]})");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->graph, moved);

    const std::string x_234 = R"({"name": "x", "kind": "Host", "shape": [2, 3, 4]})";
    // Each expected error carries its stage, input or graph, so the loop adds only "error: ".
    // Reshape's [5, 5] holds 25 elements, not the 2 × 3 × 4 = 24 of x.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {graph_file(x_234, R"({"op": "slice", "inputs": ["x"], "starts": [0, 0, 0], "shape": [1, 1, 1], "result": "y"})"),
         R"(input: operations[0]: missing field "steps")"},
        {graph_file(x_234, R"({"op": "gather", "inputs": ["x"], "indices": [0], "result": "y"})"),
         R"(input: operations[0]: missing field "axis")"},
        {graph_file(x_234, R"({"op": "transpose", "inputs": ["x"], "perm": [0, 1, 2], "shape": [2, 3, 4], "result": "y"})"),
         R"(input: operations[0]: unknown field "shape")"},
        {graph_file(x_234, R"({"op": "tile", "inputs": ["x"], "shape": [1, 1, 1], "result": "y"})"),
         R"(input: operations[0]: unknown field "shape")"},
        {graph_file(x_234, R"({"op": "transpose", "inputs": ["x"], "perm": [0, -1, 2], "result": "y"})"),
         "input: operations[0].perm[1]: expected an integer from 0 to 4294967295, found -1"},
        {graph_file(x_234, R"({"op": "reshape", "inputs": ["x"], "shape": [5, 5], "result": "y"})"),
         R"(graph: InvalidShape("the shape [5, 5] does not hold the 24 elements of the input"))"},
        {graph_file(x_234, R"({"op": "gather", "inputs": ["x"], "axis": 2, "indices": [4], "result": "y"})"),
         R"(graph: InvalidShape("the index 4 is outside the axis of extent 4"))"},
    };
    for (const auto& [file, error] : refused) {
        const Outcome outcome = run_graph_command(file);
        EXPECT_EQ(outcome.status, 1) << file;
        EXPECT_EQ(outcome.standard_error, "error: " + error + "\n") << file;
    }
}

TEST(GraphFile, JoinOpsBuildTheJoiningsOfTheLibrarysOwnCalls) {
    using K = graph::JoinKind;
    graph::ComputeGraph joined;
    const graph::ValueId x = *joined.host_input("x", {2, 3});
    const graph::ValueId y = *joined.host_input("y", {2, 1});
    // The last select has no mask_shape in the file. It builds with the mask's count as its shape,
    // here {3}.
    const std::vector<graph::JoinFunction> functions = {
        {K::Concat, 1, {}, {}},
        {K::Select, 0, {2, 1}, {0, 1}},
        {K::Select, 0, {3}, {1, 0, 1}},
    };
    std::vector<graph::ValueId> outputs;
    for (const graph::JoinFunction& function : functions) {
        const auto result = joined.join(function, x, y);
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        outputs.push_back(*result);
    }
    ASSERT_TRUE(joined.set_outputs(outputs).has_value());
    const std::string inputs =
        R"({"name": "x", "kind": "Host", "shape": [2, 3]}, {"name": "y", "kind": "Host", "shape": [2, 1]})";
    const auto built = build(graph_file(inputs, R"(
        {"op": "concat", "inputs": ["x", "y"], "axis": 1, "result": "c"},
        {"op": "select", "inputs": ["x", "y"], "mask": [0, 1], "mask_shape": [2, 1], "result": "s"},
        {"op": "select", "inputs": ["x", "y"], "mask": [1, 0, 1], "result": "t"})", R"(["c", "s", "t"])"));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->graph, joined);

    // Missing and extra attributes are faults of the file. Shape faults come from the library: [2,
    // 3] and [2, 1] join along axis 1 into [2, 4], but not along axis 0.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {graph_file(inputs, R"({"op": "concat", "inputs": ["x", "y"], "result": "c"})"),
         R"(input: operations[0]: missing field "axis")"},
        {graph_file(inputs, R"({"op": "select", "inputs": ["x", "y"], "mask_shape": [3], "result": "s"})"),
         R"(input: operations[0]: missing field "mask")"},
        {graph_file(inputs, R"({"op": "select", "inputs": ["x", "y"], "axis": 0, "mask": [1], "result": "s"})"),
         R"(input: operations[0]: unknown field "axis")"},
        {graph_file(inputs, R"({"op": "concat", "inputs": ["x", "y"], "axis": 1, "mask": [1], "result": "c"})"),
         R"(input: operations[0]: unknown field "mask")"},
        {graph_file(inputs, R"({"op": "concat", "inputs": ["x"], "axis": 1, "result": "c"})"),
         R"(input: operations[0].inputs: concat takes 2 inputs, found 1)"},
        {graph_file(inputs, R"({"op": "concat", "inputs": ["x", "y"], "axis": 0, "result": "c"})"),
         R"(graph: InvalidShape("inputs of shapes [2, 3] and [2, 1] do not join along axis 0"))"},
        {graph_file(inputs, R"({"op": "select", "inputs": ["x", "y"], "mask": [1, 2, 0], "result": "s"})"),
         R"(graph: InvalidShape("the mask holds a value other than 0 and 1"))"},
        {graph_file(inputs, R"({"op": "select", "inputs": ["x", "y"], "mask": [1, 0], "mask_shape": [3], "result": "s"})"),
         R"(graph: InvalidShape("the mask's shape [3] does not hold its 2 elements"))"},
    };
    for (const auto& [file, error] : refused) {
        const Outcome outcome = run_graph_command(file);
        EXPECT_EQ(outcome.status, 1) << file;
        EXPECT_EQ(outcome.standard_error, "error: " + error + "\n") << file;
    }
}

TEST(GraphFile, LayoutShorthandsAreBuiltForTheTileCount) {
    // The full JSON form of a Layout is used as written: amp_output for 3 tiles, even though the
    // formats below are built for 4.
    const std::string full_layout = to_json(mid::Layout::amp_output(3));
    std::string inputs;
    const std::vector<std::string> layouts = {R"("row_sharded")", R"("head_sharded")",    R"("replicated")",
                                              R"("amp_output")",  R"({"amp_left": 32})", R"({"amp_right": 16})",
                                              full_layout};
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        inputs += R"({"name": "v)" + std::to_string(i) + R"(", "kind": "Host", "shape": [2, 8, 64], "format": )" +
                  R"({"precision": "F32", "layout": )" + layouts[i] + "}}, ";
    }
    // A null format gives this input no entry in the formats, so the 7 layouts above give exactly
    // 7 formats.
    inputs += R"({"name": "plain", "kind": "Host", "shape": [1], "format": null})";
    const auto document = parse_json(graph_file(inputs, ""));
    ASSERT_TRUE(document.has_value());
    const auto file = read_graph_file(*document);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    const auto built = build_graph(*file);
    ASSERT_TRUE(built.has_value());

    // Shorthands are expanded for the tile count passed here, 4, since none is read from the file.
    const auto formats = input_formats(*file, *built, 4);
    const std::vector<mid::Layout> expected = {
        mid::Layout::row_sharded(4),    mid::Layout::head_sharded(4),    mid::Layout::row_major(mid::TensorTiling::replicated(4)),
        mid::Layout::amp_output(4),     mid::Layout::amp_left(32, 4),    mid::Layout::amp_right(16, 4),
        mid::Layout::amp_output(3)};
    ASSERT_EQ(formats.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Inputs take ValueIds 0 to 6 in file order, so index i finds input v i.
        EXPECT_EQ(formats.at(graph::ValueId(static_cast<std::uint32_t>(i))),
                  (mid::TensorFormat{mid::Precision::F32{}, expected[i]}))
            << i;
    }
}

}  // namespace
}  // namespace vekc
