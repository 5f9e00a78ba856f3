// The machine description and the names of kernel routines.
#include <gtest/gtest.h>

#include "codegen/place.hpp"

namespace codegen::place {
namespace {

// Each MemoryRegion is a start and a size. By default the regions follow each other: routines [0,
// 0x4000), code [0x4000, 0x44000), rows [0x44000, 0x64000), then data, with the stack in the top
// 0x400 bytes of the 0x200000-byte tile.
TEST(Machine, DefaultRegionsFollowEachOtherBelowWhereCallsReach) {
    const MachineDescription machine;
    EXPECT_EQ(machine.routines(), (MemoryRegion{0, 0x4000}));
    EXPECT_EQ(machine.code(), (MemoryRegion{0x4000, 0x40000}));
    EXPECT_EQ(machine.rows(), (MemoryRegion{0x44000, 0x20000}));
    // Data takes what is left between rows and stack: 0x200000 - 0x64000 - 0x400 = 0x19BC00 bytes.
    EXPECT_EQ(machine.data(), (MemoryRegion{0x64000, 0x200000 - 0x64000 - 0x400}));
    EXPECT_EQ(machine.stack(), (MemoryRegion{0x200000 - 0x400, 0x400}));
    // The code address is the start of the code region, just past the routines.
    EXPECT_EQ(machine.code_address(), 0x4000u);
    // The stack address is the end of the stack region: 0x1FFC00 + 0x400 = 0x200000.
    EXPECT_EQ(machine.stack_address(), 0x200000u);
    EXPECT_TRUE(machine.check().has_value());
    // A larger tile only grows the data region.
    const MachineDescription large = MachineDescription().with_tile_memory(0x1000000).with_alignment(64);
    EXPECT_EQ(large.data(), (MemoryRegion{0x64000, 0x1000000 - 0x64000 - 0x400}));
    EXPECT_EQ(large.alignment, 64u);
    // to_string prints the default sizes in decimal: 2097152 is 0x200000, 16384 is 0x4000, 262144
    // is 0x40000, 131072 is 0x20000 and 1024 is 0x400.
    EXPECT_EQ(to_string(MachineDescription()),
              "MachineDescription { tile_memory: 2097152, routine_bytes: 16384, code_bytes: 262144, row_bytes: 131072, "
              "stack_bytes: 1024, alignment: 8 }");
}

TEST(Machine, CheckRefusesWhatCannotBePlaced) {
    // Each case changes one field of the default. Alignment 2 is below 4, and 12 is not a power of
    // two. Code of 0x200000 ends rows at 0x4000 + 0x200000 + 0x20000 = 0x224000. Tile memory of
    // 0x64400 equals 0x4000 + 0x40000 + 0x20000 + 0x400 exactly.
    const std::vector<std::pair<MachineDescription, const char*>> cases = {
        {MachineDescription().with_alignment(2), "alignment 2 is not a power of two of at least 4"},
        {MachineDescription().with_alignment(12), "alignment 12 is not a power of two of at least 4"},
        {MachineDescription().with_row_bytes(6), "row region of 6 bytes is not whole words"},
        {MachineDescription().with_code_bytes(32), "a code region of 32 bytes holds no program"},
        {MachineDescription().with_code_bytes(0x200000),
         "routines, code and rows end at 0x224000, beyond the reach of calls (0x200000)"},
        {MachineDescription().with_tile_memory(0x64400),
         "routines, code, rows and stack take 0x64400 bytes of a 0x64400-byte tile memory, leaving no data region"},
        // Regions whose sum passes 2^32 must not wrap around to an end below the reach.
        {MachineDescription().with_code_bytes(0xFFFFC000),
         "routines, code and rows end at 0x100020000, beyond the reach of calls (0x200000)"},
        {MachineDescription().with_routine_bytes(0xFFFE0000),
         "routines, code and rows end at 0x100040000, beyond the reach of calls (0x200000)"},
    };
    // check() is called again for the error text, so both calls must agree. ASSERT stops at the
    // first case that wrongly passes.
    for (const auto& [machine, message] : cases) {
        SCOPED_TRACE(message);
        ASSERT_FALSE(machine.check().has_value());
        EXPECT_EQ(machine.check().error(), message);
    }
}

TEST(KernelSymbols, NameOperationModeFormAndEveryPrecision) {
    using mid::Precision;
    // The gemm's two operand precisions.
    const std::vector<Precision> f16x2{Precision::F16{}, Precision::F16{}};
    const mid::TileKernelSpec gemm =
        mid::TileKernelSpec::Gemm{Precision::F16{}, mid::AccumulationPrecision::F32, mid::GemmKernelMode::Accumulate};
    struct Case {
        low::TileKernel kernel;
        ArgumentForm form;
        Precision output;
        std::vector<Precision> inputs;
        const char* name;
    };
    // A name is vek_kernel_, then the operation, the argument form, the output precision and each
    // input precision, with a final acc part for kernels that carry an accumulation precision. An
    // F8F143 scale prints as s and its number, with m for minus, so -3 gives sm3.
    const std::vector<Case> cases = {
        {low::TileKernel::Planned{gemm}, ArgumentForm::Block, Precision::F16{}, f16x2,
         "vek_kernel_gemm_accumulate_block_f16_f16_f16_accf32"},
        {low::TileKernel::Planned{mid::TileKernelSpec::Gelu{}}, ArgumentForm::Dense, Precision::F32{},
         {Precision::F32{}}, "vek_kernel_gelu_dense_f32_f32"},
        {low::TileKernel::Planned{mid::TileKernelSpec::FlashAttention{mid::AccumulationPrecision::F16}},
         ArgumentForm::Block, Precision::F16{}, {Precision::F16{}, Precision::F16{}, Precision::F16{}},
         "vek_kernel_flash_attention_block_f16_f16_f16_f16_accf16"},
        {low::TileKernel::Cast{Precision::F32{}, Precision::F8F143{-3}}, ArgumentForm::Dense, Precision::F8F143{-3},
         {Precision::F32{}}, "vek_kernel_cast_dense_f8f143sm3_f32"},
        {low::TileKernel::Rearrange{}, ArgumentForm::Block, Precision::F8F143{2}, {Precision::F8F143{0}},
         "vek_kernel_rearrange_block_f8f143s2_f8f143s0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel_symbol(c.kernel, c.form, c.output, c.inputs), c.name);
    }
    // Add and Cast count as element-wise; Gemm and FlashAttention do not.
    EXPECT_TRUE(element_wise(low::TileKernel::Planned{mid::TileKernelSpec::Add{}}));
    EXPECT_TRUE(element_wise(low::TileKernel::Cast{}));
    EXPECT_FALSE(element_wise(low::TileKernel::Planned{gemm}));
    EXPECT_FALSE(element_wise(low::TileKernel::Planned{mid::TileKernelSpec::FlashAttention{}}));
}

// A function kernel's name carries its function and attributes, and reads back into the same
// operation; names of no function read back as nothing.
TEST(KernelSymbols, FunctionKernelsNameTheirFunctionAndReadBack) {
    using mid::Precision;
    using Kind = graph::OperationKind;
    // Only attributes the function has appear in the name: LeakyRelu carries its alpha, while Relu
    // from unary_function carries none. The row-wise case names its axes 0 and 2 and, for the
    // false flag, drop.
    const std::vector<std::pair<mid::TileKernelSpec, const char*>> named = {
        {mid::TileKernelSpec::Unary{{graph::UnaryFunctionKind::LeakyRelu, 0.1f, 0}},
         "vek_kernel_unary_leaky_relu_p3dcccccd_dense_f32_f32"},
        {mid::TileKernelSpec::Unary{graph::unary_function(graph::UnaryFunctionKind::Relu)},
         "vek_kernel_unary_relu_dense_f32_f32"},
        {mid::TileKernelSpec::RowWise{{graph::RowFunctionKind::ReduceLogSumExp, {0, 2}, false}},
         "vek_kernel_row_wise_reduce_log_sum_exp_axes_0_2_drop_dense_f32_f32"},
    };
    for (const auto& [spec, name] : named) {
        EXPECT_EQ(kernel_symbol(low::TileKernel::Planned{spec}, ArgumentForm::Dense, Precision::F32{}, {Precision::F32{}}),
                  name);
    }
    // One kind for each function of the X-macro lists, all with the same attribute values and with
    // row axes {1, 12} kept. An empty-axes ReduceSum and a LayerNormalization are added so those
    // forms read back too.
    std::vector<Kind> kinds;
#define UNARY_(Name, ...) kinds.push_back(Kind::Unary{{graph::UnaryFunctionKind::Name, -0.375f, 1e-7f}});
    CODEGEN_UNARY_FUNCTIONS(UNARY_)
#undef UNARY_
#define BINARY_(Name, ...) kinds.push_back(Kind::Binary{{graph::BinaryFunctionKind::Name}});
    CODEGEN_BINARY_FUNCTIONS(BINARY_)
#undef BINARY_
#define ROWS_(Name, ...) kinds.push_back(Kind::RowWise{{graph::RowFunctionKind::Name, {1, 12}, true}});
    CODEGEN_ROW_FUNCTIONS(ROWS_)
#undef ROWS_
    kinds.push_back(Kind::RowWise{{graph::RowFunctionKind::ReduceSum, {}, false}});
    kinds.push_back(Kind::LayerNormalization{{3, 1e-12f}});
    for (Kind kind : kinds) {
        if (auto* unary = kind.get_if<Kind::Unary>()) {
            // Only the attributes a function has are named.
            const graph::FunctionInfo& info = graph::info(unary->function.function);
            // A name drops the attributes a function lacks, so the kind read back has zeros there;
            // zeroing them here lets the two kinds compare equal.
            if (info.alpha_name.empty()) unary->function.alpha = 0;
            if (info.beta_name.empty()) unary->function.beta = 0;
        }
        // The lambda picks the MidOperator family that matches the kind. default_dispatch then
        // gives the pointwise dispatch whose kernel is named in F16 block form.
        const mid::OperatorDispatch dispatch = mid::default_dispatch(mid::operator_for(kind, [&] {
            if (kind.is<Kind::Unary>()) return mid::MidOperator(mid::MidOperator::Unary{});
            if (kind.is<Kind::Binary>()) return mid::MidOperator(mid::MidOperator::Binary{});
            if (kind.is<Kind::RowWise>()) return mid::MidOperator(mid::MidOperator::RowWise{});
            return mid::MidOperator(mid::MidOperator::LayerNormalization{});
        }()));
        const std::string name = kernel_symbol(low::TileKernel::Planned{dispatch.get_if<mid::OperatorDispatch::Pointwise>()->kernel},
                                               ArgumentForm::Block, Precision::F16{}, {Precision::F16{}});
        // The operation is the text between the vek_kernel_ prefix and _block_; for example,
        // vek_kernel_unary_relu_block_f16_f16 gives unary_relu.
        const std::string operation = name.substr(std::string("vek_kernel_").size(),
                                                  name.find("_block_") - std::string("vek_kernel_").size());
        const auto read = kernel_function(operation);
        ASSERT_TRUE(read.has_value()) << name;
        EXPECT_EQ(*read, kind) << name;
    }
    // Each of these strings must read back as nothing, among them an unknown function, a row-wise
    // name whose axes lack their word, a non-numeric layer normalization axis, and the empty
    // string.
    for (const char* operation : {"unary_relu_p3f800000", "unary_leaky_relu", "unary_nothing", "binary_add",
                                  "row_wise_softmax_axes_1", "row_wise_softmax_1_keep", "layer_normalization_axis_x_p00000000",
                                  "gelu", ""}) {
        EXPECT_FALSE(kernel_function(operation).has_value()) << operation;
    }
}

// The operation part of a movement's or a joining's kernel symbol, as the F32 dense kernel names it.
std::string function_operation(const graph::OperationKind& kind, const mid::MidOperator& mid_operator) {
    const mid::OperatorDispatch dispatch = mid::default_dispatch(mid::operator_for(kind, mid_operator));
    // A Join takes two inputs and every other kind one, which sets both the input precisions and
    // the suffix to strip.
    const std::size_t inputs = kind.is<graph::OperationKind::Join>() ? 2 : 1;
    const std::vector<mid::Precision> f32(inputs, mid::Precision::F32{});
    const std::string name = kernel_symbol(low::TileKernel::Planned{dispatch.get_if<mid::OperatorDispatch::Pointwise>()->kernel},
                                           ArgumentForm::Dense, mid::Precision::F32{}, f32);
    const std::string prefix = "vek_kernel_";
    const std::string suffix = inputs == 2 ? "_dense_f32_f32_f32" : "_dense_f32_f32";
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    // For example, vek_kernel_movement_reshape_shape_4_6_dense_f32_f32 gives
    // movement_reshape_shape_4_6.
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

std::string movement_operation(const graph::MovementFunction& function) {
    return function_operation(graph::OperationKind::Movement{function}, mid::MidOperator::Movement{});
}

TEST(KernelSymbols, MovementKernelsNameTheirFunctionAndReadBack) {
    using K = graph::MovementKind;
    // Fields appear as axes, shape, starts, steps and indices, each only when nonempty, and
    // negatives are written with m, so -1 is m1. The second slice covers the largest unsigned and
    // smallest signed 32-bit values; -2147483647 - 1 is spelled that way because 2147483648 does
    // not fit an int literal.
    const std::vector<std::pair<graph::MovementFunction, const char*>> named = {
        {{K::Transpose, {2, 0, 1}, {}, {}, {}, {}}, "movement_transpose_axes_2_0_1"},
        {{K::Reshape, {}, {4, 6}, {}, {}, {}}, "movement_reshape_shape_4_6"},
        {{K::Reshape, {}, {}, {}, {}, {}}, "movement_reshape"},
        {{K::Slice, {}, {2, 2}, {0, 2}, {1, -1}, {}}, "movement_slice_shape_2_2_starts_0_2_steps_1_m1"},
        {{K::Slice, {}, {1}, {4294967295U}, {-2147483647 - 1}, {}},
         "movement_slice_shape_1_starts_4294967295_steps_m2147483648"},
        {{K::Expand, {}, {2, 3, 4}, {}, {}, {}}, "movement_expand_shape_2_3_4"},
        {{K::Tile, {}, {3, 1}, {}, {}, {}}, "movement_tile_shape_3_1"},
        {{K::Gather, {1}, {2, 2}, {}, {}, {3, 0, 3, 1}}, "movement_gather_axes_1_shape_2_2_indices_3_0_3_1"},
        {{K::Gather, {0}, {}, {}, {}, {2}}, "movement_gather_axes_0_indices_2"},
    };
    // Each function must give its name, and that name must read back to the same movement kind.
    for (const auto& [function, operation] : named) {
        EXPECT_EQ(movement_operation(function), operation);
        const auto read = kernel_function(operation);
        ASSERT_TRUE(read.has_value()) << operation;
        EXPECT_EQ(*read, graph::OperationKind(graph::OperationKind::Movement{function})) << operation;
    }
    // Rejected: an unknown kind, values without a field word, a wrong field word, negatives in
    // transpose axes and gather indices, values one past the 32-bit ranges, a repeated field, and
    // non-numeric or empty values.
    for (const char* operation :
         {"movement", "movement_rotate_axes_1_0", "movement_reshape_4_6", "movement_reshape_size_4_6",
          "movement_transpose_axes_1_m1", "movement_gather_axes_0_indices_m2", "movement_reshape_shape_4294967296",
          "movement_slice_steps_m2147483649", "movement_slice_steps_1_steps_1", "movement_tile_shape_2_x",
          "movement_expand_shape_2_"}) {
        EXPECT_FALSE(kernel_function(operation).has_value()) << operation;
    }
}

// A selection's mask is written four bits to a hexadecimal digit, the first in the highest bit,
// the last digit padded with zeros.
TEST(KernelSymbols, JoinKernelsNameTheirFunctionAndReadBack) {
    using K = graph::JoinKind;
    // {1, 0, 1, 1, 0} packs as 1011 and then 0 padded to 0000, giving b0, and {0, 0, 0, 1, 1, 1}
    // gives 0001 and 1100, so 1c. An empty shape is one element, so {1} gives 8. A shape
    // containing 0 has no elements and an empty mask.
    const std::vector<std::pair<graph::JoinFunction, const char*>> named = {
        {{K::Concat, 0, {}, {}}, "join_concat_axis_0"},
        {{K::Concat, 3, {}, {}}, "join_concat_axis_3"},
        {{K::Select, 0, {5}, {1, 0, 1, 1, 0}}, "join_select_shape_5_mask_b0"},
        {{K::Select, 0, {2, 3}, {0, 0, 0, 1, 1, 1}}, "join_select_shape_2_3_mask_1c"},
        {{K::Select, 0, {2, 4}, {1, 1, 1, 1, 0, 1, 1, 0}}, "join_select_shape_2_4_mask_f6"},
        {{K::Select, 0, {}, {1}}, "join_select_shape_mask_8"},
        {{K::Select, 0, {}, {0}}, "join_select_shape_mask_0"},
        {{K::Select, 0, {0, 2}, {}}, "join_select_shape_0_2_mask_"},
    };
    for (const auto& [function, operation] : named) {
        const graph::OperationKind kind = graph::OperationKind::Join{function};
        // Each join, named as a two-input F32 dense kernel, must give this operation and read back
        // to the same kind.
        EXPECT_EQ(function_operation(kind, mid::MidOperator::Join{}), operation);
        const auto read = kernel_function(operation);
        ASSERT_TRUE(read.has_value()) << operation;
        EXPECT_EQ(*read, kind) << operation;
    }
    // Rejected include a mask with too few or too many digits for its element count, a non-hex
    // digit, an uppercase digit, a missing shape or mask, an empty mask for the one-element
    // scalar, and a dimension beyond 32 bits.
    for (const char* operation :
         {"join", "join_concat", "join_concat_axis", "join_concat_axis_x", "join_concat_axis_1_2", "join_concat_axis_m1",
          "join_merge_axis_0", "join_select_shape_5_mask_b", "join_select_shape_5_mask_b00", "join_select_shape_2_mask_g",
          "join_select_shape_2_mask_C", "join_select_shape_2", "join_select_mask_8", "join_select_shape_x_mask_8",
          "join_select_shape_mask_", "join_select_shape_4294967296_mask_0",
          // 2^64 elements: a count that wraps to 0 would take the empty mask.
          "join_select_shape_65536_65536_65536_65536_mask_"}) {
        EXPECT_FALSE(kernel_function(operation).has_value()) << operation;
    }
}

}  // namespace
}  // namespace codegen::place
