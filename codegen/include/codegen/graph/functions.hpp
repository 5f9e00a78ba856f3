/// @file
/// The functions of the operator families that carry one: elementwise unary and binary functions,
/// row-wise functions (softmax and reductions over whole rows), layer normalization and the
/// movements of data (transpose, reshape, slice, expand, tile, gather) and the joinings of two
/// inputs (concat, select). Each
/// table below is the single list of its family; names in graph files, ONNX operator names,
/// attributes, the arithmetic in double precision and how an operand's error moves through the
/// function are all made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/graph/types.hpp"

/// Calls X(Name, file_name, onnx_name, alpha_name, alpha_default, beta_name, beta_default, slope)
/// once per elementwise unary function:
/// - file_name: its name in graph files (the "op" of an operation);
/// - onnx_name: the ONNX operator it imports, or "" when none maps to it alone;
/// - alpha_name / beta_name: the names of its two real attributes in graph files and ONNX, ""
///   when unused, with their defaults;
/// - slope: how an operand's error moves through it: `monotone` (the error's interval maps to the
///   interval between the function's values at its ends) or a bound on |f'| over the reals.
#define CODEGEN_UNARY_FUNCTIONS(X)                                                                        \
    X(Relu, "relu", "Relu", "", 0.0f, "", 0.0f, monotone)                                                 \
    X(LeakyRelu, "leaky_relu", "LeakyRelu", "alpha", 0.01f, "", 0.0f, leaky)                              \
    X(Elu, "elu", "Elu", "alpha", 1.0f, "", 0.0f, leaky)                                                  \
    X(Selu, "selu", "Selu", "alpha", 1.67326319217681884765625f, "gamma", 1.05070102214813232421875f,     \
      selu)                                                                                               \
    X(Celu, "celu", "Celu", "alpha", 1.0f, "", 0.0f, monotone)                                            \
    X(Sigmoid, "sigmoid", "Sigmoid", "", 0.0f, "", 0.0f, monotone)                                        \
    X(HardSigmoid, "hard_sigmoid", "HardSigmoid", "alpha", 0.2f, "beta", 0.5f, hard_sigmoid)              \
    X(HardSwish, "hard_swish", "HardSwish", "", 0.0f, "", 0.0f, lipschitz_1_5)                            \
    X(Tanh, "tanh", "Tanh", "", 0.0f, "", 0.0f, monotone)                                                 \
    X(Erf, "erf", "Erf", "", 0.0f, "", 0.0f, monotone)                                                    \
    X(Exp, "exp", "Exp", "", 0.0f, "", 0.0f, monotone)                                                    \
    X(Log, "log", "Log", "", 0.0f, "", 0.0f, monotone)                                                    \
    X(Sqrt, "sqrt", "Sqrt", "", 0.0f, "", 0.0f, monotone)                                                 \
    X(Reciprocal, "reciprocal", "Reciprocal", "", 0.0f, "", 0.0f, pole)                                   \
    X(Neg, "neg", "Neg", "", 0.0f, "", 0.0f, monotone)                                                    \
    X(Abs, "abs", "Abs", "", 0.0f, "", 0.0f, lipschitz_1)                                                 \
    X(Softplus, "softplus", "Softplus", "", 0.0f, "", 0.0f, monotone)                                     \
    X(Softsign, "softsign", "Softsign", "", 0.0f, "", 0.0f, monotone)                                     \
    X(Sin, "sin", "Sin", "", 0.0f, "", 0.0f, lipschitz_1)                                                 \
    X(Cos, "cos", "Cos", "", 0.0f, "", 0.0f, lipschitz_1)                                                 \
    X(Floor, "floor", "Floor", "", 0.0f, "", 0.0f, monotone)                                              \
    X(Ceil, "ceil", "Ceil", "", 0.0f, "", 0.0f, monotone)                                                 \
    X(Round, "round", "Round", "", 0.0f, "", 0.0f, monotone)                                              \
    X(Sign, "sign", "Sign", "", 0.0f, "", 0.0f, monotone)                                                 \
    X(Clip, "clip", "Clip", "min", -std::numeric_limits<float>::infinity(), "max",                        \
      std::numeric_limits<float>::infinity(), monotone)                                                   \
    X(GeluTanh, "gelu_tanh", "", "", 0.0f, "", 0.0f, lipschitz_1_2)                                       \
    X(Scale, "scale", "", "alpha", 1.0f, "", 0.0f, leaky)                                                 \
    X(ToF16, "to_f16", "", "", 0.0f, "", 0.0f, monotone)

