// A vekc built without the ONNX importer: every command that reads a model refuses it with one
// `input` error saying why, in text and in JSON, and graph files work as ever.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vekc/commands.hpp"

namespace vekc {
namespace {

const std::string model = std::string(VEKC_EXAMPLES) + "/mlp.onnx";

Outcome run(std::vector<std::string_view> arguments) {
    std::istringstream input;
    return run_vekc(arguments, input);
}

const std::string refusal =
    "this build has no model-file support: it was built without the ONNX importer (install libprotobuf-dev and "
    "libonnx-dev, then configure again)";

TEST(NoModelFiles, EveryCommandRefusesAModelWithOneInputError) {
    for (const std::string_view command : {"graph", "plan", "explain", "dot", "tiles", "check"}) {
        const Outcome text = run({command, model, "--tiles", "4"});
        EXPECT_EQ(text.status, 1) << command;
        EXPECT_EQ(text.standard_output, "") << command;
        EXPECT_EQ(text.standard_error, "error: input: " + refusal + "\n") << command;
    }
    const Outcome json = run({"tiles", model, "--tiles", "4", "--shape", "x=2,8", "--format", "json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.standard_output, "{\"error\": {\"stage\": \"input\", \"text\": \"" + refusal + "\"}}\n");
    const std::string road = std::string(VEKC_EXAMPLES) + "/road.graph.json";
    const Outcome graph = run({"tiles", road, "--tiles", "4", "--summary"});
    EXPECT_EQ(graph.status, 0) << graph.standard_error;
}

}  // namespace
}  // namespace vekc
