// Importing ONNX models built through the message API: every mapping and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "codegen/onnx/import.hpp"
#include "codegen/support/text.hpp"
#include "model_builder.hpp"

namespace codegen::onnx {
namespace {

using graph::GraphInputKind;
using graph::OperationKind;
using graph::ValueId;
using tools::ModelBuilder;

// Serializes the builder's model and imports those bytes. The default options give no fixed shapes
// and no input values.
std::expected<ImportedModel, ImportError> import(const ModelBuilder& model, const ImportOptions& options = {}) {
    return import_model(model.bytes(), options);
}

// The import's refusal text, or a note that it succeeded.
std::string refusal(const ModelBuilder& model, const ImportOptions& options = {}) {
    // Returns "imported" on success so that a test can compare one string for both outcomes. On
    // failure it also expects the error kind Unsupported, so a model that cannot be parsed fails
    // the test as well as returning its message.
    auto imported = import(model, options);
    if (imported) return "imported";
    EXPECT_EQ(imported.error().kind, ImportError::Kind::Unsupported);
    return imported.error().message;
}

// The operation kinds of the top-level graph, by printed name.
std::vector<std::string> kinds(const graph::ComputeGraph& graph) {
    // Holds one name per top-level operation, in the graph's operation order. Operations inside a
    // Repeat's body are not visited.
    std::vector<std::string> names;
    for (const auto& operation : graph.operations()) {
        const std::string text = text::to_string(operation.kind);
        // The text is cut at the first space or parenthesis, so "Binary { ... }" becomes "Binary"
        // and "Unary(...)" becomes "Unary". A kind printed with no fields has neither character;
        // `find_first_of` then returns npos and `substr` keeps the whole text.
        names.push_back(text.substr(0, text.find_first_of(" (")));
    }
    return names;
}

// Searches the imported inputs by name and returns the first match.
const ImportedInput& input_named(const ImportedModel& model, const std::string& name) {
    for (const auto& input : model.inputs) {
        if (input.name == name) return input;
    }
    // A missing name records a nonfatal failure, and the first input is returned so the calling
    // test can go on to its other checks.
    ADD_FAILURE() << "no input " << name;
    return model.inputs.front();
}

// The model has two host inputs and two initializers, only one of which any node reads.
TEST(OnnxImport, InputsInitializersAndOutputsKeepTheirNamesOrderAndPrecision) {
    ModelBuilder model;
    model.input("x", {2, 3})
        .input("bias16", {2, 4}, ::onnx::TensorProto::FLOAT16)
        .initializer("w", {3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        .initializer("unused", {1}, {0});
    model.node("MatMul", {"x", "w"}, {"p"});
    model.node("Add", {"p", "bias16"}, {"sum"});
    // The outputs are listed in the reverse of the order in which their nodes appear.
    model.output("sum").output("p");
    auto imported = import(model);
    ASSERT_TRUE(imported) << imported.error().message;

    const auto& inputs = imported->graph.inputs();
    // There are three graph inputs: the two model inputs in their declared order, then the
    // initializer "w". The "unused" initializer is left out because no node reads it.
    ASSERT_EQ(inputs.size(), 3U);
    EXPECT_EQ(inputs[0].name, "x");
    EXPECT_EQ(inputs[0].kind, GraphInputKind::Host);
    EXPECT_EQ(inputs[1].name, "bias16");
    EXPECT_EQ(inputs[2].name, "w");
    EXPECT_EQ(inputs[2].kind, GraphInputKind::Parameter);
    // MatMul imports as a Gemm operation, and Add keeps a kind of its own.
    EXPECT_EQ(kinds(imported->graph), (std::vector<std::string>{"Gemm", "Add"}));
    EXPECT_EQ(imported->outputs, (std::vector<std::string>{"sum", "p"}));
    // The graph's outputs follow the model's output order, "sum" then "p". That is the Add's
    // result first and the Gemm's second, whatever order the operations come in.
    EXPECT_EQ(imported->graph.outputs(),
              (std::vector<ValueId>{imported->graph.operations()[1].results[0], imported->graph.operations()[0].results[0]}));

    ASSERT_EQ(imported->inputs.size(), 3U);
    // An input's precision follows its ONNX element type: FLOAT16 gives F16 and FLOAT gives F32.
    EXPECT_EQ(imported->inputs[1].precision, mid::Precision(mid::Precision::F16{}));
    EXPECT_EQ(imported->inputs[2].precision, mid::Precision(mid::Precision::F32{}));
    // A host input carries no data, while a parameter carries its shape and its initializer
    // values, converted to double.
    EXPECT_EQ(imported->inputs[0].data, std::nullopt);
    EXPECT_EQ(imported->inputs[2].data,
              (TensorData{{3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}));

    // The count passed here reappears as the replication of the row-major tiling expected for each
    // arriving value. Here it is `replicated(4)`.
    const auto formats = arriving_formats(*imported, 4);
    EXPECT_EQ(formats.at(inputs[1].value),
              (mid::TensorFormat{mid::Precision::F16{}, mid::Layout::row_major(mid::TensorTiling::replicated(4))}));
}

// The batch axes broadcast as in numpy: [2, 1] against [5] gives [2, 5]. The trailing matrices
// multiply 3x4 by 4x6 to give 3x6, so the result is [2, 5, 3, 6].
TEST(OnnxImport, MatMulBroadcastsBatchDimensionsAndRefusesVectors) {
    ModelBuilder batched;
    batched.input("a", {2, 1, 3, 4}).input("b", {5, 4, 6});
    batched.node("MatMul", {"a", "b"}, {"c"});
    batched.output("c");
    auto imported = import(batched);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->graph.value_shape(imported->graph.outputs()[0]), (graph::TensorShape{2, 5, 3, 6}));

    ModelBuilder vector;
    vector.input("a", {4}).input("b", {4, 6});
    vector.node("MatMul", {"a", "b"}, {"c"}, "mm");
    vector.output("c");
    // A rank-1 operand is refused, and the message names the node and its operator.
    EXPECT_EQ(refusal(vector), "node \"mm\" (MatMul): an operand of rank 1 is not supported");
}

// Describes one Gemm node. A is an input unless `constant_a` is set, and C is an initializer
// unless `constant_c` is cleared. The defaults of the remaining fields give a node with no
// attributes at opset 17.
struct GemmCase {
    std::string name{};
    bool constant_a = false;
    bool constant_c = true;
    std::int64_t trans_a = 0;
    std::int64_t trans_b = 0;
    float alpha = 1;
    float beta = 1;
    std::int64_t opset = 17;
    // The refusal, or empty when the node imports.
    std::string refusal{};
    // A successful import gives a Gemm, then an Add that applies C as the bias.
    std::vector<std::string> kinds = {"Gemm", "Add"};
    // The values of the parameters, in the order the graph first uses them: A, B, then C.
    std::vector<std::vector<double>> parameters{};
};

// Each case builds A (2x2), B (2x3, or stored as 3x2 under transB) and C ([3]). It sets only the
// attributes that differ from their defaults, then checks either the refusal or the imported
// kinds, the result shape and the parameter values. The values show where each fold lands. With
// alpha 2, B's values {1..6} become {2..12}. With transA, alpha 0.5 and a constant A, A folds back
// to a and alpha scales B, not A. With beta 0.5, C becomes {0.5, 1, 1.5}. With beta 0, C is
// dropped, so no Add follows and only B remains a parameter.
TEST(OnnxImport, GemmFoldsTransposesAndScalesIntoConstantOperands) {
    // A is [[1, 2], [3, 4]], B is [[1, 2, 3], [4, 5, 6]] and C is [1, 2, 3]; a transposed operand
    // is stored transposed, so that its fold gives these values back.
    const std::vector<double> a = {1, 2, 3, 4};
    // These are the folded values the successful cases expect. The order of `parameters` in each
    // case follows the graph's first use, so a constant A comes before B.
    const std::vector<double> b = {1, 2, 3, 4, 5, 6};
    const std::vector<double> c = {1, 2, 3};
    const std::vector<GemmCase> cases = {
        {.name = "defaults", .parameters = {b, c}},
        {.name = "transB", .trans_b = 1, .parameters = {b, c}},
        {.name = "alpha into B", .alpha = 2, .parameters = {{2, 4, 6, 8, 10, 12}, c}},
        {.name = "transA, alpha into B", .constant_a = true, .trans_a = 1, .alpha = 0.5,
         .parameters = {a, {0.5, 1, 1.5, 2, 2.5, 3}, c}},
        {.name = "beta into C", .beta = 0.5, .parameters = {b, {0.5, 1, 1.5}}},
        {.name = "beta 0 drops C", .constant_c = false, .beta = 0, .kinds = {"Gemm"}, .parameters = {b}},
        {.name = "transA on an input", .trans_a = 1,
         .refusal = "node \"g\" (Gemm): transA applies to the operand A, which is not constant"},
        {.name = "beta on an input", .constant_c = false, .beta = 2,
         .refusal = "node \"g\" (Gemm): beta applies to the operand C, which is not constant"},
        {.name = "old bias not broadcast", .opset = 6,
         .refusal = "node \"g\" (Gemm): C does not have the result's shape and broadcast is 0"},
    };
    for (const GemmCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The opset comes from the case. At opset 6 the C of shape [3] fails to match the [2, 3]
        // result because the broadcast attribute is 0, which the last case's refusal reports.
        ModelBuilder model(test.opset);
        if (test.constant_a) {
            // Under transA the initializer holds A's transpose, so the import's transpose fold
            // gives back {1, 2, 3, 4}.
            model.initializer("A", {2, 2}, test.trans_a ? std::vector<float>{1, 3, 2, 4} : std::vector<float>{1, 2, 3, 4});
        } else {
            model.input("A", {2, 2});
        }
        if (test.trans_b) {
            // Under transB the initializer holds B's transpose as 3x2, so the fold gives back B's
            // 2x3 values.
            model.initializer("B", {3, 2}, {1, 4, 2, 5, 3, 6});
        } else {
            model.initializer("B", {2, 3}, {1, 2, 3, 4, 5, 6});
        }
        if (test.constant_c) {
            model.initializer("C", {3}, {1, 2, 3});
        } else {
            model.input("C", {3});
        }
        auto& node = model.node("Gemm", {"A", "B", "C"}, {"Y"}, "g");
        // Attributes are set only when they differ from the defaults. The "defaults" case
        // therefore tests a node with no attributes at all.
        if (test.trans_a) tools::set_int(node, "transA", test.trans_a);
        if (test.trans_b) tools::set_int(node, "transB", test.trans_b);
        if (test.alpha != 1) tools::set_float(node, "alpha", test.alpha);
        if (test.beta != 1) tools::set_float(node, "beta", test.beta);
        model.output("Y");
        auto imported = import(model);
        // A case with a refusal expects the import to fail with exactly that message and skips the
        // checks of a successful import.
        if (!test.refusal.empty()) {
            ASSERT_FALSE(imported);
            EXPECT_EQ(imported.error().message, test.refusal);
            continue;
        }
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(kinds(imported->graph), test.kinds);
        // Every successful case yields a 2x3 result, whichever operands were transposed.
        EXPECT_EQ(imported->graph.value_shape(imported->graph.outputs()[0]), (graph::TensorShape{2, 3}));
        std::vector<std::vector<double>> parameters;
        // Only parameters carry data, so this collects the constants in graph input order. Host
        // inputs such as A and C are skipped when they are not initializers.
        for (const auto& input : imported->inputs) {
            if (input.data) parameters.push_back(input.data->values);
        }
        EXPECT_EQ(parameters, test.parameters);
    }
}

// x → the erf form of GELU, with the multiplications written by `multiply` (the last one making
// "y").
ModelBuilder erf_gelu(const std::function<void(ModelBuilder&)>& multiply, bool multiply_by_inverse = false) {
    // Opset 13 is used for the decomposed form. One constant serves as either a divisor or a
    // multiplier, depending on `multiply_by_inverse`, and the first node is a Div or a Mul to
    // match.
    ModelBuilder model(13);
    model.input("x", {4, 8})
        .initializer("root2", {}, {multiply_by_inverse ? 0.70710677f : 1.4142135f})
        .initializer("one", {}, {1.0f})
        .initializer("half", {}, {0.5f});
    model.node(multiply_by_inverse ? "Mul" : "Div", {"x", "root2"}, {"scaled"}, "div");
    model.node("Erf", {"scaled"}, {"erf"}, "erf");
    model.node("Add", {"one", "erf"}, {"plus"}, "add");
    // The callback must add the closing multiplications and produce "y", the output declared
    // below.
    multiply(model);
    model.output("y");
    return model;
}

// Every form must import as a single Gelu that reads the graph input x directly. None of the
// pattern's scalar constants may become a parameter.
TEST(OnnxImport, GeluInEveryFormBecomesOneGelu) {
    const std::vector<std::pair<std::string, std::function<ModelBuilder()>>> forms = {
        {"operator", [] {
             // Opset 20 gives the standard Gelu operator, used as is.
             ModelBuilder model(20);
             model.input("x", {4, 8});
             model.node("Gelu", {"x"}, {"y"});
             model.output("y");
             return model;
         }},
        {"operator in another domain", [] {
             // The node runs at opset 13 with its domain set to another domain that is imported at
             // version 1. It is still accepted as Gelu.
             ModelBuilder model(13);
             model.opset("com.example.ops", 1).input("x", {4, 8});
             model.node("Gelu", {"x"}, {"y"}).set_domain("com.example.ops");
             model.output("y");
             return model;
         }},
        {"x times sum, then half", [] {
             // The three factors x, the sum and one half are multiplied in different orders and
             // groupings across these forms. The matcher must accept each of them.
             return erf_gelu([](ModelBuilder& m) {
                 m.node("Mul", {"x", "plus"}, {"product"});
                 m.node("Mul", {"product", "half"}, {"y"});
             });
         }},
        {"half times x, then times sum", [] {
             return erf_gelu([](ModelBuilder& m) {
                 m.node("Mul", {"half", "x"}, {"halved"});
                 m.node("Mul", {"plus", "halved"}, {"y"});
             });
         }},
        {"sum times half, then x", [] {
             return erf_gelu([](ModelBuilder& m) {
                 m.node("Mul", {"plus", "half"}, {"product"});
                 m.node("Mul", {"x", "product"}, {"y"});
             });
         }},
        {"multiplied by the inverse root", [] {
             return erf_gelu(
                 [](ModelBuilder& m) {
                     m.node("Mul", {"plus", "x"}, {"product"});
                     m.node("Mul", {"half", "product"}, {"y"});
                 },
                 true);
         }},
    };
    // Each form is built fresh by its lambda and imported under its own trace name.
    for (const auto& [name, make] : forms) {
        SCOPED_TRACE(name);
        auto imported = import(make());
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(kinds(imported->graph), (std::vector<std::string>{"Gelu"}));
        // The Gelu's only input is the first graph input, so the Div or Mul and the Erf and Add
        // before it are all absorbed.
        EXPECT_EQ(imported->graph.operations()[0].inputs, (std::vector<ValueId>{imported->graph.inputs()[0].value}));
        EXPECT_TRUE(imported->inputs.size() == 1) << "constants of the pattern are not parameters";
    }

    // Without the factor 0.5 the decomposition is not GELU: its nodes are operations of their own.
    auto partial = import(erf_gelu([](ModelBuilder& m) { m.node("Mul", {"x", "plus"}, {"y"}, "mul"); }));
    ASSERT_TRUE(partial) << partial.error().message;
    // Without the halving, the Div prints as Binary, the Erf as Unary, the Add as Add and the
    // final Mul as Binary, in node order.
    EXPECT_EQ(kinds(partial->graph), (std::vector<std::string>{"Binary", "Unary", "Add", "Binary"}));
    ASSERT_EQ(partial->graph.outputs().size(), 1u);
    // The model's single output is the result of the last of those operations.
    EXPECT_EQ(partial->graph.outputs()[0], partial->graph.operations().back().results[0]);
}

// Scaled dot-product attention as exporters write it, with query, key and value [2, 8, 16].
ModelBuilder attention(const std::string& scale_op, float scale, std::int64_t softmax_axis, std::int64_t opset = 13) {
    // A `softmax_axis` of 99 means the attribute is left unset, so Softmax uses its default. The
    // shapes run as follows: k transposed by {0, 2, 1} is [2, 16, 8]; the scores are [2, 8, 8];
    // the context is [2, 8, 16].
    ModelBuilder model(opset);
    model.input("q", {2, 8, 16}).input("k", {2, 8, 16}).input("v", {2, 8, 16}).initializer("scale", {}, {scale});
    tools::set_ints(model.node("Transpose", {"k"}, {"kt"}, "transpose"), "perm", {0, 2, 1});
    model.node("MatMul", {"q", "kt"}, {"scores"}, "scores");
    model.node(scale_op, {"scores", "scale"}, {"scaled"}, "scale");
    auto& softmax = model.node("Softmax", {"scaled"}, {"weights"}, "softmax");
    if (softmax_axis != 99) tools::set_int(softmax, "axis", softmax_axis);
    model.node("MatMul", {"weights", "v"}, {"out"}, "context");
    model.output("out");
    return model;
}

// Dividing by 4 and multiplying by 0.25 both match, because 4 is the square root of the head size
// 16. At opset 11, axis 2 is the last axis of these rank-3 scores, so the older flattening softmax
// still works over the last axis.
TEST(OnnxImport, ScaledDotProductAttentionBecomesFlashAttention) {
    for (const auto& [name, model] : {std::pair{"divided", attention("Div", 4.0f, -1)},
                                      std::pair{"multiplied, default axis", attention("Mul", 0.25f, 99)},
                                      std::pair{"last axis by number, old opset", attention("Div", 4.0f, 2, 11)}}) {
        SCOPED_TRACE(name);
        auto imported = import(model);
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(kinds(imported->graph), (std::vector<std::string>{"FlashAttention"}));
        const auto& inputs = imported->graph.inputs();
        // The fused operation reads q, k and v in that order. It takes k itself, not its
        // transpose.
        EXPECT_EQ(imported->graph.operations()[0].inputs,
                  (std::vector<ValueId>{inputs[0].value, inputs[1].value, inputs[2].value}));
    }
    // Unfinished, the pattern's steps are operations of their own: the key transposed, the product,
    // the scaling (by its own divisor when it is not the square root of the head size), softmax.
    for (const auto& [name, model, steps] :
         {std::tuple{"softmax over another axis", attention("Div", 4.0f, 1),
                     std::vector<std::string>{"Movement", "Gemm", "Unary", "RowWise", "Gemm"}},
          std::tuple{"another divisor", attention("Div", 3.0f, -1),
                     std::vector<std::string>{"Movement", "Gemm", "Binary", "RowWise", "Gemm"}}}) {
        // The two unmatched cases differ only in their third kind. The scaling by 4 shows as
        // Unary, while the scaling by 3 stays Binary.
        SCOPED_TRACE(name);
        auto imported = import(model);
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(kinds(imported->graph), steps);
    }
}

// Every movement here applies to initializers, so each folds into a new constant parameter. The
// trailing comments give the folded shapes. Transposing t ([2, 1, 3], rows {0,1,2} and {3,4,5}) by
// {2, 0, 1} puts t[i][j][k] at [k][i][j]. Squeezing axis 2 then gives {0,3,1,4,2,5}. Reshaping
// flat with {-1, 2} infers 3 rows, and Unsqueeze at axis 0 adds a leading 1.
TEST(OnnxImport, ConstantsAndShapeOperationsOnThemAreFolded) {
    ModelBuilder model(13);
    model.input("x", {2, 3})
        .initializer("t", {2, 1, 3}, {0, 1, 2, 3, 4, 5})
        .initializer("flat", {6}, {0, 1, 2, 3, 4, 5})
        .int64_initializer("shape", {-1, 2})
        .int64_initializer("axes", {0});
    // A Constant node supplies the Squeeze axes. At opset 13 Squeeze takes its axes as an input,
    // so the axes must fold before the Squeeze can.
    tools::set_tensor(model.node("Constant", {}, {"axes2"}), "value", [] {
        ::onnx::TensorProto tensor;
        tensor.set_data_type(::onnx::TensorProto::INT64);
        tensor.add_dims(1);
        tensor.add_int64_data(2);
        return tensor;
    }());
    tools::set_ints(model.node("Transpose", {"t"}, {"tt"}), "perm", {2, 0, 1});  // [3, 2, 1]
    model.node("Squeeze", {"tt", "axes2"}, {"w1"});                               // [3, 2]
    model.node("Reshape", {"flat", "shape"}, {"w2"});                              // [3, 2]
    model.node("Unsqueeze", {"w2", "axes"}, {"w3"});                               // [1, 3, 2]
    model.node("MatMul", {"x", "w1"}, {"a"});
    model.node("MatMul", {"x", "w3"}, {"b"});
    model.node("Identity", {"x"}, {"same"});
    model.output("a").output("b").output("same");
    auto imported = import(model);
    ASSERT_TRUE(imported) << imported.error().message;
    // The two MatMuls are the only operations. The movements folded away, and Identity needs no
    // operation.
    EXPECT_EQ(kinds(imported->graph), (std::vector<std::string>{"Gemm", "Gemm"}));
    // Folded constants are named after the node output that made them.
    EXPECT_EQ(input_named(*imported, "w1").data, (TensorData{{3, 2}, {0, 3, 1, 4, 2, 5}}));
    EXPECT_EQ(input_named(*imported, "w3").data, (TensorData{{1, 3, 2}, {0, 1, 2, 3, 4, 5}}));
    // The Identity output is the graph input x itself.
    EXPECT_EQ(imported->graph.outputs()[2], imported->graph.inputs()[0].value);
    // t, flat, shape and the axes constants feed only folds, so they never become graph inputs.
    EXPECT_EQ(imported->graph.inputs().size(), 3U) << "only the constants the graph uses are parameters";
}

// A loop of `count` steps h = h @ w + x, with w an initializer and x a graph input from outside.
ModelBuilder loop_model(const std::string& count_name, const std::function<void(::onnx::GraphProto&)>& edit = {}) {
    // "w" and "x" are read from the outer scope by the body. The trip count is an INT64
    // initializer with no dims, so it is a scalar holding 3. Passing "h0" as `count_name` makes
    // the trip count a graph input instead.
    ModelBuilder model(13);
    model.input("x", {2, 4}).input("h0", {2, 4}).initializer("w", {4, 4}, std::vector<float>(16, 0.5f));
    model.graph().add_initializer()->CopyFrom(tools::float_tensor("unused", {}, {0}));
    ::onnx::TensorProto count;
    // The trip count is added as a raw TensorProto because it needs the INT64 element type.
    count.set_name("count");
    count.set_data_type(::onnx::TensorProto::INT64);
    count.add_int64_data(3);
    *model.graph().add_initializer() = count;
    ::onnx::TensorProto condition;
    // ONNX stores BOOL values in int32_data, so this scalar initializer holds true.
    condition.set_name("true");
    condition.set_data_type(::onnx::TensorProto::BOOL);
    condition.add_int32_data(1);
    *model.graph().add_initializer() = condition;

    ::onnx::GraphProto body;
    *body.add_input() = tools::value_info("i", {}, ::onnx::TensorProto::INT64);
    *body.add_input() = tools::value_info("c", {}, ::onnx::TensorProto::BOOL);
    *body.add_input() = tools::value_info("h", {2, 4});
    // The body takes the iteration number i, the condition c and the carried h. Node indices
    // matter to the edits that callers make: 0 is the Identity, 1 the MatMul and 2 the Add.
    const auto add_node = [&](const char* op, std::vector<std::string> inputs, const char* output) {
        auto& node = *body.add_node();
        node.set_op_type(op);
        for (auto& input : inputs) node.add_input(input);
        node.add_output(output);
    };
    add_node("Identity", {"c"}, "c_out");
    add_node("MatMul", {"h", "w"}, "hw");
    add_node("Add", {"hw", "x"}, "h_out");
    // The body's outputs are the condition, then the carried value.
    body.add_output()->set_name("c_out");
    body.add_output()->set_name("h_out");
    // The edit runs after the body is complete, so it can rename, retype or replace the nodes and
    // outputs by index.
    if (edit) edit(body);
    // The Loop's inputs are the trip count, the constant condition and the initial carried value.
    tools::set_graph(model.node("Loop", {count_name, "true", "h0"}, {"h_final"}, "loop"), "body", body);
    model.output("h_final");
    return model;
}

// A trip count of 3 becomes the Repeat's count, and the one carried value is its single carried
// input.
TEST(OnnxImport, LoopWithConstantTripCountBecomesRepeat) {
    auto imported = import(loop_model("count"));
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(kinds(imported->graph), (std::vector<std::string>{"Repeat"}));
    const auto& operation = imported->graph.operations()[0];
    const auto& repeat = operation.kind.get_if<OperationKind::Repeat>()->repeat;
    EXPECT_EQ(repeat.count, 3U);
    // The graph inputs are x, h0 and then w, in that order. The operation instead lists h0, then
    // w, then x.
    EXPECT_EQ(repeat.carried_inputs, 1U);
    // Carried h0, then what the body takes from outside in the order it first uses it: w, then x.
    const auto& inputs = imported->graph.inputs();
    ASSERT_EQ(inputs.size(), 3U);
    EXPECT_EQ(inputs[2].name, "w");
    EXPECT_EQ(operation.inputs, (std::vector<ValueId>{inputs[1].value, inputs[2].value, inputs[0].value}));
    // The Identity on the condition adds no operation, so the body holds only the product and the
    // sum. It yields the sum's results.
    ASSERT_EQ(repeat.body.operations.size(), 2U);
    EXPECT_EQ(repeat.body.yields, repeat.body.operations[1].results);

    // With a trip count that is a graph input, the loop is refused.
    EXPECT_EQ(refusal(loop_model("h0")), "node \"loop\" (Loop): the trip count must be a constant");
    EXPECT_EQ(refusal(loop_model("count",
                                 [](::onnx::GraphProto& body) {
                                     // This makes the Add read the iteration number i in place of
                                     // x. The inner node has no name, so the nested message calls
                                     // it "#2" after its index.
                                     body.mutable_node(2)->set_input(1, "i");
                                 })),
              "node \"loop\" (Loop): node \"#2\" (Add): a loop body may not compute with its iteration number");
    // Renaming the second body output to "c" makes it a body input, which the refusal reports as
    // not a tensor of the graph.
    EXPECT_EQ(refusal(loop_model("count", [](::onnx::GraphProto& body) { body.mutable_output(1)->set_name("c"); })),
              "node \"loop\" (Loop): the output \"c\" is not a tensor of the graph");
    EXPECT_EQ(refusal(loop_model("count",
                                 [](::onnx::GraphProto& body) {
                                     // Node 1 becomes an unsupported operator with only the input
                                     // h. The refusal is the top-level listing of unsupported
                                     // operators, naming the inner node "#1", not a message nested
                                     // under the loop.
                                     body.mutable_node(1)->set_op_type("LpNormalization");
                                     body.mutable_node(1)->mutable_input()->RemoveLast();
                                 })),
              "unsupported operators: LpNormalization (1 node: \"#1\"); opset imports: ai.onnx 13");
}

TEST(OnnxImport, ConstantsALoopBodyMakesAreTheSameInBothItsTranslations) {
    // A Constant node and a fold inside the body, both used as operands: each translation of the
    // body makes them anew, and the repeat takes them as its invariants.
    auto imported = import(loop_model("count", [](::onnx::GraphProto& body) {
        auto& constant = *body.add_node();
        constant.set_op_type("Constant");
        constant.add_output("half");
        tools::set_tensor(constant, "value", tools::float_tensor("", {}, {0.5f}));
        auto& shape = *body.add_node();
        shape.set_op_type("Size");
        shape.add_input("h");
        shape.add_output("extents");
        auto& cast = *body.add_node();
        cast.set_op_type("Cast");
        cast.add_input("extents");
        cast.add_output("extents_float");
        tools::set_int(cast, "to", ::onnx::TensorProto::FLOAT);
        auto& scaled = *body.add_node();
        scaled.set_op_type("Mul");
        scaled.add_input("h_out");
        scaled.add_input("half");
        scaled.add_output("scaled");
        auto& shifted = *body.add_node();
        shifted.set_op_type("Sub");
        shifted.add_input("scaled");
        shifted.add_input("extents_float");
        shifted.add_output("shifted");
        body.mutable_output(1)->set_name("shifted");
    }));
    ASSERT_TRUE(imported) << imported.error().message;
    const auto& repeat = imported->graph.operations()[0].kind.get_if<OperationKind::Repeat>()->repeat;
    // The Size of the fixed-shape h folds, like the Constant. Both reach the repeat as invariants
    // alongside w and x, making four.
    EXPECT_EQ(repeat.invariant_inputs, 4U) << "w, x, the half and the size";
    // The body's four operations are the product, the sum, the Mul and the Sub. The Constant, Size
    // and Cast add none.
    EXPECT_EQ(repeat.body.operations.size(), 4U);
}

TEST(OnnxImport, LoopBodiesHoldElementwiseAndRowWiseOperators) {
    // The Add's output is renamed to "sum" so that two new nodes can carry the value on to
    // "h_out". These are a Relu, then a LayerNormalization whose scale is a 4-element initializer
    // declared inside the body.
    auto imported = import(loop_model("count", [](::onnx::GraphProto& body) {
        body.mutable_node(2)->set_output(0, "sum");
        *body.add_initializer() = tools::float_tensor("gain", {4}, {1, 2, 3, 4});
        for (const auto& [op, inputs, output] :
             {std::tuple{"Relu", std::vector<std::string>{"sum"}, "r"},
              std::tuple{"LayerNormalization", std::vector<std::string>{"r", "gain"}, "h_out"}}) {
            auto& node = *body.add_node();
            node.set_op_type(op);
            for (const auto& input : inputs) node.add_input(input);
            node.add_output(output);
        }
    }));
    ASSERT_TRUE(imported) << imported.error().message;
    const auto& repeat = imported->graph.operations()[0].kind.get_if<OperationKind::Repeat>()->repeat;
    // The same cut at the first space or parenthesis is used as in `kinds`, applied here to the
    // body's operations.
    std::vector<std::string> body_kinds;
    for (const auto& operation : repeat.body.operations) {
        const std::string text = text::to_string(operation.kind);
        body_kinds.push_back(text.substr(0, text.find_first_of(" (")));
    }
    // Inside the body, MatMul is a Gemm, Add is Add, Relu is a Unary and LayerNormalization keeps
    // its own kind.
    EXPECT_EQ(body_kinds, (std::vector<std::string>{"Gemm", "Add", "Unary", "LayerNormalization"}));
}

TEST(OnnxImport, ScanOverStackedInitializersBecomesRepeatOverParameterSequences) {
    ModelBuilder model(13);
    // The stacked initializer holds three 2x2 layers. Layer k is the identity matrix scaled by k +
    // 1.
    model.input("h0", {2, 2}).initializer("layers", {3, 2, 2}, {1, 0, 0, 1, 2, 0, 0, 2, 3, 0, 0, 3});
    ::onnx::GraphProto body;
    *body.add_input() = tools::value_info("h", {2, 2});
    *body.add_input() = tools::value_info("layer", {2, 2});
    auto& matmul = *body.add_node();
    matmul.set_op_type("MatMul");
    matmul.add_input("h");
    matmul.add_input("layer");
    matmul.add_output("next");
    body.add_output()->set_name("next");
    // With one scanned input, "h0" is the carried state and "layers" is sliced along its leading
    // axis once per step.
    auto& scan = model.node("Scan", {"h0", "layers"}, {"h"}, "stack");
    tools::set_int(scan, "num_scan_inputs", 1);
    tools::set_graph(scan, "body", body);
    model.output("h");
    auto imported = import(model);
    ASSERT_TRUE(imported) << imported.error().message;

    const auto& graph = imported->graph;
    // The stack is split into one parameter per slice, named "layers[0]" to "layers[2]". These are
    // grouped into a single sequence that keeps the initializer's name.
    ASSERT_EQ(graph.sequences().size(), 1U);
    EXPECT_EQ(graph.sequences()[0].name, "layers");
    ASSERT_EQ(graph.sequences()[0].values.size(), 3U);
    // The second slice holds the layer scaled by 2.
    EXPECT_EQ(input_named(*imported, "layers[1]").data, (TensorData{{2, 2}, {2, 0, 0, 2}}));
    EXPECT_EQ(graph.sequences()[0].values[2], input_named(*imported, "layers[2]").value);
    const auto& repeat = graph.operations()[0].kind.get_if<OperationKind::Repeat>()->repeat;
    // The repeat count is the stack's leading extent, 3, and the repeat iterates over the
    // sequence.
    EXPECT_EQ(repeat.count, 3U);
    EXPECT_EQ(repeat.iterated_inputs, (std::vector<graph::ValueSequenceId>{graph.sequences()[0].id}));

    // A scanned graph input is not a stack of weights.
    ModelBuilder scanned_input(13);
    // The same body is reused here, but the stack is now a graph input.
    scanned_input.input("h0", {2, 2}).input("layers", {3, 2, 2});
    auto& node = scanned_input.node("Scan", {"h0", "layers"}, {"h"}, "stack");
    tools::set_int(node, "num_scan_inputs", 1);
    tools::set_graph(node, "body", body);
    scanned_input.output("h");
    EXPECT_EQ(refusal(scanned_input), "node \"stack\" (Scan): the scanned value \"layers\" is not constant");
}

// The model mixes two standard operators that no import handles, one operator in another domain,
// and a supported MatMul.
TEST(OnnxImport, UnsupportedOperatorsAreListedTogetherWithCountsFirstNodesAndOpsets) {
    ModelBuilder model(13);
    model.opset("com.example.ops", 1).input("x", {1, 1, 4, 4}).input("a", {4, 4});
    model.node("Conv", {"x", "x"}, {"c1"}, "conv_1");
    model.node("LpNormalization", {"c1"}, {"r"}, "relu");
    model.node("Conv", {"r", "x"}, {"c2"}, "conv_2");
    model.node("Fancy", {"a"}, {"f"}, "fancy").set_domain("com.example.ops");
    model.node("MatMul", {"c2", "a"}, {"y"});
    model.output("y").output("f");
    auto imported = import(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().kind, ImportError::Kind::Unsupported);
    // The message groups the nodes by operator, in the order each operator first appears. A group
    // of several nodes gives its count and its first node's name; a group of one gives that node's
    // name after a colon. An operator outside the standard domain is qualified by its domain. The
    // opset imports close the message, and the supported MatMul is not mentioned.
    EXPECT_EQ(imported.error().message,
              "unsupported operators: Conv (2 nodes, first \"conv_1\"), LpNormalization (1 node: \"relu\"), "
              "com.example.ops.Fancy (1 node: \"fancy\"); opset imports: ai.onnx 13, com.example.ops 1");
}

// An operator is known by its name in the standard domain only (GELU also in any other), and
// only once the inputs it needs are given.
TEST(OnnxImport, OperatorsAreKnownInTheirDomainsWithTheInputsTheyNeed) {
    // An empty domain leaves the node's domain unset. Each case is one node named "n" reading the
    // 4x4 input "a".
    const auto one_node = [](std::string_view op, std::initializer_list<std::string_view> inputs,
                             std::string_view domain) {
        ModelBuilder model(13);
        model.opset("com.example.ops", 1).input("a", {4, 4});
        auto& node = model.node(op, inputs, {"y"}, "n");
        if (!domain.empty()) node.set_domain(std::string(domain));
        model.output("y");
        return model;
    };
    // Add in the other domain is unsupported, while an explicit "ai.onnx" domain counts as
    // standard. MatMul with one input is refused by its input count. An empty input name leaves a
    // required slot missing, and the refusal names that slot's index.
    const std::vector<std::pair<ModelBuilder, std::string>> cases = {
        {one_node("Add", {"a", "a"}, "com.example.ops"),
         "unsupported operators: com.example.ops.Add (1 node: \"n\"); opset imports: ai.onnx 13, com.example.ops 1"},
        {one_node("Add", {"a", "a"}, "ai.onnx"), "imported"},
        {one_node("MatMul", {"a"}, ""), "node \"n\" (MatMul): it has 1 inputs"},
        {one_node("Gemm", {"a", ""}, ""), "node \"n\" (Gemm): input 1 is missing"},
        {one_node("Transpose", {""}, ""), "node \"n\" (Transpose): input 0 is missing"},
    };
    for (const auto& [model, expected] : cases) EXPECT_EQ(refusal(model), expected);
}

TEST(OnnxImport, InputsMustHaveFixedShapesAndFloatElements) {
    // The first dimension is symbolic, so the model has no fixed shape until one is given.
    const auto dynamic = [] {
        ModelBuilder model;
        model.input("x", {"batch", 3}).input("w", {3, 3});
        model.node("MatMul", {"x", "w"}, {"y"});
        model.output("y");
        return model;
    };
    EXPECT_EQ(refusal(dynamic()),
              "input \"x\" has a dynamic dimension at axis 0 (\"batch\"); give the input a fixed shape");
    // The first member of the options maps input names to shapes, and the given shape replaces the
    // symbolic one. The second member is left empty.
    auto fixed = import(dynamic(), ImportOptions{{{"x", {5, 3}}}, {}});
    ASSERT_TRUE(fixed) << fixed.error().message;
    EXPECT_EQ(fixed->graph.inputs()[0].shape, (graph::TensorShape{5, 3}));
    // A given shape must have the input's rank, and the shape map may only name model inputs.
    EXPECT_EQ(refusal(dynamic(), ImportOptions{{{"x", {5}}}, {}}),
              "the shape given for input \"x\" has rank 1, the input has rank 2");
    EXPECT_EQ(refusal(dynamic(), ImportOptions{{{"x", {5, 3}}, {"z", {1}}}, {}}),
              "a shape is given for \"z\", which is not a model input");

    ModelBuilder integers;
    // The default builder imports ai.onnx 17, which appears in the message after the Trilu node is
    // added.
    integers.input("ids", {4, 4}, ::onnx::TensorProto::INT64).input("w", {4, 4});
    integers.node("MatMul", {"ids", "w"}, {"y"});
    integers.output("y");
    // The refusal of an integer input names the first node that reads it. The node is unnamed, so
    // it is "#0".
    EXPECT_EQ(refusal(integers), "input \"ids\" has element type INT64; only FLOAT and FLOAT16 are supported; node \"#0\" (MatMul) needs "
              "it at run time");
    // An unsupported operator is the deeper reason, and is reported first.
    integers.node("Trilu", {"w", "ids"}, {"g"}, "triangle");
    integers.output("g");
    EXPECT_EQ(refusal(integers), "unsupported operators: Trilu (1 node: \"triangle\"); opset imports: ai.onnx 17");
}

// The one operation a model of `op` on x (2x3x4) imports as, with the node's attributes set by
// `edit` and extra inputs from `inputs`.
std::expected<ImportedModel, ImportError> one_operator(std::string_view op, std::int64_t opset,
                                                       const std::function<void(ModelBuilder&, ::onnx::NodeProto&)>& edit,
                                                       const std::vector<std::string_view>& inputs = {"x"}) {
    // The node is created with no inputs and gets them one by one. An empty name therefore becomes
    // an empty slot, which skips an optional input while keeping the positions of those after it.
    // x is [2, 3, 4] and z is [3, 4].
    ModelBuilder model(opset);
    model.input("x", {2, 3, 4}).input("z", {3, 4});
    auto& node = model.node(op, {}, {"y"}, "n");
    for (const std::string_view input : inputs) node.add_input(std::string(input));
    // The edit can add initializers to the model as well as attributes to the node, before the
    // output is declared.
    if (edit) edit(model, node);
    model.output("y");
    return import(model);
}

// Builds the expected unary function from its kind and its two parameters, in the order the
// comparisons below use.
graph::UnaryFunction unary(graph::UnaryFunctionKind kind, float alpha, float beta) {
    return graph::UnaryFunction{kind, alpha, beta};
}

TEST(OnnxImport, ElementwiseOperatorsBecomeTheirFunctionsWithTheNodesAttributes) {
    using U = graph::UnaryFunctionKind;
    using B = graph::BinaryFunctionKind;
    // Used where a case needs no attributes or extra initializers.
    const auto none = [](ModelBuilder&, ::onnx::NodeProto&) {};
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        std::string_view op;
        std::int64_t opset;
        std::function<void(ModelBuilder&, ::onnx::NodeProto&)> edit;
        std::vector<std::string_view> inputs;
        OperationKind kind;
    };
    // Unset attributes take their operator's defaults. LeakyRelu's alpha is 0.01, and
    // HardSigmoid's alpha is 0.2 while beta is set to 0.25. Selu keeps its default alpha in the
    // first slot, and the gamma that is set lands in the second. Clip with only a max gets
    // -infinity as its lower bound. At opset 13, a lower bound given alone leaves the upper at
    // +infinity, and the empty slot before "high" skips min. Gelu with tanh becomes the Unary
    // GeluTanh, while plain Gelu keeps its own kind. Sub and Pow of x against z broadcast to
    // Binary functions.
    const std::vector<Case> cases = {
        {"Relu", 13, none, {"x"}, OperationKind::Unary{unary(U::Relu, 0, 0)}},
        {"LeakyRelu", 13, none, {"x"}, OperationKind::Unary{unary(U::LeakyRelu, 0.01f, 0)}},
        {"LeakyRelu", 13, [](auto&, auto& node) { tools::set_float(node, "alpha", 0.25f); }, {"x"},
         OperationKind::Unary{unary(U::LeakyRelu, 0.25f, 0)}},
        // Selu's second attribute is gamma.
        {"Selu", 13, [](auto&, auto& node) { tools::set_float(node, "gamma", 2.0f); }, {"x"},
         OperationKind::Unary{unary(U::Selu, 1.67326319217681884765625f, 2.0f)}},
        {"HardSigmoid", 13, [](auto&, auto& node) { tools::set_float(node, "beta", 0.25f); }, {"x"},
         OperationKind::Unary{unary(U::HardSigmoid, 0.2f, 0.25f)}},
        // Clip's bounds are attributes before opset 11, optional constant inputs from it on.
        {"Clip", 6, [](auto&, auto& node) { tools::set_float(node, "max", 6.0f); }, {"x"},
         OperationKind::Unary{unary(U::Clip, -infinity, 6.0f)}},
        {"Clip", 13, [](auto& model, auto&) { model.initializer("low", {}, {-1.0f}); }, {"x", "low"},
         OperationKind::Unary{unary(U::Clip, -1.0f, infinity)}},
        {"Clip", 13, [](auto& model, auto&) { model.initializer("high", {}, {2.0f}); }, {"x", "", "high"},
         OperationKind::Unary{unary(U::Clip, -infinity, 2.0f)}},
        {"Gelu", 20, [](auto&, auto& node) { tools::set_string(node, "approximate", "tanh"); }, {"x"},
         OperationKind::Unary{unary(U::GeluTanh, 0, 0)}},
        {"Gelu", 20, none, {"x"}, OperationKind::Gelu{}},
        {"Erf", 13, none, {"x"}, OperationKind::Unary{unary(U::Erf, 0, 0)}},
        {"Sub", 13, none, {"x", "z"}, OperationKind::Binary{graph::BinaryFunction{B::Sub}}},
        {"Pow", 13, none, {"x", "z"}, OperationKind::Binary{graph::BinaryFunction{B::Pow}}},
        // Outside the patterns they begin, products and quotients are themselves.
        {"Mul", 13, none, {"x", "x"}, OperationKind::Binary{graph::BinaryFunction{B::Mul}}},
        {"Div", 13, [](auto& model, auto&) { model.initializer("two", {}, {2.0f}); }, {"x", "two"},
         OperationKind::Binary{graph::BinaryFunction{B::Div}}},
    };
    // Each case must import to exactly one operation of exactly the expected kind, including its
    // float parameters.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " at opset " + std::to_string(c.opset));
        auto imported = one_operator(c.op, c.opset, c.edit, c.inputs);
        ASSERT_TRUE(imported) << imported.error().message;
        ASSERT_EQ(imported->graph.operations().size(), 1u);
        EXPECT_EQ(imported->graph.operations()[0].kind, c.kind);
    }
}

// Each variadic operator reads x, z and x.
TEST(OnnxImport, VariadicOperatorsAreChainsAndIdentityNeedsNoOperation) {
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
        {"Sum", {"Binary", "Binary"}},
        {"Max", {"Binary", "Binary"}},
        {"Mean", {"Binary", "Binary", "Unary"}},
    };
    // Three operands chain into two Binary steps. Mean adds a Unary that scales the total.
    for (const auto& [op, expected] : cases) {
        auto imported = one_operator(op, 13, {}, {"x", "z", "x"});
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(kinds(imported->graph), expected) << op;
    }
    auto mean = one_operator("Mean", 13, {}, {"x", "z", "x"});
    // The Mean of three operands scales by 1/3.
    EXPECT_EQ(mean->graph.operations().back().kind, OperationKind::Unary{unary(graph::UnaryFunctionKind::Scale,
                                                                              1.0f / 3.0f, 0)});
    // One operand, Identity and Dropout in inference: the output is the input itself.
    for (const std::string_view op : {"Sum", "Min", "Mean", "Identity", "Dropout"}) {
        auto imported = one_operator(op, 13, {}, {"x"});
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_TRUE(imported->graph.operations().empty()) << op;
        // With no operation, the graph's single output is the graph input x.
        EXPECT_EQ(imported->graph.outputs(), std::vector<ValueId>{imported->graph.inputs()[0].value}) << op;
    }
}

TEST(OnnxImport, RowWiseOperatorsTakeTheirAxesFromAttributesOrConstantInputs) {
    using R = graph::RowFunctionKind;
    // The returned lambda holds its own copy of the axes, because it is stored in a Case and
    // called after this call returns.
    const auto axes_input = [](std::vector<std::int64_t> axes) {
        return [axes](ModelBuilder& model, ::onnx::NodeProto&) { model.int64_initializer("axes", axes); };
    };
    struct Case {
        std::string_view op;
        std::int64_t opset;
        std::function<void(ModelBuilder&, ::onnx::NodeProto&)> edit;
        std::vector<std::string_view> inputs;
        graph::RowWiseFunction function;
    };
    // The axis lists are for x of rank 3. At opset 11, Softmax's default axis 1 covers axes {1,
    // 2}, and LogSoftmax at axis 0 covers all three. At opset 13 the default -1 is {2}, and
    // Hardmax's -3 is {0}. ReduceMean's {-1, 0} normalizes and sorts to {0, 2}, with keepdims 0
    // giving false. ReduceMax with no axes covers all of them and keeps its dimensions. For
    // ReduceL2 at opset 18, -2 becomes 1.
    const std::vector<Case> cases = {
        // Before opset 13 softmax is over the input flattened to a matrix at its axis (default 1).
        {"Softmax", 11, {}, {"x"}, {R::Softmax, {1, 2}, true}},
        {"LogSoftmax", 11, [](auto&, auto& node) { tools::set_int(node, "axis", 0); }, {"x"}, {R::LogSoftmax, {0, 1, 2}, true}},
        {"Softmax", 13, {}, {"x"}, {R::Softmax, {2}, true}},
        {"Hardmax", 13, [](auto&, auto& node) { tools::set_int(node, "axis", -3); }, {"x"}, {R::Hardmax, {0}, true}},
        {"ReduceMean", 13, [](auto&, auto& node) { tools::set_ints(node, "axes", {-1, 0}); tools::set_int(node, "keepdims", 0); },
         {"x"}, {R::ReduceMean, {0, 2}, false}},
        // No axes: all of them.
        {"ReduceMax", 13, {}, {"x"}, {R::ReduceMax, {0, 1, 2}, true}},
        // ReduceSum takes its axes as an input from opset 13, the others from 18.
        {"ReduceSum", 13, axes_input({1}), {"x", "axes"}, {R::ReduceSum, {1}, true}},
        {"ReduceL2", 18, axes_input({-2}), {"x", "axes"}, {R::ReduceL2, {1}, true}},
    };
    // Each case must import as one RowWise operation with exactly the expected function.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " at opset " + std::to_string(c.opset));
        auto imported = one_operator(c.op, c.opset, c.edit, c.inputs);
        ASSERT_TRUE(imported) << imported.error().message;
        ASSERT_EQ(imported->graph.operations().size(), 1u);
        EXPECT_EQ(imported->graph.operations()[0].kind, OperationKind::RowWise{c.function});
    }
    // Empty axes with noop_with_empty_axes: the input itself.
    auto noop = one_operator("ReduceSum", 13, [](auto&, auto& node) { tools::set_int(node, "noop_with_empty_axes", 1); });
    ASSERT_TRUE(noop) << noop.error().message;
    EXPECT_TRUE(noop->graph.operations().empty());
}

