/// @file
/// The names of kernel routines: one scheme from a run's kernel, argument form and precisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/low/program.hpp"
#include "codegen/support/list_view.hpp"

namespace codegen::place {

/// How a kernel routine receives its run's geometry.
///
/// - Dense: every operand and the output are whole shards of one box, so the run is one
///   element-wise pass: register 2 holds the output's address, registers 3 upward each input's
///   address, and the register after them the element count of the box, padding included.
/// - Block: register 2 holds the address of the output view's first element, registers 3 upward
///   that of each input's first view (the first six inputs), and the register after them the
///   address of the run's argument block in data memory, which describes every view (the format
///   is in codegen/place/formats.hpp).
enum class ArgumentForm : std::uint8_t {
    Dense = 0,
    Block = 1,
};

/// The routine a kernel run calls:
///
///     vek_kernel_<operation>[_<mode>]_<form>_<output precision>[_<input precision>...][_acc<accumulation>]
///
/// - operation: the operator's name in graph files (gemm, gelu, add, flash_attention, ...), or
///   cast or rearrange for a conversion;
/// - mode: initialize or accumulate, for a GEMM kernel only;
/// - form: dense or block;
/// - precisions: the output's, then each input's in input order, written f16, f32 or
///   f8f143s<E> for F8F143 with scale exponent E (a negative E written m and its magnitude:
///   f8f143sm3);
/// - accumulation: f16 or f32, for the kernels that accumulate (GEMM and attention).
///
/// For example vek_kernel_gemm_accumulate_block_f16_f16_f16_accf32 and
/// vek_kernel_gelu_dense_f16_f16.
///
/// The operation of an operator family with functions names its function and attributes, each
/// real attribute written p and the eight hexadecimal digits of its single-precision bits:
/// unary_<function>[_p<alpha>][_p<beta>] (the attributes the function has),
/// binary_<function>, row_wise_<function>_axes[_<axis>...]_keep|drop, and
/// layer_normalization_axis_<axis>_p<epsilon>, and movement_<movement> followed by each list
/// the movement has, its name and then its values (axes, shape, starts, steps, indices; a
/// negative step written m and its magnitude); join_concat_axis_<axis>; and
/// join_select_shape[_<extent>...]_mask_<bits>, the mask's bits four to a hexadecimal digit, the
/// first in the highest bit (an empty mask of a shape with no element written as nothing after
/// mask_); for example
/// vek_kernel_unary_leaky_relu_p3c23d70a_dense_f32_f32 and
/// vek_kernel_row_wise_softmax_axes_1_keep_block_f16_f16 and
/// vek_kernel_movement_transpose_axes_1_0_block_f32_f32.
std::string kernel_symbol(const low::TileKernel& kernel, ArgumentForm form, const mid::Precision& output,
                          support::ListView<mid::Precision> inputs);

/// A kernel routine's name read back: the kernel, its argument form and its precisions.
struct KernelSymbol {
    /// Planned for an operator's kernel (a GEMM kernel's multiply precision is its left input's),
    /// Cast (from the input's precision to the output's) or Rearrange for a conversion; a name
    /// does not carry a rearrangement's layouts, which are left at their defaults.
    low::TileKernel kernel;
    ArgumentForm form = ArgumentForm::Dense;
    mid::Precision output;
    std::vector<mid::Precision> inputs;
};

/// The kernel that `symbol` names, read with the scheme kernel_symbol() writes: nullopt unless
/// kernel_symbol() writes exactly `symbol` for what was read (so a name written otherwise, with a
/// leading zero or an attribute in another case, is no kernel's), and for a dense accumulating
/// kernel (GEMM and attention run only in the block form). The operators, their names and their
/// input counts come from the operator set, so every operator's kernels are read back.
std::optional<KernelSymbol> read_kernel_symbol(std::string_view symbol);

/// The operation (Unary, Binary, RowWise, LayerNormalization, Movement or Join with its function) that the
/// operation part of a kernel name (between vek_kernel_ and the form) names, or nullopt when it
/// names none of the function families.
std::optional<graph::OperationKind> kernel_function(std::string_view operation);

/// A precision as kernel names write it: f16, f32, f8f143s0, f8f143sm3, f8f143s2.
std::string precision_symbol(const mid::Precision& precision);

/// Whether runs of this kernel may take the dense form: element-wise operators (those whose
/// result has the shape of their input or of their inputs broadcast) and conversions.
bool element_wise(const low::TileKernel& kernel);

CODEGEN_TEXT_FORMS()

}  // namespace codegen::place

CODEGEN_DESCRIBE_ENUM(codegen::place::ArgumentForm, Dense, Block)
