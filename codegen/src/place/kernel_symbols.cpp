// The names of kernel routines.
#include "codegen/place/kernel_symbols.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codegen/graph/operators.hpp"

namespace codegen::place {

namespace {

using mid::TileKernelSpec;

// The name of every operator in graph files, and whether it is element-wise, by its case.
template <class Case>
struct OperatorName;
// For each operator in CODEGEN_OPERATORS, the specialization keeps its file name and marks it
// element-wise when the stringized shape argument is spelled exactly same or broadcast; any other
// shape spelling gives false.
#define CODEGEN_PLACE_OPERATOR_NAME_(Name, file_name, inputs, shape, payload)                      \
    template <>                                                                                    \
    struct OperatorName<TileKernelSpec::Name> {                                                    \
        static constexpr std::string_view name = file_name;                                       \
        static constexpr bool element_wise =                                                       \
            std::string_view(#shape) == "same" || std::string_view(#shape) == "broadcast";         \
    };
CODEGEN_OPERATORS(CODEGEN_PLACE_OPERATOR_NAME_)
#undef CODEGEN_PLACE_OPERATOR_NAME_

std::string_view accumulation_symbol(mid::AccumulationPrecision precision) {
    // Any precision other than F16 is written f32.
    return precision == mid::AccumulationPrecision::F16 ? "f16" : "f32";
}

// The operation (with its mode) and the accumulation suffix of a kernel.
struct KernelName {
    std::string operation;
    std::string accumulation;
};

// A real attribute: p and the eight hexadecimal digits of its single-precision bits.
std::string real_symbol(float value) {
    // Writes the raw bit pattern rather than a decimal, so the name reads back to exactly the same
    // float; 1.0f, for example, gives p3f800000. The buffer holds p, eight digits and the
    // terminator.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    char text[10];
    std::snprintf(text, sizeof text, "p%08x", bits);
    return text;
}

// Alpha is written before beta, each only when the function's info gives it a name;
// kernel_function reads them back in the same order.
std::string function_operation(const graph::UnaryFunction& function) {
    const graph::FunctionInfo& info = graph::info(function.function);
    std::string name = "unary_" + std::string(info.file_name);
    if (!info.alpha_name.empty()) name += "_" + real_symbol(function.alpha);
    if (!info.beta_name.empty()) name += "_" + real_symbol(function.beta);
    return name;
}

// Binary functions carry no attributes, so the name is only the family prefix and the file name.
std::string function_operation(const graph::BinaryFunction& function) {
    return "binary_" + std::string(graph::info(function.function).file_name);
}

std::string function_operation(const graph::RowWiseFunction& function) {
    // The axes are listed between _axes and the keep/drop word; for example, axes {1, 2} without
    // kept dimensions give row_wise_<name>_axes_1_2_drop, and no axes give
    // row_wise_<name>_axes_drop.
    std::string name = "row_wise_" + std::string(graph::info(function.function).file_name) + "_axes";
    for (const std::uint32_t axis : function.axes) name += "_" + std::to_string(axis);
    return name + (function.keep_dimensions ? "_keep" : "_drop");
}

std::string function_operation(const graph::LayerNormalizationFunction& function) {
    return "layer_normalization_axis_" + std::to_string(function.axis) + "_" + real_symbol(function.epsilon);
}

// movement_<movement>, then each list it has: its name and its values, a negative one written m
// and its magnitude.
std::string function_operation(const graph::MovementFunction& function) {
    std::string name = "movement_" + std::string(graph::movement_name(function.movement));
    // An empty list is skipped entirely, field name included. The value is widened to 64 bits
    // before negation, so the most negative 32-bit value still gets its magnitude; steps {-1, 2}
    // give _steps_m1_2.
    const auto list = [&](std::string_view field, const auto& values) {
        if (values.empty()) return;
        name += "_" + std::string(field);
        for (const auto value : values) {
            name += value < 0 ? "_m" + std::to_string(-static_cast<std::int64_t>(value)) : "_" + std::to_string(value);
        }
    };
    // The lists are always written in this order; the round trip in read_kernel_symbol rejects
    // names that spell them in another order.
    list("axes", function.axes);
    list("shape", function.shape);
    list("starts", function.starts);
    list("steps", function.steps);
    list("indices", function.indices);
    return name;
}

// join_<joining>_axis_<axis> for a concatenation; join_select_shape_<extents>_mask_<bits>, the
// mask's bits four to a hexadecimal digit, the first in the highest bit, for a selection.
std::string function_operation(const graph::JoinFunction& function) {
    std::string name = "join_" + std::string(graph::join_name(function.join));
    // A concatenation writes only its axis; shape and mask are not part of its name.
    if (function.join == graph::JoinKind::Concat) return name + "_axis_" + std::to_string(function.axis);
    name += "_shape";
    for (const std::uint32_t extent : function.shape) name += "_" + std::to_string(extent);
    name += "_mask_";
    // Bits past the end of the mask are written as zeros. For example, mask {1, 0, 1, 1, 0} gives
    // 1011 = b, then 0 followed by three padding zeros = 0, so the name ends in mask_b0.
    for (std::size_t i = 0; i < function.mask.size(); i += 4) {
        unsigned digit = 0;
        for (std::size_t j = 0; j < 4; ++j) digit = digit * 2 + (i + j < function.mask.size() && function.mask[i + j] != 0 ? 1 : 0);
        name += "0123456789abcdef"[digit];
    }
    return name;
}

// Reads the real attribute of `token` (p and eight hexadecimal digits).
std::optional<float> read_real(std::string_view token) {
    // Exactly nine characters are required, and only lower-case hexadecimal digits are accepted,
    // matching the %x output of real_symbol.
    if (token.size() != 9 || token[0] != 'p') return std::nullopt;
    std::uint32_t bits = 0;
    for (const char c : token.substr(1)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        bits = bits * 16 + static_cast<std::uint32_t>(digit);
    }
    return std::bit_cast<float>(bits);
}

// A count of up to ten decimal digits that fits 32 bits.
std::optional<std::uint32_t> read_count(std::string_view token) {
    // Ten digits cannot overflow the 64-bit accumulator, so the 32-bit limit is checked once at
    // the end. Leading zeros pass here; read_kernel_symbol's round trip rejects them because the
    // writer never produces them.
    if (token.empty() || token.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// An axis: a count of at most five digits.
std::optional<std::uint32_t> read_axis(std::string_view token) {
    // Five digits cap an axis at 99999.
    if (token.size() > 5) return std::nullopt;
    return read_count(token);
}

// Cast and Rearrange have fixed names and no accumulation suffix; any other kernel is read as
// Planned and named by the spec it holds.
KernelName kernel_name(const low::TileKernel& kernel) {
    if (kernel.is<low::TileKernel::Cast>()) return {"cast", ""};
    if (kernel.is<low::TileKernel::Rearrange>()) return {"rearrange", ""};
    const TileKernelSpec& spec = kernel.get_if<low::TileKernel::Planned>()->kernel;
    return std::visit(
        [](const auto& k) -> KernelName {
            using K = std::decay_t<decltype(k)>;
            // Gemm adds its mode and an _acc suffix; FlashAttention adds only the suffix; kernels
            // with no data use their file name; all others have a function whose operation string
            // replaces the file name. For example, an accumulating Gemm with F16 accumulation
            // gives <gemm name>_accumulate and _accf16.
            const std::string operation(OperatorName<K>::name);
            if constexpr (std::is_same_v<K, TileKernelSpec::Gemm>) {
                const char* mode = k.mode == mid::GemmKernelMode::Initialize ? "_initialize" : "_accumulate";
                return {operation + mode, "_acc" + std::string(accumulation_symbol(k.accumulate))};
            } else if constexpr (std::is_same_v<K, TileKernelSpec::FlashAttention>) {
                return {operation, "_acc" + std::string(accumulation_symbol(k.accumulate))};
            } else if constexpr (std::is_empty_v<K>) {
                return {operation, ""};
            } else {
                return {function_operation(k.function), ""};
            }
        },
        spec.as_variant());
}

}  // namespace

// Parses the operation part written by function_operation back into an operation kind. The name is
// split at every underscore, and empty tokens are kept: a__b gives a, empty, b. Because the loop
// runs while at <= size, a trailing underscore yields a final empty token, and an empty operation
// yields one empty token.
std::optional<graph::OperationKind> kernel_function(std::string_view operation) {
    using Kind = graph::OperationKind;
    std::vector<std::string_view> tokens;
    for (std::size_t at = 0; at <= operation.size();) {
        const std::size_t end = std::min(operation.find('_', at), operation.size());
        tokens.push_back(operation.substr(at, end - at));
        at = end + 1;
    }
    // Rebuilds tokens [from, to) with underscores, since function names may contain underscores
    // themselves.
    const auto joined = [&](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t i = from; i < to; ++i) text += (i > from ? "_" : "") + std::string(tokens[i]);
        return text;
    };
    // True when the first tokens equal the given words in order.
    const auto starts = [&](std::initializer_list<std::string_view> words) {
        if (tokens.size() < words.size()) return false;
        std::size_t i = 0;
        for (const std::string_view word : words) {
            if (tokens[i++] != word) return false;
        }
        return true;
    };
    if (starts({"unary"})) {
        // The function's name, then as many attributes as it has.
        for (std::size_t end = tokens.size(); end > 1; --end) {
            const auto function = graph::unary_function_named(joined(1, end));
            if (!function) continue;
            graph::UnaryFunction unary{*function, 0, 0};
            const graph::FunctionInfo& info = graph::info(*function);
            std::size_t next = end;
            // Reads alpha before beta, each only if the info names it, mirroring the writer.
            for (float* attribute : {&unary.alpha, &unary.beta}) {
                const bool used = attribute == &unary.alpha ? !info.alpha_name.empty() : !info.beta_name.empty();
                if (!used) continue;
                if (next >= tokens.size()) return std::nullopt;
                const auto value = read_real(tokens[next++]);
                if (!value) return std::nullopt;
                *attribute = *value;
            }
            // Tokens left over after the attributes mean the name is not one the writer produces.
            if (next != tokens.size()) return std::nullopt;
            return Kind::Unary{unary};
        }
        return std::nullopt;
    }
    if (starts({"binary"})) {
        // Everything after binary is the function name.
        const auto function = graph::binary_function_named(joined(1, tokens.size()));
        if (!function) return std::nullopt;
        return Kind::Binary{graph::BinaryFunction{*function}};
    }
    if (starts({"row", "wise"})) {
        // The first axes token ends the function name. The last token must be keep or drop, so at
        // least row, wise, a name part and that word are needed.
        const auto axes_at = std::find(tokens.begin() + 2, tokens.end(), "axes");
        if (axes_at == tokens.end() || tokens.size() < 4) return std::nullopt;
        const auto function = graph::row_function_named(joined(2, static_cast<std::size_t>(axes_at - tokens.begin())));
        if (!function) return std::nullopt;
        graph::RowWiseFunction rows{*function, {}, true};
        if (tokens.back() != "keep" && tokens.back() != "drop") return std::nullopt;
        rows.keep_dimensions = tokens.back() == "keep";
        // The axes are every token between axes and the final keep/drop word; none at all is
        // allowed.
        for (auto it = axes_at + 1; it + 1 < tokens.end(); ++it) {
            const auto axis = read_axis(*it);
            if (!axis) return std::nullopt;
            rows.axes.push_back(*axis);
        }
        return Kind::RowWise{std::move(rows)};
    }
    // Each token is either a number, which belongs to the most recent field name, or a field name.
    // A number that comes before any field name finds no list and is rejected, as does a negative
    // value outside steps. A lone m is not a number and not a field name, so it fails.
    if (starts({"movement"}) && tokens.size() >= 2) {
        const auto movement = graph::movement_named(tokens[1]);
        if (!movement) return std::nullopt;
        graph::MovementFunction function;
        function.movement = *movement;
        // Each list: its name, then its values; only steps may be negative.
        std::string_view field;
        // A field name may appear only once. A named field with no values parses as an empty list,
        // but the writer never names empty lists, so the round trip rejects it.
        std::set<std::string_view> seen;
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            const std::string_view token = tokens[i];
            const bool negative = token.starts_with('m') && token.size() > 1 && token[1] >= '0' && token[1] <= '9';
            if (const auto value = read_count(negative ? token.substr(1) : token)) {
                if (field == "steps") {
                    const std::int64_t step = negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
                    // Steps are 32-bit signed, so magnitudes beyond that range are rejected even
                    // though read_count allows them.
                    if (step < INT32_MIN || step > INT32_MAX) return std::nullopt;
                    function.steps.push_back(static_cast<std::int32_t>(step));
                    continue;
                }
                std::vector<std::uint32_t>* list = field == "axes"      ? &function.axes
                                                   : field == "shape"   ? &function.shape
                                                   : field == "starts"  ? &function.starts
                                                   : field == "indices" ? &function.indices
                                                                        : nullptr;
                if (list == nullptr || negative) return std::nullopt;
                list->push_back(*value);
                continue;
            }
            const bool known = token == "axes" || token == "shape" || token == "starts" || token == "steps" ||
                               token == "indices";
            if (!known || !seen.insert(token).second) return std::nullopt;
            field = token;
        }
        return Kind::Movement{std::move(function)};
    }
    // A concatenation name is exactly join, concat, axis and a count; the axis goes through
    // read_count, so up to ten digits are accepted.
    if (starts({"join", "concat", "axis"}) && tokens.size() == 4) {
        const auto axis = read_count(tokens[3]);
        if (!axis) return std::nullopt;
        return Kind::Join{graph::JoinFunction{graph::JoinKind::Concat, *axis, {}, {}}};
    }
    // Layout: join, select, shape, the extents, mask, then the bits. With no extents, the element
    // count is 1 and the mask is one hex digit.
    if (starts({"join", "select", "shape"}) && tokens.size() >= 5 && tokens[tokens.size() - 2] == "mask") {
        graph::JoinFunction function{graph::JoinKind::Select, 0, {}, {}};
        std::uint64_t count = 1;
        for (std::size_t i = 3; i + 2 < tokens.size(); ++i) {
            const auto extent = read_count(tokens[i]);
            if (!extent) return std::nullopt;
            function.shape.push_back(*extent);
            // Past 2^32 elements no mask is written out; stopping there keeps the count from wrapping.
            count = std::min<std::uint64_t>(count * *extent, (std::uint64_t{1} << 32) + 1);
        }
        const std::string_view bits = tokens.back();
        // The mask needs one hex digit per four elements, rounded up; shape {2, 3} gives 6
        // elements and (6 + 3) / 4 = 2 digits. A zero extent gives 0 elements, so the last token
        // must be empty, which is what the writer produces.
        if (count > std::uint64_t{1} << 32 || bits.size() != (count + 3) / 4) return std::nullopt;
        for (std::uint64_t i = 0; i < count; ++i) {
            const char c = bits[i / 4];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            // Element i takes bit 3 - i % 4 of digit i / 4, highest bit first. Padding bits in the
            // last digit are ignored here; the round trip requires them to be zero.
            function.mask.push_back((static_cast<unsigned>(digit) >> (3 - i % 4)) & 1U);
        }
        return Kind::Join{std::move(function)};
    }
    // Exactly layer, normalization, axis, the axis and epsilon are expected.
    if (starts({"layer", "normalization", "axis"}) && tokens.size() == 5) {
        const auto axis = read_axis(tokens[3]);
        const auto epsilon = read_real(tokens[4]);
        if (!axis || !epsilon) return std::nullopt;
        return Kind::LayerNormalization{graph::LayerNormalizationFunction{*axis, *epsilon}};
    }
    return std::nullopt;
}

namespace {

// Accepts f16, f32, or f8f143s followed by an optional m (minus) and one to three digits giving a
// scale exponent in [-128, 127]; f8f143sm3 gives -3.
std::optional<mid::Precision> read_precision(std::string_view token) {
    if (token == "f16") return mid::Precision(mid::Precision::F16{});
    if (token == "f32") return mid::Precision(mid::Precision::F32{});
    if (!token.starts_with("f8f143s")) return std::nullopt;
    token.remove_prefix(7);
    const bool negative = token.starts_with('m');
    if (negative) token.remove_prefix(1);
    if (token.empty() || token.size() > 3) return std::nullopt;
    const auto magnitude = read_count(token);
    if (!magnitude) return std::nullopt;
    const std::int64_t exponent = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
    if (exponent < -128 || exponent > 127) return std::nullopt;
    return mid::Precision(mid::Precision::F8F143{static_cast<std::int8_t>(exponent)});
}

// The kernel of an operator named `operation` (its graph-file name, a GEMM's with its mode, or a
// function family's operation part), with the accumulation precision its name ends with.
std::optional<TileKernelSpec> read_operator(std::string_view operation,
                                            std::optional<mid::AccumulationPrecision> accumulation) {
    // A missing suffix is treated as F32 for building the spec; read_kernel_symbol separately
    // requires the suffix exactly when the kernel accumulates.
    const mid::AccumulationPrecision accumulate = accumulation.value_or(mid::AccumulationPrecision::F32);
    // A GEMM name is its file name plus a mode suffix. The multiply precision is default-built
    // here and later set from the first input precision.
    for (const auto& [suffix, mode] : {std::pair{std::string_view("_initialize"), mid::GemmKernelMode::Initialize},
                                      std::pair{std::string_view("_accumulate"), mid::GemmKernelMode::Accumulate}}) {
        if (operation.ends_with(suffix) && operation.substr(0, operation.size() - suffix.size()) ==
                                               OperatorName<TileKernelSpec::Gemm>::name) {
            return TileKernelSpec::Gemm{mid::Precision{}, accumulate, mode};
        }
    }
    if (operation == OperatorName<TileKernelSpec::FlashAttention>::name) return TileKernelSpec::FlashAttention{accumulate};
// For each operator that CODEGEN_IF_PLAIN selects by its payload, an exact match on the file name
// gives that kernel with no data.
#define CODEGEN_PLACE_READ_PLAIN_(Name, file_name, inputs, shape, payload) \
    CODEGEN_IF_PLAIN(payload, if (operation == file_name) return TileKernelSpec::Name{};)
    CODEGEN_OPERATORS(CODEGEN_PLACE_READ_PLAIN_)
#undef CODEGEN_PLACE_READ_PLAIN_
    const auto kind = kernel_function(operation);
    if (!kind) return std::nullopt;
#define CODEGEN_PLACE_READ_FUNCTION_(Name, file_name, inputs, shape, payload)                  \
    CODEGEN_IF_FUNCTION(payload, if (const auto* k = kind->get_if<graph::OperationKind::Name>()) { \
        return TileKernelSpec::Name{k->function};                                             \
    })
    CODEGEN_OPERATORS(CODEGEN_PLACE_READ_FUNCTION_)
#undef CODEGEN_PLACE_READ_FUNCTION_
    return std::nullopt;
}

// The number of inputs of an operator's kernel, from the operator set.
std::size_t input_count(const TileKernelSpec& spec) {
// Gives the inputs count from the operator set for the matching alternative, or 0 if none matches.
#define CODEGEN_PLACE_INPUTS_(Name, file_name, inputs, shape, payload) \
    if (spec.is<TileKernelSpec::Name>()) return inputs;
    CODEGEN_OPERATORS(CODEGEN_PLACE_INPUTS_)
#undef CODEGEN_PLACE_INPUTS_
    return 0;
}

// These are the only kernels that kernel_name gives an _acc suffix.
bool accumulates(const TileKernelSpec& spec) {
    return spec.is<TileKernelSpec::Gemm>() || spec.is<TileKernelSpec::FlashAttention>();
}

}  // namespace

// Parses a full kernel name: vek_kernel_, then the operation, then _dense_ or _block_, then the
// output precision, one precision per input, and for accumulating kernels a final acc token. The
// earlier of the two form markers ends the operation.
std::optional<KernelSymbol> read_kernel_symbol(std::string_view symbol) {
    constexpr std::string_view prefix = "vek_kernel_";
    if (!symbol.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = symbol.substr(prefix.size());
    // The operation is everything before the first form token.
    const std::size_t dense_at = rest.find("_dense_");
    const std::size_t block_at = rest.find("_block_");
    const std::size_t form_at = std::min(dense_at, block_at);
    if (form_at == std::string_view::npos) return std::nullopt;
    KernelSymbol read;
    read.form = form_at == dense_at ? ArgumentForm::Dense : ArgumentForm::Block;
    const std::string_view operation = rest.substr(0, form_at);
    std::vector<std::string_view> tail;
    // Both form markers are seven characters long, so the precision tokens start right after
    // either one. They are split at underscores as in kernel_function.
    for (std::size_t at = form_at + 7; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('_', at), rest.size());
        tail.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    std::optional<mid::AccumulationPrecision> accumulation;
    // Only the last token may carry the accumulation, and it must be accf16 or accf32.
    if (!tail.empty() && tail.back().starts_with("acc")) {
        const std::string_view name = tail.back().substr(3);
        if (name != "f16" && name != "f32") return std::nullopt;
        accumulation = name == "f16" ? mid::AccumulationPrecision::F16 : mid::AccumulationPrecision::F32;
        tail.pop_back();
    }
    // Cast and Rearrange take one input.
    std::size_t inputs = 1;
    if (operation == "cast" || operation == "rearrange") {
        if (accumulation) return std::nullopt;
        read.kernel = operation == "cast" ? low::TileKernel(low::TileKernel::Cast{}) : low::TileKernel(low::TileKernel::Rearrange{});
    } else {
        auto spec = read_operator(operation, accumulation);
        // The suffix must be present exactly when the kernel accumulates, and accumulating kernels
        // exist only in block form.
        if (!spec || accumulates(*spec) != accumulation.has_value()) return std::nullopt;
        if (accumulates(*spec) && read.form == ArgumentForm::Dense) return std::nullopt;
        inputs = input_count(*spec);
        read.kernel = low::TileKernel::Planned{std::move(*spec)};
    }
    // One output token plus one token per input; for example, an operator with two inputs needs
    // three precision tokens, the output first.
    if (tail.size() != inputs + 1) return std::nullopt;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const auto precision = read_precision(tail[i]);
        if (!precision) return std::nullopt;
        if (i == 0) {
            read.output = *precision;
        } else {
            read.inputs.push_back(*precision);
        }
    }
    // Cast records its from and to precisions, and a GEMM's multiply precision comes from its
    // first input. These are filled before the round trip below, which rebuilds the name and
    // rejects any other spelling of the same kernel, such as leading zeros, lists out of order or
    // nonzero mask padding.
    if (auto* cast = read.kernel.get_if<low::TileKernel::Cast>()) *cast = {read.inputs[0], read.output};
    if (auto* planned = read.kernel.get_if<low::TileKernel::Planned>()) {
        if (auto* gemm = planned->kernel.get_if<TileKernelSpec::Gemm>()) gemm->multiply = read.inputs[0];
    }
    // Only what the writer writes is a kernel's name.
    if (kernel_symbol(read.kernel, read.form, read.output, read.inputs) != symbol) return std::nullopt;
    return read;
}

// Any precision that is neither F16 nor F32 is read as F8F143. A negative exponent is written as m
// and its magnitude: -3 gives f8f143sm3, and 5 gives f8f143s5.
std::string precision_symbol(const mid::Precision& precision) {
    if (precision.is<mid::Precision::F16>()) return "f16";
    if (precision.is<mid::Precision::F32>()) return "f32";
    const int exponent = precision.get_if<mid::Precision::F8F143>()->scale_exponent;
    return "f8f143s" + (exponent < 0 ? "m" + std::to_string(-exponent) : std::to_string(exponent));
}

// Cast and Rearrange count as element-wise; a planned kernel takes the flag from its operator's
// shape.
bool element_wise(const low::TileKernel& kernel) {
    const auto* planned = kernel.get_if<low::TileKernel::Planned>();
    if (planned == nullptr) return true;
    return std::visit([](const auto& k) { return OperatorName<std::decay_t<decltype(k)>>::element_wise; },
                      planned->kernel.as_variant());
}

// Builds vek_kernel_<operation>_<dense|block>_<output>_<each input><acc suffix>; a dense cast from
// f16 to f32, for example, gives vek_kernel_cast_dense_f32_f16.
std::string kernel_symbol(const low::TileKernel& kernel, ArgumentForm form, const mid::Precision& output,
                          support::ListView<mid::Precision> inputs) {
    const KernelName name = kernel_name(kernel);
    std::string symbol = "vek_kernel_" + name.operation + (form == ArgumentForm::Dense ? "_dense_" : "_block_");
    symbol += precision_symbol(output);
    for (const mid::Precision& input : inputs) symbol += "_" + precision_symbol(input);
    return symbol + name.accumulation;
}

}  // namespace codegen::place