TEST(OnnxImport, OperandsGivenAtRunTimeWhereConstantsAreNeededAreRefused) {
    const auto none = [](ModelBuilder&, ::onnx::NodeProto&) {};
    // This adds a BOOL initializer holding true, stored in int32_data, for Dropout's third input.
    const auto training = [](ModelBuilder& model, ::onnx::NodeProto&) {
        ::onnx::TensorProto& flag = *model.graph().add_initializer();
        flag.set_name("training");
        flag.set_data_type(::onnx::TensorProto::BOOL);
        flag.add_int32_data(1);
    };
    struct Case {
        std::string_view op;
        std::int64_t opset;
        std::function<void(ModelBuilder&, ::onnx::NodeProto&)> edit;
        std::vector<std::string_view> inputs;
        std::string refusal;
    };
    // Each case is refused with its own message. z as Clip's min, or as ReduceMean's axes at opset
    // 18, is a graph input, so it is not constant. The axes {1, -2} name axis 1 twice at rank 3.
    // Axis 3 lies outside rank 3. Dropout at opset 6 without is_test takes the value 0, which
    // means training. An approximation other than none or tanh is refused.
    const std::vector<Case> cases = {
        {"Clip", 13, none, {"x", "z"},
         "node \"n\" (Clip): its bound \"min\" is given at run time; only constant bounds are supported"},
        {"ReduceMean", 18, none, {"x", "z"},
         "node \"n\" (ReduceMean): its axes are given at run time; only constant axes are supported"},
        {"ReduceMean", 13, [](auto&, auto& node) { tools::set_ints(node, "axes", {1, -2}); }, {"x"},
         "node \"n\" (ReduceMean): an axis is given twice"},
        {"Softmax", 13, [](auto&, auto& node) { tools::set_int(node, "axis", 3); }, {"x"},
         "node \"n\" (Softmax): the axis 3 is outside a tensor of rank 3"},
        {"Dropout", 13, training, {"x", "", "training"},
         "node \"n\" (Dropout): training_mode is true, and dropout in training is not supported"},
        {"Dropout", 6, none, {"x"}, "node \"n\" (Dropout): is_test is 0, and dropout in training is not supported"},
        {"Gelu", 20, [](auto&, auto& node) { tools::set_string(node, "approximate", "cubic"); }, {"x"},
         "node \"n\" (Gelu): the approximation \"cubic\" is not supported"},
    };
    // Every case must fail with exactly its message. The operator name is streamed with a failed
    // assertion so the failing case can be told apart.
    for (const Case& c : cases) {
        auto imported = one_operator(c.op, c.opset, c.edit, c.inputs);
        ASSERT_FALSE(imported) << c.op;
        EXPECT_EQ(imported.error().message, c.refusal);
    }
}

