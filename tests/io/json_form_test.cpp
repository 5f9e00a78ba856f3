// The JSON form of library records, written and read from their descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/io/json.hpp"
#include "codegen/io/json_form.hpp"
#include "codegen/io/json_reader.hpp"
#include "codegen/low.hpp"
#include "codegen/mid.hpp"

namespace codegen::io {
namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;
namespace low = codegen::low;

// Each pair holds what to_json wrote and the exact text it must be. A variant without payload is a
// bare string and one with a payload is an object of one member naming it. Records are objects in
// field order, ids are plain integers and an empty optional is null. A map is an object only when
// keyed by strings; otherwise it is an array of key and value pairs sorted by key, as the ValueId
// map given 3 before 1 shows.
TEST(JsonForm, RecordsUnionsAndContainersFollowTheFormats) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {to_json(mid::OutputAliasing(mid::OutputAliasing::Fresh{})), R"("Fresh")"},
        {to_json(mid::OutputAliasing(mid::OutputAliasing::MustAliasInput{2})), R"({"MustAliasInput": 2})"},
        {to_json(mid::Precision(mid::Precision::F8F143{-3})), R"({"F8F143": {"scale_exponent": -3}})"},
        {to_json(mid::ElementOrder(mid::ElementOrder::Amp{mid::AmpOrder::Left})), R"({"Amp": "Left"})"},
        {to_json(mid::TensorAxis(mid::TensorAxis::FromEnd{2})), R"({"FromEnd": 2})"},
        {to_json(mid::MemoryRelation(mid::MemoryRelation::DistinctElements{
             {mid::MemoryOperand::Output{}, mid::MemoryOperand::Input{0}}})),
         R"({"DistinctElements": ["Output", {"Input": 0}]})"},
        {to_json(low::TileWork(low::TileWork::Kernel{low::KernelRun{
             graph::OperationId(2), low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}, {},
             low::ShardView{low::LowShardId(1), {}}, std::nullopt}})),
         R"({"Kernel": {"source": 2, "kernel": {"Planned": "Gelu"}, "inputs": [], )"
         R"("output": {"shard": 1, "extents": []}, "requirements": null}})"},
        // A record whose field is a C++ keyword prints the plain name.
        {to_json(mid::OperatorPlan{mid::MidOperator::Gelu{}, mid::OperatorDispatch::Pointwise{mid::TileKernelSpec::Gelu{}},
                                   {}}),
         R"({"operator": "Gelu", "dispatch": {"Pointwise": {"kernel": "Gelu"}}, "requirements": )"
         R"({"inputs": [], "output": {"format": {"precision": {"F8F143": {"scale_exponent": 0}}, "layout": )"
         R"({"order": "RowMajor", "tiling": {"tile_count": 1, "replicas": 1, "axes": []}, )"
         R"("memory_class": "VekStandard"}}, "alignment": 1, "access_tail_bytes": 0}, )"
         R"("output_aliasing": "Fresh", "memory_relations": []}})"},
        {to_json(mid::Layout::amp_left(64, 4)),
         R"({"order": {"Amp": "Left"}, "tiling": {"tile_count": 4, "replicas": 1, "axes": [)"
         R"({"axis": {"FromEnd": 2}, "partitions": 4, "block_size": 1, "padding": "Reject"}, )"
         R"({"axis": {"FromEnd": 1}, "partitions": 1, "block_size": 64, "padding": "Zero"}]}, )"
         R"("memory_class": "VekStandard"})"},
        {to_json(graph::GraphError(graph::GraphError::ShortSequence{graph::ValueSequenceId(0), 3, 4})),
         R"({"ShortSequence": {"sequence": 0, "available": 3, "required": 4}})"},
        {to_json(graph::GraphError(graph::GraphError::InvalidShape{"a \"b\"\n"})), R"({"InvalidShape": "a \"b\"\n"})"},
        {to_json(low::LowLoweringError(mid::LayoutError::IndivisibleAxis{0, 7, 4})),
         R"({"Layout": {"IndivisibleAxis": {"axis": 0, "extent": 7, "block_size": 4}}})"},
        {to_json(graph::TensorShape{64, 128}), "[64, 128]"},
        {to_json(graph::TensorShape{}), "[]"},
        {to_json(std::optional<graph::OperationId>()), "null"},
        {to_json(std::optional<graph::OperationId>(graph::OperationId(7))), "7"},
        {to_json(std::map<graph::ValueId, graph::TensorShape>{{graph::ValueId(3), {2}}, {graph::ValueId(1), {}}}),
         "[[1, []], [3, [2]]]"},
        {to_json(std::map<std::string, std::uint32_t>{{"b", 2}, {"a", 1}}), R"({"a": 1, "b": 2})"},
        // An owned pointer is its pointee; a 64-bit figure stays an exact integer.
        {to_json(low::RepeatRun{2, {}, {}, {}, low::TileWorkList{1, {}}}),
         R"({"count": 2, "carried": [], "invariants": [], "iterated": [], "body": {"tile": 1, "work": []}})"},
        {to_json(mid::MidRegion{{}, {}, {}, std::numeric_limits<std::uint64_t>::max()}),
         R"({"arguments": [], "operations": [], "yields": [], "estimated_cost": 18446744073709551615})"},
    };
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(written, expected);
        // Every written text must also be accepted by the parser, so the writer cannot produce
        // JSON the reader refuses; the text is printed when it is not.
        EXPECT_TRUE(parse_json(written).has_value()) << written;
    }
}