/// Calls X(Name, file_name, onnx_name) once per elementwise binary function (broadcast as the
/// design's addition is).
#define CODEGEN_BINARY_FUNCTIONS(X) \
    X(Sub, "sub", "Sub")            \
    X(Mul, "mul", "Mul")            \
    X(Div, "div", "Div")            \
    X(Pow, "pow", "Pow")            \
    X(Min, "min", "Min")            \
    X(Max, "max", "Max")            \
    X(Sum, "sum", "Sum")

/// Calls X(Name, file_name, onnx_name, reduces) once per row-wise function: `reduces` is true for
/// the reductions (the result has extent 1 along the reduced axes, or loses them), false for the
/// functions whose result has the input's shape (softmax and its kin, along one axis).
#define CODEGEN_ROW_FUNCTIONS(X)                                        \
    X(Softmax, "softmax", "Softmax", false)                             \
    X(LogSoftmax, "log_softmax", "LogSoftmax", false)                   \
    X(Hardmax, "hardmax", "Hardmax", false)                             \
    X(ReduceMean, "reduce_mean", "ReduceMean", true)                    \
    X(ReduceSum, "reduce_sum", "ReduceSum", true)                       \
    X(ReduceMax, "reduce_max", "ReduceMax", true)                       \
    X(ReduceMin, "reduce_min", "ReduceMin", true)                       \
    X(ReduceProd, "reduce_prod", "ReduceProd", true)                    \
    X(ReduceSumSquare, "reduce_sum_square", "ReduceSumSquare", true)    \
    X(ReduceL1, "reduce_l1", "ReduceL1", true)                          \
    X(ReduceL2, "reduce_l2", "ReduceL2", true)                          \
    X(ReduceLogSum, "reduce_log_sum", "ReduceLogSum", true)             \
    X(ReduceLogSumExp, "reduce_log_sum_exp", "ReduceLogSumExp", true)

#define CODEGEN_FUNCTION_NAME_COMMA_(Name, ...) Name,

namespace codegen::graph {

enum class UnaryFunctionKind : std::uint8_t { CODEGEN_UNARY_FUNCTIONS(CODEGEN_FUNCTION_NAME_COMMA_) };
enum class BinaryFunctionKind : std::uint8_t { CODEGEN_BINARY_FUNCTIONS(CODEGEN_FUNCTION_NAME_COMMA_) };
enum class RowFunctionKind : std::uint8_t { CODEGEN_ROW_FUNCTIONS(CODEGEN_FUNCTION_NAME_COMMA_) };

/// An elementwise unary function and its two real attributes (unused ones are 0).
struct UnaryFunction {
    UnaryFunctionKind function = UnaryFunctionKind::Relu;
    float alpha = 0;
    float beta = 0;

    friend bool operator==(const UnaryFunction&, const UnaryFunction&) = default;
};

/// An elementwise binary function of two broadcast operands.
struct BinaryFunction {
    BinaryFunctionKind function = BinaryFunctionKind::Sub;

    friend bool operator==(const BinaryFunction&, const BinaryFunction&) = default;
};

/// A function of whole rows: `axes` (ascending, distinct, counted from the first axis) are the
/// axes a row spans; softmax and its kin take at least one (a row of several axes is one
/// distribution over all their elements, as softmax over flattened trailing axes is), and
/// ignore `keep_dimensions`. A reduction keeps the reduced axes with extent 1 when
/// `keep_dimensions`, and drops them otherwise; over no axes it is an identity.
struct RowWiseFunction {
    RowFunctionKind function = RowFunctionKind::Softmax;
    std::vector<std::uint32_t> axes;
    bool keep_dimensions = true;

    friend bool operator==(const RowWiseFunction&, const RowWiseFunction&) = default;
};

/// Layer normalization of the axes from `axis` on: (x - mean) / sqrt(variance + epsilon), times
/// the scale, plus the bias (both broadcast against those trailing axes).
struct LayerNormalizationFunction {
    std::uint32_t axis = 0;
    float epsilon = 1e-5f;