TEST(OnnxImport, GivenInputValuesFoldWhereAnOperatorNeedsAConstant) {
    // Clip's bounds and ReduceSum's axes as graph inputs, as ONNX's test data writes them.
    ModelBuilder model(13);
    // The bounds are scalar float inputs, and the axes are a one-element INT64 input.
    model.input("x", {2, 3}).input("low", {}).input("axes", {1}, ::onnx::TensorProto::INT64).input("high", {});
    model.node("Clip", {"x", "low", "high"}, {"clipped"}, "clip");
    model.node("ReduceSum", {"clipped", "axes"}, {"y"}, "sum");
    model.output("y");
    // With no given values, the Clip is reached first and its run-time bound is refused.
    EXPECT_EQ(refusal(model), "node \"clip\" (Clip): its bound \"min\" is given at run time; only constant bounds are supported");

    ImportOptions options;
    // Each entry maps an input name to a shape and its values. The given values make the bounds
    // fold into -0.5 and 0.75, and the axis -1 of the rank-2 x fold into axis 1. x also gets a
    // value, but it is only an operand, so nothing about it folds.
    options.values = {{"low", {{}, {-0.5}}}, {"high", {{}, {0.75}}}, {"axes", {{1}, {-1}}}, {"x", {{2, 3}, {0, 0, 0, 0, 0, 0}}}};
    auto imported = import(model, options);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 2u);
    EXPECT_EQ(imported->graph.operations()[0].kind,
              OperationKind::Unary{unary(graph::UnaryFunctionKind::Clip, -0.5f, 0.75f)});
    EXPECT_EQ(imported->graph.operations()[1].kind,
              (OperationKind::RowWise{graph::RowWiseFunction{graph::RowFunctionKind::ReduceSum, {1}, true}}));
    // The float inputs stay host inputs, x among them although its value was given; the integer
    // axes are no input of the graph, and the model's own input list still pairs the data.
    std::vector<std::string> hosts;
    for (const auto& input : imported->inputs) hosts.push_back(input.name);
    // Only the float inputs appear as imported inputs, in model order. `model_inputs` keeps all
    // four, and it matches what `input_names` reads from the same bytes.
    EXPECT_EQ(hosts, (std::vector<std::string>{"x", "low", "high"}));
    EXPECT_EQ(imported->model_inputs, (std::vector<std::string>{"x", "low", "axes", "high"}));
    EXPECT_EQ(input_names(model.bytes()), imported->model_inputs);

    // A value of another shape is not taken; an integer input used as an operand is still refused
    // as an input; a value for no input is an error.
    options.values.at("low") = {{2}, {-0.5, -0.5}};
    // A bound of shape [2] is not taken for the scalar "low", so the Clip is refused as if no
    // value were given.
    EXPECT_EQ(refusal(model, options), "node \"clip\" (Clip): its bound \"min\" is given at run time; only constant bounds are supported");
    // "low" is restored, so the next refusal comes from the axes alone. That refusal is an error
    // about the mismatched shape.
    options.values.at("low") = {{}, {-0.5}};
    options.values.at("axes") = {{2}, {0, 1}};
    EXPECT_EQ(refusal(model, options), "the value given for input \"axes\" has shape [2], the input [1]");
    // The axes are restored as well, so the only fault left is a value for a name that is not an
    // input.
    options.values.at("axes") = {{1}, {-1}};
    options.values["w"] = {{}, {1}};
    EXPECT_EQ(refusal(model, options), "a value is given for \"w\", which is not a model input");

    ModelBuilder integers;
    integers.input("ids", {4, 4}, ::onnx::TensorProto::INT64).input("w", {4, 4});
    integers.node("MatMul", {"ids", "w"}, {"y"});
    integers.output("y");
    ImportOptions ids;
    // Giving a value for an integer input does not help when a MatMul reads it as an operand.
    ids.values = {{"ids", {{4, 4}, std::vector<double>(16, 1.0)}}};
    EXPECT_EQ(refusal(integers, ids), "input \"ids\" has element type INT64; only FLOAT and FLOAT16 are supported; node \"#0\" (MatMul) needs "
              "it at run time");
}