// Sets fields away from their usual values: an F8 scale of -3, F16 accumulation, distinct
// initialize and accumulate kernels, alignments of 32, 16 and 64, a nonzero access tail, a
// zero-padded axis, interleaved memory, input aliasing and a memory relation. A round trip that
// dropped or defaulted any of these would fail the equality check.
mid::OperatorCandidate unusual_candidate() {
    const mid::Precision f8 = mid::Precision::F8F143{-3};
    mid::OperatorCandidate candidate;
    candidate.operator_ = mid::MidOperator::Gemm{f8, mid::AccumulationPrecision::F16};
    candidate.dispatch = mid::OperatorDispatch::BlockedGemm{
        mid::TileKernelSpec::Gemm{f8, mid::AccumulationPrecision::F16, mid::GemmKernelMode::Initialize},
        mid::TileKernelSpec::Gemm{f8, mid::AccumulationPrecision::F16, mid::GemmKernelMode::Accumulate}, 32, 128};
    // The second argument of OperandRequirement is the alignment, as its JSON form in the refusal
    // test below shows.
    candidate.inputs = {mid::OperandRequirement(mid::TensorFormat{f8, mid::Layout::amp_left(32, 8)}, 32),
                        mid::OperandRequirement(mid::TensorFormat{f8, mid::Layout::amp_right(32, 8)}, 16)};
    // Only the left input gets an access tail, so the two inputs also differ from each other.
    candidate.inputs[0].access_tail_bytes = 8;
    mid::TensorTiling tiling = mid::TensorTiling::replicated(2);
    tiling.axes.push_back(mid::AxisTiling(mid::TensorAxis::FromStart{0}, 4, 3, mid::Padding::Zero));
    // tile_count is set after the axis is added, so the round trip has to keep the value chosen
    // here rather than the one replicated(2) gave.
    tiling.tile_count = 8;
    candidate.output = mid::OperandRequirement(
        mid::TensorFormat{mid::Precision::F32{}, mid::Layout{mid::ElementOrder::RowMajor{}, tiling,
                                                             mid::MemoryClass::VekInterleaved}},
        64);
    candidate.output_aliasing = mid::OutputAliasing::MayAliasInputs{{0, 1}};
    candidate.memory_relations = {mid::MemoryRelation::DistinctElements{{mid::MemoryOperand::Output{},
                                                                         mid::MemoryOperand::Input{1}}}};
    return candidate;
}

TEST(JsonForm, ReadingGivesBackWhatWasWritten) {
    const mid::OperatorCandidate candidate = unusual_candidate();
    // Writes the candidate, parses the text, reads it back from the root place and demands a value
    // equal to the original.
    const auto document = parse_json(to_json(candidate));
    ASSERT_TRUE(document.has_value());
    const auto read = from_json<mid::OperatorCandidate>(*document, Place::root());
    // On failure, the reader's message is printed together with the place of the fault.
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, candidate);

    // The ValueId map goes through the array-of-pairs form, including an empty shape, and must
    // come back equal.
    const std::map<graph::ValueId, graph::TensorShape> shapes = {{graph::ValueId(4), {1, 2}}, {graph::ValueId(9), {}}};
    const auto read_shapes =
        from_json<std::map<graph::ValueId, graph::TensorShape>>(*parse_json(to_json(shapes)), Place::root());
    ASSERT_TRUE(read_shapes.has_value());
    EXPECT_EQ(*read_shapes, shapes);
}

// A place joins keys that are plain names with dots and array positions with brackets. A key that
// is not a name, such as "vek.run", is written in brackets with quotes so its dot is not read as a
// separator. Here the 1 under "ok_1" is in range, and the -1 under "vek.run" is refused as outside
// the 32-bit unsigned range.
TEST(JsonForm, PlacesQuoteKeysThatAreNotNames) {
    using Symbols = std::map<std::string, std::uint32_t>;
    const auto read = from_json<std::vector<Symbols>>(*parse_json(R"([{"ok_1": 1, "vek.run": -1}])"), Place::root());
    ASSERT_FALSE(read.has_value());
    // A place inside the document starts directly with its first step, while a fault at the root
    // is reported as "top level", as the refusal test below shows.
    EXPECT_EQ(read.error().text, R"([0]["vek.run"]: expected an integer from 0 to 4294967295, found -1)");
}