    friend bool operator==(const LayerNormalizationFunction&, const LayerNormalizationFunction&) = default;
};

/// The data-movement operations: each result element is one element of the input, copied.
#define CODEGEN_MOVEMENTS(X) \
    X(Transpose, "transpose")  \
    X(Reshape, "reshape")      \
    X(Slice, "slice")          \
    X(Expand, "expand")        \
    X(Tile, "tile")            \
    X(Gather, "gather")

enum class MovementKind : std::uint8_t { CODEGEN_MOVEMENTS(CODEGEN_FUNCTION_NAME_COMMA_) };

/// A movement of data: which input element each result element copies. Fields a kind does not
/// use are empty.
/// - Transpose: result axis i is input axis `axes[i]` (`axes` lists every axis once).
/// - Reshape: the result has `shape`, with the input's elements in row-major order.
/// - Slice: along every axis a, the result keeps `shape[a]` positions from `starts[a]` by
///   `steps[a]` (not 0; negative walks backwards); every kept position is inside the input.
/// - Expand: the input broadcast (trailing-aligned) to `shape`.
/// - Tile: the input repeated `shape[a]` times along every axis a.
/// - Gather: along axis `axes[0]`, the positions `indices` laid out in `shape` (the indices'
///   shape, which replaces that axis in the result).
struct MovementFunction {
    MovementKind movement = MovementKind::Reshape;
    std::vector<std::uint32_t> axes;
    std::vector<std::uint32_t> shape;
    std::vector<std::uint32_t> starts;
    std::vector<std::int32_t> steps;
    std::vector<std::uint32_t> indices;

    friend bool operator==(const MovementFunction&, const MovementFunction&) = default;
};

/// The name of a movement in graph files and kernel names, and the movement of a name.
std::string_view movement_name(MovementKind movement);
std::optional<MovementKind> movement_named(std::string_view file_name);

/// The result shape of a movement of an input of shape `input`, or why the movement does not
/// apply to it.
std::expected<TensorShape, std::string> movement_result_shape(const MovementFunction& function,
                                                              const TensorShape& input);

/// The input position that result position `out` copies (`input` and `output` are the shapes).
void movement_source(const MovementFunction& function, const TensorShape& input, const TensorShape& output,
                     const std::uint32_t* out, std::uint32_t* in);

/// The smallest box of the input that holds every element the result box [lo, hi) copies; the
/// result box is not empty and lies inside the result. Writes [in_lo, in_hi) per input axis.
void movement_source_box(const MovementFunction& function, const TensorShape& input, const TensorShape& output,
                         const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo, std::uint32_t* in_hi);

/// The joinings of two inputs: each result element is one element of either input, copied.
#define CODEGEN_JOINS(X)  \
    X(Concat, "concat")   \
    X(Select, "select")

enum class JoinKind : std::uint8_t { CODEGEN_JOINS(CODEGEN_FUNCTION_NAME_COMMA_) };

/// Two inputs joined into one result.
/// - Concat: the first input, then the second, along `axis`; both have the same rank and the same
///   extents off that axis.
/// - Select: the two inputs and `mask` (of shape `shape`, one 0 or 1 per element) broadcast
///   against each other, trailing-aligned; a result element is the first input's where the mask
///   is 1 and the second's where it is 0.
struct JoinFunction {
    JoinKind join = JoinKind::Concat;
    std::uint32_t axis = 0;
    std::vector<std::uint32_t> shape;
    std::vector<std::uint32_t> mask;