// A BOOL initializer of 0 and 1.
void bool_initializer(ModelBuilder& model, const std::string& name, const std::vector<std::int64_t>& shape,
                      const std::vector<int>& values) {
    ::onnx::TensorProto& tensor = *model.graph().add_initializer();
    // ONNX stores BOOL elements in int32_data, one 0 or 1 per element, with the dims giving the
    // shape.
    tensor.set_name(name);
    tensor.set_data_type(::onnx::TensorProto::BOOL);
    for (const std::int64_t extent : shape) tensor.add_dims(extent);
    for (const int value : values) tensor.add_int32_data(value);
}

// A model of x (2x3x4) and the constant c (3x4, holding 0 to 11) whose output y is made by the
// nodes `build` adds, imported with the data sets' given values where there are some.
std::expected<ImportedModel, ImportError> folding(const std::function<void(ModelBuilder&)>& build) {
    // The nodes that `build` adds must produce "y", the output declared after the call.
    ModelBuilder model(13);
    model.input("x", {2, 3, 4}).initializer("c", {3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    build(model);
    model.output("y");
    return import(model);
}

TEST(OnnxImport, ShapeArithmeticFoldsIntoConstants) {
    struct Case {
        std::string_view what;
        std::function<void(ModelBuilder&)> build;
        TensorData folded;
    };
    // Casting to FLOAT lets integer and boolean results end as float constants that can be
    // compared as TensorData.
    const auto to_float = [](ModelBuilder& model, std::string_view from) {
        tools::set_int(model.node("Cast", {from}, {"y"}), "to", ::onnx::TensorProto::FLOAT);
    };
    // The expected values can be traced. Shape from -2 of [2, 3, 4] is {3, 4}, and Size is 24. For
    // the integers {-1, 2}, Neg gives {1, -2}, Abs gives {1, 2}, and their difference is {0, -4}.
    // Gather along axis 1 with the indices {0, -1}, where -1 is the last column, gives shape [3,
    // 1, 2] and the values {0, 3}, {4, 7}, {8, 11}. Concat puts the column of d before each row of
    // c.
    const std::vector<Case> cases = {
        {"Shape of a graph value, from an axis", [&](ModelBuilder& model) {
             tools::set_int(model.node("Shape", {"x"}, {"s"}), "start", -2);
             to_float(model, "s");
         }, {{2}, {3, 4}}},
        {"Size", [&](ModelBuilder& model) {
             model.node("Size", {"x"}, {"s"});
             to_float(model, "s");
         }, {{}, {24}}},
        {"Sqrt of a double keeps its fraction", [&](ModelBuilder& model) {
             ::onnx::TensorProto& two = *model.graph().add_initializer();
             two.set_name("two");
             two.set_data_type(::onnx::TensorProto::DOUBLE);
             two.add_double_data(2.0);
             model.node("Sqrt", {"two"}, {"root"});
             to_float(model, "root");
         }, {{}, {static_cast<double>(static_cast<float>(std::sqrt(2.0)))}}},
        {"Neg and Abs of integers", [&](ModelBuilder& model) {
             model.int64_initializer("axes", {-1, 2});
             model.node("Neg", {"axes"}, {"n"});
             model.node("Abs", {"n"}, {"a"});
             model.node("Sub", {"n", "a"}, {"d"});
             to_float(model, "d");
         }, {{2}, {0, -4}}},
        {"Gather with an index from the end", [](ModelBuilder& model) {
             ::onnx::TensorProto& indices = *model.graph().add_initializer();
             indices.set_name("i");
             indices.set_data_type(::onnx::TensorProto::INT64);
             indices.add_dims(1);
             indices.add_dims(2);
             indices.add_int64_data(0);
             indices.add_int64_data(-1);
             tools::set_int(model.node("Gather", {"c", "i"}, {"y"}), "axis", 1);
         }, {{3, 1, 2}, {0, 3, 4, 7, 8, 11}}},
        {"Concat", [](ModelBuilder& model) {
             model.initializer("d", {3, 1}, {-1, -2, -3});
             tools::set_int(model.node("Concat", {"d", "c"}, {"y"}), "axis", -1);
         }, {{3, 5}, {-1, 0, 1, 2, 3, -2, 4, 5, 6, 7, -3, 8, 9, 10, 11}}},
        {"Slice backwards with clamped ends", [](ModelBuilder& model) {
             model.int64_initializer("starts", {2, -1}).int64_initializer("ends", {-100, 0});
             model.int64_initializer("axes", {0, 1}).int64_initializer("steps", {-2, -2});
             model.node("Slice", {"c", "starts", "ends", "axes", "steps"}, {"y"});
         }, {{2, 2}, {11, 9, 3, 1}}},
        {"Slice forwards past the end", [](ModelBuilder& model) {
             // The maximal end clamps to the axis extent 4, so columns 1 to 3 of each row remain.
             model.int64_initializer("starts", {1}).int64_initializer("ends", {std::numeric_limits<std::int64_t>::max()});
             model.int64_initializer("axes", {-1});
             model.node("Slice", {"c", "starts", "ends", "axes"}, {"y"});
         }, {{3, 3}, {1, 2, 3, 5, 6, 7, 9, 10, 11}}},
        {"Cast to float16 rounds", [](ModelBuilder& model) {
             // Each value is rounded to the nearest float16. 70000 exceeds float16's largest
             // finite value and becomes infinity, and 1e-8 lies below the smallest subnormal and
             // becomes 0.
             model.initializer("thirds", {3}, {1.0f / 3.0f, 70000.0f, 1e-8f});
             tools::set_int(model.node("Cast", {"thirds"}, {"y"}), "to", ::onnx::TensorProto::FLOAT16);
         }, {{3}, {0.333251953125, std::numeric_limits<double>::infinity(), 0.0}}},
        {"ConstantOfShape of a Shape", [](ModelBuilder& model) {
             model.node("Shape", {"x"}, {"s"});
             tools::set_tensor(model.node("ConstantOfShape", {"s"}, {"y"}), "value",
                               tools::float_tensor("", {1}, {2.5f}));
         }, {{2, 3, 4}, std::vector<double>(24, 2.5)}},
        {"Integer arithmetic, broadcast, with quotients toward zero", [&](ModelBuilder& model) {
             // With quotients rounded toward zero, {7, -7} / 2 gives {3, -3}. Subtracting the Size
             // 24 leaves {-21, -27}.
             model.int64_initializer("a", {7, -7}).int64_initializer("b", {2});
             model.node("Size", {"x"}, {"n"});
             model.node("Div", {"a", "b"}, {"q"});
             model.node("Sub", {"q", "n"}, {"d"});
             to_float(model, "d");
         }, {{2}, {-21, -27}}},
        {"Where of constants, all three broadcast", [](ModelBuilder& model) {
             // The [3, 1] condition, the [3, 4] values and the [4] alternatives broadcast
             // together. Rows 0 and 2 come from c, and row 1 is taken whole from "other".
             bool_initializer(model, "keep", {3, 1}, {1, 0, 1});
             model.initializer("other", {4}, {-1, -2, -3, -4});
             model.node("Where", {"keep", "c", "other"}, {"y"});
         }, {{3, 4}, {0, 1, 2, 3, -1, -2, -3, -4, 8, 9, 10, 11}}},
        {"Equal, Not and And", [&](ModelBuilder& model) {
             // c == [0, 5, 10, 7]: rows (1 0 0 0) (0 1 0 1) (0 0 1 0); negated; and rows 1 1 0.
             model.initializer("probe", {4}, {0, 5, 10, 7});
             bool_initializer(model, "rows", {3, 1}, {1, 1, 0});
             model.node("Equal", {"c", "probe"}, {"same"});
             model.node("Not", {"same"}, {"differ"});
             model.node("And", {"differ", "rows"}, {"both"});
             to_float(model, "both");
         }, {{3, 4}, {0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0}}},
        {"Less, GreaterOrEqual and Or", [&](ModelBuilder& model) {
             // c < 6 is true for 0 to 5, and c >= 10 for 10 and 11. Or joins them into the flags
             // listed.
             model.initializer("six", {}, {6}).initializer("ten", {}, {10});
             model.node("Less", {"c", "six"}, {"low"});
             model.node("GreaterOrEqual", {"c", "ten"}, {"high"});
             model.node("Or", {"low", "high"}, {"either"});
             to_float(model, "either");
         }, {{3, 4}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}}},
        {"Range", [&](ModelBuilder& model) {
             // The range from 1 below 10 in steps of 4 is 1, 5, 9.
             model.int64_initializer("start", {1}).int64_initializer("limit", {10}).int64_initializer("delta", {4});
             model.node("Range", {"start", "limit", "delta"}, {"r"});
             to_float(model, "r");
         }, {{3}, {1, 5, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        auto imported = folding(c.build);
        ASSERT_TRUE(imported) << imported.error().message;
        // Nothing is computed: the output is the folded constant, a parameter of the graph.
        EXPECT_TRUE(imported->graph.operations().empty());
        // The folded result is the last imported input, and the graph's output is that parameter's
        // value.
        const ImportedInput& output = imported->inputs.back();
        EXPECT_EQ(output.value, imported->graph.outputs()[0]);
        ASSERT_TRUE(output.data);
        EXPECT_EQ(*output.data, c.folded);
    }
}

TEST(OnnxImport, ExportersReshapeTargetsFold) {
    // Shape -> Gather -> Unsqueeze -> Concat -> Reshape, as exporters compute a reshape target
    // from the input: here it turns the constant c into the 4x3 weight of a product with x.
    auto imported = folding([](ModelBuilder& model) {
        // The shape of x is [2, 3, 4]. Gathering index 2 gives {4}, and concatenating -1 gives the
        // target {4, -1}. Reshaping c's 12 values by that target gives 4x3, so x multiplied by w
        // is a Gemm with a constant weight.
        model.int64_initializer("last", {2}).int64_initializer("rest", {-1});
        model.node("Shape", {"x"}, {"s"});
        model.node("Gather", {"s", "last"}, {"extent"});
        tools::set_int(model.node("Concat", {"extent", "rest"}, {"target"}), "axis", 0);
        model.node("Reshape", {"c", "target"}, {"w"});
        model.node("MatMul", {"x", "w"}, {"y"});
    });
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 1u);
    EXPECT_EQ(imported->graph.operations()[0].kind, OperationKind::Gemm{});
    // The last imported input is the folded weight, of shape [4, 3].
    EXPECT_EQ(imported->graph.value_shape(imported->inputs.back().value), (graph::TensorShape{4, 3}));

    // Joinings and folds that cannot apply are refused.
    struct Case {
        std::function<void(ModelBuilder&)> build;
        std::string refusal;
    };
    // x of rank 3 and c of rank 2 cannot be concatenated. Index 5 lies outside c's first axis,
    // whose extent is 3. The fill would need 100000 * 100000 elements, which the import refuses to
    // fold.
    const std::vector<Case> cases = {
        {[](ModelBuilder& model) {
             tools::set_int(model.node("Concat", {"x", "c"}, {"y"}, "join"), "axis", 0);
         }, "node \"join\" (Concat): InvalidShape(\"inputs of shapes [2, 3, 4] and [3, 4] do not join along axis 0\")"},
        {[](ModelBuilder& model) {
             model.int64_initializer("i", {0, 5});
             model.node("Gather", {"c", "i"}, {"y"}, "gather");
         }, "node \"gather\" (Gather): the index 5 is outside an axis of extent 3"},
        {[](ModelBuilder& model) {
             model.int64_initializer("huge", {100000, 100000});
             model.node("ConstantOfShape", {"huge"}, {"y"}, "fill");
         }, "node \"fill\" (ConstantOfShape): the result of shape [100000, 100000] is too large to fold"},
    };
    for (const Case& c : cases) {
        auto refused = folding(c.build);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.refusal);
    }
}

// Concat and Where of graph values are joinings: Concat along its axis, counted from the end when
// negative; Where with a constant condition a selection whose mask is the condition.
TEST(OnnxImport, ConcatAndWhereOfGraphValuesAreJoinings) {
    // x is [2, 3, 4] and k is a constant [2, 3, 2], joined along the last axis.
    ModelBuilder concat(13);
    concat.input("x", {2, 3, 4}).initializer("k", {2, 3, 2}, std::vector<float>(12, 0.5f));
    tools::set_int(concat.node("Concat", {"x", "k"}, {"y"}), "axis", -1);
    concat.output("y");
    auto imported = import(concat);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 1U);
    const graph::Operation& joined = imported->graph.operations()[0];
    // The axis -1 is stored as 2, and the joined shape is [2, 3, 6]. A Concat carries no mask
    // shape or mask values.
    EXPECT_EQ(joined.kind, (OperationKind::Join{graph::JoinFunction{graph::JoinKind::Concat, 2, {}, {}}}));
    // The join reads x and then k, in node order. The constant k stays a parameter and keeps its
    // data.
    EXPECT_EQ(joined.inputs, (std::vector<ValueId>{input_named(*imported, "x").value, input_named(*imported, "k").value}));
    EXPECT_EQ(imported->graph.value_shape(imported->graph.outputs()[0]), (graph::TensorShape{2, 3, 6}));
    EXPECT_EQ(input_named(*imported, "k").data, (TensorData{{2, 3, 2}, std::vector<double>(12, 0.5)}));

    // A mask of one 0/1 per row, broadcast over the leading axis and the columns.
    ModelBuilder where(13);
    where.input("x", {2, 3, 4}).input("z", {3, 4});
    // The constant BOOL condition broadcasts as one flag per row of x and z.
    bool_initializer(where, "keep", {3, 1}, {1, 0, 1});
    where.node("Where", {"keep", "x", "z"}, {"y"});
    where.output("y");
    imported = import(where);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 1U);
    const graph::Operation& selected = imported->graph.operations()[0];
    // A Select carries the condition's shape and values as its mask. Its inputs are the values
    // chosen where the mask is 1 and where it is 0.
    EXPECT_EQ(selected.kind, (OperationKind::Join{graph::JoinFunction{graph::JoinKind::Select, 0, {3, 1}, {1, 0, 1}}}));
    EXPECT_EQ(selected.inputs, (std::vector<ValueId>{input_named(*imported, "x").value, input_named(*imported, "z").value}));
    EXPECT_EQ(imported->graph.value_shape(imported->graph.outputs()[0]), (graph::TensorShape{2, 3, 4}));

    // A condition that is a model input is refused as an input of its element type, unless its
    // value is given; then that value is the mask.
    ModelBuilder given(13);
    // The condition "c" is a BOOL model input with no value, so it is refused by its element type
    // and the node that reads it.
    given.input("c", {2, 2}, ::onnx::TensorProto::BOOL).input("x", {2, 2}).input("z", {2, 2});
    given.node("Where", {"c", "x", "z"}, {"y"}, "pick");
    given.output("y");
    EXPECT_EQ(refusal(given), "input \"c\" has element type BOOL; only FLOAT and FLOAT16 are supported; node \"pick\" (Where) needs "
              "it at run time");
    ImportOptions options;
    // The given values for "c" become the Select's mask, with the input's shape [2, 2].
    options.values = {{"c", {{2, 2}, {0, 1, 1, 0}}}};
    imported = import(given, options);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 1U);
    EXPECT_EQ(imported->graph.operations()[0].kind,
              (OperationKind::Join{graph::JoinFunction{graph::JoinKind::Select, 0, {2, 2}, {0, 1, 1, 0}}}));
}

