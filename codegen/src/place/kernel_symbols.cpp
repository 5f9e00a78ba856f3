// The names of kernel routines.
#include "codegen/place/kernel_symbols.hpp"

#include <string_view>
#include <type_traits>

#include "codegen/graph/operators.hpp"

namespace codegen::place {

namespace {

using mid::TileKernelSpec;

// The name of every operator in graph files, and whether it is element-wise, by its case.
template <class Case>
struct OperatorName;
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
    return precision == mid::AccumulationPrecision::F16 ? "f16" : "f32";
}

// The operation (with its mode) and the accumulation suffix of a kernel.
struct KernelName {
    std::string operation;
    std::string accumulation;
};

KernelName kernel_name(const low::TileKernel& kernel) {
    if (kernel.is<low::TileKernel::Cast>()) return {"cast", ""};
    if (kernel.is<low::TileKernel::Rearrange>()) return {"rearrange", ""};
    const TileKernelSpec& spec = kernel.get_if<low::TileKernel::Planned>()->kernel;
    return std::visit(
        [](const auto& k) -> KernelName {
            using K = std::decay_t<decltype(k)>;
            const std::string operation(OperatorName<K>::name);
            if constexpr (std::is_same_v<K, TileKernelSpec::Gemm>) {
                const char* mode = k.mode == mid::GemmKernelMode::Initialize ? "_initialize" : "_accumulate";
                return {operation + mode, "_acc" + std::string(accumulation_symbol(k.accumulate))};
            } else if constexpr (std::is_same_v<K, TileKernelSpec::FlashAttention>) {
                return {operation, "_acc" + std::string(accumulation_symbol(k.accumulate))};
            } else {
                static_assert(std::is_empty_v<K>, "a kernel with precisions needs its name written here");
                return {operation, ""};
            }
        },
        spec.as_variant());
}

}  // namespace

std::string precision_symbol(const mid::Precision& precision) {
    if (precision.is<mid::Precision::F16>()) return "f16";
    if (precision.is<mid::Precision::F32>()) return "f32";
    const int exponent = precision.get_if<mid::Precision::F8F143>()->scale_exponent;
    return "f8f143s" + (exponent < 0 ? "m" + std::to_string(-exponent) : std::to_string(exponent));
}

bool element_wise(const low::TileKernel& kernel) {
    const auto* planned = kernel.get_if<low::TileKernel::Planned>();
    if (planned == nullptr) return true;
    return std::visit([](const auto& k) { return OperatorName<std::decay_t<decltype(k)>>::element_wise; },
                      planned->kernel.as_variant());
}

std::string kernel_symbol(const low::TileKernel& kernel, ArgumentForm form, const mid::Precision& output,
                          support::ListView<mid::Precision> inputs) {
    const KernelName name = kernel_name(kernel);
    std::string symbol = "vek_kernel_" + name.operation + (form == ArgumentForm::Dense ? "_dense_" : "_block_");
    symbol += precision_symbol(output);
    for (const mid::Precision& input : inputs) symbol += "_" + precision_symbol(input);
    return symbol + name.accumulation;
}

}  // namespace codegen::place