    friend bool operator==(const JoinFunction&, const JoinFunction&) = default;
};

/// Two shapes broadcast against each other, trailing-aligned, as a selection and an expansion
/// broadcast: an extent of 1 takes the other's, 0 included (where the additions of the operator
/// set keep 1 against 0); nullopt where two extents clash.
std::optional<TensorShape> broadcast_extents(const TensorShape& a, const TensorShape& b);

/// The name of a joining in graph files and kernel names, and the joining of a name.
std::string_view join_name(JoinKind join);
std::optional<JoinKind> join_named(std::string_view file_name);

/// The result shape of a joining of inputs of shapes `left` and `right`, or why it does not apply.
std::expected<TensorShape, std::string> join_result_shape(const JoinFunction& function, const TensorShape& left,
                                                          const TensorShape& right);

/// The input (0 or 1) that result position `out` copies, with its position in that input.
std::size_t join_source(const JoinFunction& function, const TensorShape& left, const TensorShape& right,
                        const TensorShape& output, const std::uint32_t* out, std::uint32_t* in);

/// The smallest box of input `position` (of shape `input`) that holds every element the result
/// box [lo, hi) copies from it (for a selection: every element under the box, whatever the mask),
/// written to [in_lo, in_hi); false (and an empty box) when it copies none. The result box is not
/// empty and lies inside the result.
bool join_source_box(const JoinFunction& function, std::size_t position, const TensorShape& input,
                     const TensorShape& output, const std::uint32_t* lo, const std::uint32_t* hi, std::uint32_t* in_lo,
                     std::uint32_t* in_hi);

/// One entry of a function table: the names and attributes of a function.
struct FunctionInfo {
    std::string_view file_name;
    std::string_view onnx_name;
    std::string_view alpha_name;
    float alpha_default = 0;
    std::string_view beta_name;
    float beta_default = 0;
};

const FunctionInfo& info(UnaryFunctionKind function);
const FunctionInfo& info(BinaryFunctionKind function);
const FunctionInfo& info(RowFunctionKind function);
/// Whether a row-wise function is a reduction.
bool reduces(RowFunctionKind function);

/// The function with its attributes at their defaults.
UnaryFunction unary_function(UnaryFunctionKind function);

/// Looks a function up by its graph-file name.
std::optional<UnaryFunctionKind> unary_function_named(std::string_view file_name);
std::optional<BinaryFunctionKind> binary_function_named(std::string_view file_name);
std::optional<RowFunctionKind> row_function_named(std::string_view file_name);

/// `magnitude` (>= 0) rounded to a binary format with `fraction_bits` bits after the leading one
/// and normal exponents down to `min_exponent`, below which the spacing stays that of the
/// smallest normals (subnormals); ties to even. The range above is the caller's to handle.
double round_binary(double magnitude, int fraction_bits, int min_exponent);
/// `value` rounded to the nearest binary16 number, ties to even; infinite from 65520 on, NaN kept.
double round_f16(double value);

/// The functions in double precision.
double apply(const UnaryFunction& function, double x);
double apply(const BinaryFunction& function, double x, double y);

/// The largest |f(y) - f(x)| over |y - x| <= error: how far an operand's error (already held by
/// x) can move the result. Infinite where the function is not bounded near x.
double propagated_error(const UnaryFunction& function, double x, double error);
/// The same for a binary function, each operand with its own error.
double propagated_error(const BinaryFunction& function, double x, double x_error, double y, double y_error);

/// One row of a row-wise function: `values` are the input's elements along the row (the axes of
/// the function, row-major). Softmax and its kin give one result per element into `out`;
/// reductions give one.
void apply_row(const RowWiseFunction& function, const std::vector<double>& values, std::vector<double>& out);
/// A bound on the error of each result of one row when each input element carries `errors`.
void row_error(const RowWiseFunction& function, const std::vector<double>& values, const std::vector<double>& errors,
               std::vector<double>& out);

/// The result shape of a row-wise function, or nullopt when an axis is out of range or repeated
/// or softmax has no axis.
std::optional<TensorShape> row_result_shape(const RowWiseFunction& function, const TensorShape& input);
/// For each axis of the input: the result axis it follows, or nullopt when the row reads it whole.
std::vector<std::optional<std::size_t>> row_axis_map(const RowWiseFunction& function, std::size_t input_rank);

}  // namespace codegen::graph

#define CODEGEN_FUNCTION_NAME_TEXT_(Name, ...) std::string_view(#Name),
#define CODEGEN_DESCRIBE_FUNCTION_ENUM_(Type, TABLE)                                   \
    template <>                                                                       \
    struct codegen::text::Describe<Type> {                                            \
        static constexpr std::string_view name = ::codegen::text::type_name(#Type);  \
        static constexpr ::codegen::text::Form form = ::codegen::text::Form::Enum;   \
        static constexpr std::array names = {TABLE(CODEGEN_FUNCTION_NAME_TEXT_)};     \
    };
CODEGEN_DESCRIBE_FUNCTION_ENUM_(codegen::graph::UnaryFunctionKind, CODEGEN_UNARY_FUNCTIONS)
CODEGEN_DESCRIBE_FUNCTION_ENUM_(codegen::graph::BinaryFunctionKind, CODEGEN_BINARY_FUNCTIONS)
CODEGEN_DESCRIBE_FUNCTION_ENUM_(codegen::graph::RowFunctionKind, CODEGEN_ROW_FUNCTIONS)
CODEGEN_DESCRIBE_FUNCTION_ENUM_(codegen::graph::MovementKind, CODEGEN_MOVEMENTS)
CODEGEN_DESCRIBE_FUNCTION_ENUM_(codegen::graph::JoinKind, CODEGEN_JOINS)
#undef CODEGEN_DESCRIBE_FUNCTION_ENUM_
CODEGEN_DESCRIBE_RECORD(codegen::graph::UnaryFunction, function, alpha, beta)
CODEGEN_DESCRIBE_RECORD(codegen::graph::BinaryFunction, function)
CODEGEN_DESCRIBE_RECORD(codegen::graph::RowWiseFunction, function, axes, keep_dimensions)
CODEGEN_DESCRIBE_RECORD(codegen::graph::LayerNormalizationFunction, axis, epsilon)
CODEGEN_DESCRIBE_RECORD(codegen::graph::MovementFunction, movement, axes, shape, starts, steps, indices)
CODEGEN_DESCRIBE_RECORD(codegen::graph::JoinFunction, join, axis, shape, mask)