// The data is the model's input x [2, 3, 4], not a constant: nothing folds, each movement is
// checked against the value's shape.
TEST(OnnxImport, CastsOfGraphValuesRoundToFloat16OrAreTheValueItself) {
    // The value is cast to FLOAT16, then back to FLOAT.
    ModelBuilder model(13);
    model.input("x", {2, 3});
    tools::set_int(model.node("Cast", {"x"}, {"h"}), "to", ::onnx::TensorProto::FLOAT16);
    tools::set_int(model.node("Cast", {"h"}, {"y"}), "to", ::onnx::TensorProto::FLOAT);
    model.output("y");
    auto imported = import(model);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(imported->graph.operations().size(), 1U);
    EXPECT_EQ(imported->graph.operations()[0].kind,
              OperationKind(OperationKind::Unary{graph::unary_function(graph::UnaryFunctionKind::ToF16)}));
    // The graph's output is that rounding's result.
    EXPECT_EQ(imported->graph.outputs(), imported->graph.operations()[0].results);
}

TEST(OnnxImport, MovementsOfGraphValuesThatCannotApplyAreOneErrorNamingTheNode) {
    struct Case {
        std::function<void(ModelBuilder&)> build;
        std::string refusal;
    };
    // Each case is traced against x's 24 elements. {5, 5} holds 25 elements, more than the tensor
    // has, and {4, 5} holds 20. {5, -1} leaves -1 as 24 / 5, which is not a whole number. A Slice
    // step of 0 is refused. Indices 3 and -4 fall outside an axis of extent 3, whose valid indices
    // run from -3 to 2. [2, 3, 4] fails to broadcast to [5, 4] because 3 and 5 differ.
    const std::vector<Case> cases = {
        {[](ModelBuilder& model) {
             model.int64_initializer("shape", {5, 5});
             model.node("Reshape", {"x", "shape"}, {"y"}, "reshape");
         }, "node \"reshape\" (Reshape): the new shape holds more elements than the tensor"},
        {[](ModelBuilder& model) {
             model.int64_initializer("shape", {4, 5});
             model.node("Reshape", {"x", "shape"}, {"y"}, "reshape");
         }, "node \"reshape\" (Reshape): the new shape holds another number of elements"},
        {[](ModelBuilder& model) {
             model.int64_initializer("shape", {5, -1});
             model.node("Reshape", {"x", "shape"}, {"y"}, "reshape");
         }, "node \"reshape\" (Reshape): the new shape's -1 cannot be inferred"},
        {[](ModelBuilder& model) {
             model.int64_initializer("starts", {0}).int64_initializer("ends", {2});
             model.int64_initializer("axes", {1}).int64_initializer("steps", {0});
             model.node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"y"}, "slice");
         }, "node \"slice\" (Slice): a step is 0"},
        {[](ModelBuilder& model) {
             model.int64_initializer("indices", {0, 3});
             tools::set_int(model.node("Gather", {"x", "indices"}, {"y"}, "gather"), "axis", 1);
         }, "node \"gather\" (Gather): the index 3 is outside an axis of extent 3"},
        {[](ModelBuilder& model) {
             model.int64_initializer("indices", {-4});
             tools::set_int(model.node("Gather", {"x", "indices"}, {"y"}, "gather"), "axis", 1);
         }, "node \"gather\" (Gather): the index -4 is outside an axis of extent 3"},
        {[](ModelBuilder& model) {
             model.int64_initializer("shape", {5, 4});
             model.node("Expand", {"x", "shape"}, {"y"}, "expand");
         }, "node \"expand\" (Expand): the input of shape [2, 3, 4] does not expand to the shape [5, 4]"},
        // Split's part counts come from the model: no allocation or sum may follow a count that
        // does not fit the node.
        {[](ModelBuilder& model) {
             // num_outputs is 2^40, which does not match the node's 2 outputs. The count is
             // checked before any parts are made.
             tools::set_int(model.node("Split", {"x"}, {"y", "z"}, "split"), "num_outputs", std::int64_t{1} << 40);
         }, "node \"split\" (Split): it has 2 outputs for 1099511627776 parts"},
        {[](ModelBuilder& model) {
             // With no axis attribute, Split uses axis 0, whose extent is 2. The first size alone
             // exceeds it, so the sum of the sizes is never formed.
             model.int64_initializer("sizes", {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 3});
             model.node("Split", {"x", "sizes"}, {"y", "z"}, "split");
         }, "node \"split\" (Split): the part size 9223372036854775807 is longer than the axis of extent 2"},
        // A part of no positions along the axis adds nothing but must still fit the others.
        {[](ModelBuilder& model) {
             // The empty constant has no positions along axis 2, but its first axis of 3 does not
             // match x's 2.
             model.initializer("empty", {3, 3, 0}, {});
             tools::set_int(model.node("Concat", {"empty", "x"}, {"y"}, "join"), "axis", 2);
         }, "node \"join\" (Concat): InvalidShape(\"inputs of shapes [2, 3, 4] and [3, 3, 0] do not join along axis 2\")"},
    };
    for (const Case& c : cases) {
        // Opset 18 is used so that Split's num_outputs attribute is available.
        ModelBuilder model(18);
        model.input("x", {2, 3, 4});
        c.build(model);
        model.output("y");
        EXPECT_EQ(refusal(model), c.refusal);
    }
}