// Each case edits the JSON form of a valid requirement and names the fault it must be refused with.
TEST(JsonForm, ReadingRefusesWhatTheFormDoesNotAllow) {
    // A valid requirement is written once, and each case below rewrites a piece of that text, so
    // every from string must occur in it; the loop asserts this.
    mid::OperandRequirement requirement(mid::TensorFormat{mid::Precision::F8F143{-3}, mid::Layout::amp_left(64, 4)}, 32);
    requirement.access_tail_bytes = 16;
    const std::string valid = to_json(requirement);
    struct Case {
        std::string from;
        std::string to;
        std::string error;
    };
    // This is the shared prefix for 32-bit unsigned fields. The text after "found" is the
    // offending literal itself, or a description such as "a string" or "null" when the value is
    // not a number.
    const std::string unsigned32 = "expected an integer from 0 to 4294967295, found ";
    // Integer fields refuse 32.0 and 1e2 even though their values are whole, and a very long
    // literal is shown cut short and ended with "...". The allowed bounds differ by field (-128 to
    // 127, 0 to 65535). An enum such as padding reports a wrong-typed number with its literal in
    // parentheses.
    const std::vector<Case> cases = {
        {R"("alignment": 32)", R"("alignment": -1)", "alignment: " + unsigned32 + "-1"},
        {R"("alignment": 32)", R"("alignment": 4294967296)", "alignment: " + unsigned32 + "4294967296"},
        {R"("alignment": 32)", R"("alignment": 32.0)", "alignment: " + unsigned32 + "32.0"},
        {R"("alignment": 32)", R"("alignment": 1e2)", "alignment: " + unsigned32 + "1e2"},
        {R"("alignment": 32)", R"("alignment": "32")", "alignment: " + unsigned32 + "a string"},
        {R"("alignment": 32)", R"("alignment": null)", "alignment: " + unsigned32 + "null"},
        {R"("alignment": 32)", R"("alignment": 100000000000000000000000000000000000000000000000000)",
         "alignment: " + unsigned32 + "1000000000000000000000000000000000000000..."},
        {R"("scale_exponent": -3)", R"("scale_exponent": 128)",
         "format.precision.F8F143.scale_exponent: expected an integer from -128 to 127, found 128"},
        {R"("scale_exponent": -3)", R"("scale_exponent": -129)",
         "format.precision.F8F143.scale_exponent: expected an integer from -128 to 127, found -129"},
        {R"("partitions": 4)", R"("partitions": 65536)",
         "format.layout.tiling.axes[0].partitions: expected an integer from 0 to 65535, found 65536"},
        {R"({"F8F143": {"scale_exponent": -3}})", R"("F64")",
         R"(format.precision: unknown variant "F64"; expected "F8F143", "F16" or "F32")"},
        {R"({"F8F143": {"scale_exponent": -3}})", R"({"F16": {}})",
         R"(format.precision: variant "F16" takes no payload; write "F16")"},
        {R"({"F8F143": {"scale_exponent": -3}})", R"("F8F143")",
         R"(format.precision: variant "F8F143" needs a payload; write {"F8F143": ...})"},
        {R"({"F8F143": {"scale_exponent": -3}})", R"({"F16": 1, "F32": 2})",
         "format.precision: expected a variant name or an object of one member naming a variant, found an object"},
        {R"({"scale_exponent": -3})", R"({})", R"(format.precision.F8F143: missing field "scale_exponent")"},
        {R"("VekStandard")", R"("Fast")",
         R"(format.layout.memory_class: unknown value "Fast"; expected "VekStandard" or "VekInterleaved")"},
        {R"(, "access_tail_bytes": 16)", "", R"(top level: missing field "access_tail_bytes")"},
        {R"("alignment": 32)", R"("alignment": 32, "colour": 1)", R"(top level: unknown field "colour")"},
        {R"("replicas": 1)", R"("replicas": 1, "x": [])", R"(format.layout.tiling: unknown field "x")"},
        {R"({"FromEnd": 2})", R"({"FromEnd": "2"})",
         "format.layout.tiling.axes[0].axis.FromEnd: expected an integer from 0 to 65535, found a string"},
        {R"("padding": "Reject")", R"("padding": 0)",
         R"(format.layout.tiling.axes[0].padding: expected "Reject" or "Zero", found a number (0))"},
        {R"({"axis": {"FromEnd": 2}, "partitions": 4, "block_size": 1, "padding": "Reject"})", "7",
         "format.layout.tiling.axes[0]: expected an object, found a number (7)"},
    };
    for (const Case& edit : cases) {
        std::string text = valid;
        // find takes the first occurrence, so a from string must first appear at the member the
        // case is about.
        const std::size_t at = text.find(edit.from);
        ASSERT_NE(at, std::string::npos) << edit.from;
        text.replace(at, edit.from.size(), edit.to);
        const auto document = parse_json(text);
        // The edited text must still parse, so each failure comes from from_json and not from the
        // parser; this is why the access_tail_bytes case also removes the comma before it.
        ASSERT_TRUE(document.has_value()) << text;
        const auto read = from_json<mid::OperandRequirement>(*document, Place::root());
        ASSERT_FALSE(read.has_value()) << text;
        // The whole message, place included, must match exactly.
        EXPECT_EQ(read.error().text, edit.error) << text;
    }
}

}  // namespace
}  // namespace codegen::io