// Layer normalization as exporters spell it out: x - mean, over sqrt(mean of its square +
// epsilon), times a scale, plus a bias; `exponent` and `epsilon` are the constants it uses.
ModelBuilder spelled_out_normalization(float exponent, std::int64_t axis) {
    // The scale and bias are constants of the last axis's extent, 4. The same axis feeds both
    // ReduceMeans. An exponent of 2 makes the Pow a square.
    ModelBuilder model(13);
    model.input("x", {2, 3, 4})
        .initializer("two", {}, {exponent})
        .initializer("epsilon", {}, {1e-6f})
        .initializer("scale", {4}, {1, 2, 3, 4})
        .initializer("bias", {4}, {0, 1, 0, 1});
    tools::set_ints(model.node("ReduceMean", {"x"}, {"mean"}), "axes", {axis});
    model.node("Sub", {"x", "mean"}, {"centred"});
    model.node("Pow", {"centred", "two"}, {"square"});
    tools::set_ints(model.node("ReduceMean", {"square"}, {"variance"}), "axes", {axis});
    model.node("Add", {"variance", "epsilon"}, {"shifted"});
    model.node("Sqrt", {"shifted"}, {"deviation"});
    model.node("Div", {"centred", "deviation"}, {"normalized"});
    model.node("Mul", {"normalized", "scale"}, {"scaled"});
    model.node("Add", {"scaled", "bias"}, {"y"});
    model.output("y");
    return model;
}

TEST(OnnxImport, LayerNormalizationAndItsSpelledOutFormBecomeOneOperation) {
    // The direct operator is applied to x [2, 3, 4] with a [3, 4] scale, axis -2 and epsilon 1e-3,
    // and no bias.
    auto direct = one_operator("LayerNormalization", 17, [](ModelBuilder& model, ::onnx::NodeProto& node) {
        model.initializer("scale", {3, 4}, std::vector<float>(12, 2.0f));
        tools::set_int(node, "axis", -2);
        tools::set_float(node, "epsilon", 1e-3f);
    }, {"x", "scale"});
    ASSERT_TRUE(direct) << direct.error().message;
    ASSERT_EQ(direct->graph.operations().size(), 1u);
    // The axis -2 of rank 3 is stored as 1.
    EXPECT_EQ(direct->graph.operations()[0].kind,
              (OperationKind::LayerNormalization{graph::LayerNormalizationFunction{1, 1e-3f}}));
    // Without a bias, a zero one of the scale's shape.
    EXPECT_EQ(input_named(*direct, "y.bias").data, (TensorData{{3, 4}, std::vector<double>(12, 0.0)}));

    // The mean and inverse standard deviation, where asked for, are computed beside it.
    ModelBuilder statistics(17);
    // All three operands are graph inputs, and the node also writes the mean and the inverse
    // standard deviation.
    statistics.input("x", {2, 3}).input("scale", {3}).input("bias", {3});
    statistics.node("LayerNormalization", {"x", "scale", "bias"}, {"y", "mean", "inverse"});
    statistics.output("y").output("mean").output("inverse");
    auto both = import(statistics);
    ASSERT_TRUE(both) << both.error().message;
    // The normalization itself is one operation. The mean and inverse standard deviation are built
    // beside it from seven further operations.
    EXPECT_EQ(kinds(both->graph), (std::vector<std::string>{"LayerNormalization", "RowWise", "Binary", "Binary",
                                                             "RowWise", "Add", "Unary", "Unary"}));

    // Axes 2 and -1 are the same last axis of a rank-3 x, so both spellings fuse with epsilon
    // 1e-6.
    for (const std::int64_t axis : {2, -1}) {
        auto fused = import(spelled_out_normalization(2.0f, axis));
        ASSERT_TRUE(fused) << fused.error().message;
        ASSERT_EQ(kinds(fused->graph), std::vector<std::string>{"LayerNormalization"});
        EXPECT_EQ(fused->graph.operations()[0].kind,
                  (OperationKind::LayerNormalization{graph::LayerNormalizationFunction{2, 1e-6f}}));
    }
    // Not a normalization after all (a cube, or not over the trailing axes): each node as it is.
    for (const auto& [exponent, axis] : {std::pair{3.0f, std::int64_t{2}}, std::pair{2.0f, std::int64_t{1}}}) {
        auto separate = import(spelled_out_normalization(exponent, axis));
        ASSERT_TRUE(separate) << separate.error().message;
        // The nine nodes map one to one. The ReduceMeans are RowWise, Sub, Pow, Div and Mul are
        // Binary, the Adds keep their own kind, and Sqrt is Unary.
        EXPECT_EQ(kinds(separate->graph), (std::vector<std::string>{"RowWise", "Binary", "Binary", "RowWise", "Add",
                                                                     "Unary", "Binary", "Binary", "Add"}));
    }
    // A value inside the pattern read elsewhere keeps it from being one operation.
    ModelBuilder shared = spelled_out_normalization(2.0f, 2);
    // "variance" is read as a graph output as well, so fusing it away would lose a value that is
    // still needed, and all nine operations stay.
    shared.output("variance");
    auto kept = import(shared);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->graph.operations().size(), 9u);
}

TEST(OnnxImport, TensorsOfOtherElementTypesAreRefusedByNameOnlyWhereTheyRemain) {
    // Dropout's mask is all true: a BOOL tensor, refused where the model uses it.
    ModelBuilder mask(13);
    // Dropout in inference gives y as x itself, and a BOOL mask.
    mask.input("x", {2, 3});
    mask.node("Dropout", {"x"}, {"y", "mask"});
    mask.output("y");
    // While nothing reads the BOOL mask, the model imports.
    EXPECT_EQ(refusal(mask), "imported");
    mask.output("mask");
    // Once the mask is a graph output, it is refused as a constant of element type BOOL.
    EXPECT_EQ(refusal(mask), "constant \"mask\" has element type BOOL; only FLOAT and FLOAT16 are supported");

    // Float16 initializers are F16 parameters.
    ModelBuilder half(13);
    half.input("x", {3});
    ::onnx::TensorProto& weights = *half.graph().add_initializer();
    // The float16 values are stored as raw little-endian bytes in raw_data, not in a typed field.
    weights.set_name("w");
    weights.set_data_type(::onnx::TensorProto::FLOAT16);
    weights.add_dims(3);
    weights.set_raw_data(std::string("\x00\x3c\x00\xc0\x00\x38", 6));  // 1, -2, 0.5
    half.node("Mul", {"x", "w"}, {"y"});
    half.output("y");
    auto imported = import(half);
    ASSERT_TRUE(imported) << imported.error().message;
    // A float16 initializer becomes an F16 parameter whose data is widened to double.
    EXPECT_EQ(input_named(*imported, "w").precision, mid::Precision(mid::Precision::F16{}));
    EXPECT_EQ(input_named(*imported, "w").data, (TensorData{{3}, {1, -2, 0.5}}));
}

TEST(OnnxImport, BytesThatAreNoModelAreUnreadable) {
    // Both a byte string that does not parse as a model and an empty string are rejected as
    // Unreadable, not Unsupported.
    for (const std::string& bytes : {std::string("\xff\xff\xff garbage", 12), std::string()}) {
        auto imported = import_model(bytes);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, ImportError::Kind::Unreadable);
    }
    // `read_tensor` reports bytes that do not parse as a tensor the same way.
    EXPECT_EQ(read_tensor("\xff\xff").error().kind, ImportError::Kind::Unreadable);
}

TEST(OnnxImport, TensorFilesAreReadInEveryStorageForm) {
    ::onnx::TensorProto half;
    // A float16 tensor can be read from raw_data.
    half.set_data_type(::onnx::TensorProto::FLOAT16);
    half.add_dims(3);
    half.set_raw_data(std::string("\x00\x3c\x00\xc0\x00\x38", 6));  // 1, -2, 0.5
    // `read_tensor` reads a serialized TensorProto on its own, outside any model.
    EXPECT_EQ(read_tensor(half.SerializeAsString()), (TensorData{{3}, {1, -2, 0.5}}));

    ::onnx::TensorProto floats;
    // A float tensor can be read from its typed float_data field, here with shape [2, 1].
    floats.set_data_type(::onnx::TensorProto::FLOAT);
    floats.add_dims(2);
    floats.add_dims(1);
    floats.add_float_data(1.5f);
    floats.add_float_data(-3.0f);
    EXPECT_EQ(read_tensor(floats.SerializeAsString()), (TensorData{{2, 1}, {1.5, -3}}));

    // The extra dimension raises the element count to 4 while only 2 values are stored. The error
    // names the tensor, whose name here is empty.
    floats.add_dims(2);
    auto short_data = read_tensor(floats.SerializeAsString());
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error().message, "tensor \"\": it holds 2 values for shape [2, 1, 2]");

    ::onnx::TensorProto external = half;
    // Marking the data location as EXTERNAL is enough for the read to be refused, even though the
    // raw bytes are still present.
    external.set_data_location(::onnx::TensorProto::EXTERNAL);
    EXPECT_EQ(read_tensor(external.SerializeAsString()).error().message,
              "tensor \"\": its data is stored outside the model");
}

}  // namespace
}  // namespace codegen::onnx
