// The default operator catalogue and the builders of its pointwise and GEMM candidates.
#include "codegen/mid/catalogue.hpp"

namespace codegen::mid {

template <std::size_t N>
    requires(N >= 1 && N <= 3)
OperatorCandidate pointwise_operator_candidate(const MidOperator& operator_, const std::array<TensorFormat, N>& inputs,
                                               const TensorFormat& output) {
    std::array<OperandRequirement, N> requirements;
    for (std::size_t i = 0; i < N; ++i) requirements[i] = OperandRequirement(inputs[i], 8);
    return OperatorCandidate(operator_, requirements, OperandRequirement(output, 8));
}

template OperatorCandidate pointwise_operator_candidate<1>(const MidOperator&, const std::array<TensorFormat, 1>&,
                                                           const TensorFormat&);
template OperatorCandidate pointwise_operator_candidate<2>(const MidOperator&, const std::array<TensorFormat, 2>&,
                                                           const TensorFormat&);
template OperatorCandidate pointwise_operator_candidate<3>(const MidOperator&, const std::array<TensorFormat, 3>&,
                                                           const TensorFormat&);

OperatorCandidate amp_gemm_operator_candidate(const Precision& precision, std::uint16_t inner, std::uint32_t left_tail,
                                              std::uint16_t tile_count) {
    const OperandRequirement left =
        OperandRequirement(TensorFormat{precision, Layout::amp_left(inner, tile_count)}, 32).with_access_tail(left_tail);
    const OperandRequirement right(TensorFormat{precision, Layout::amp_right(inner, tile_count)}, 32);
    const OperandRequirement output(TensorFormat{precision, Layout::amp_output(tile_count)}, 32);
    // The kernel writes result blocks while it still reads the left operand's rows, so the two
    // must not share storage; the right operand is read block by block and may.
    return OperatorCandidate(MidOperator::Gemm{precision, AccumulationPrecision::F32}, {left, right}, output)
        .with_memory_relation(MemoryRelation::DistinctElements{{MemoryOperand::Output{}, MemoryOperand::Input{0}}});
}

namespace {

// The operator families with functions: each candidate implements every function of its family.
// Rows sharded over the tiles where the shapes allow, every tile holding all of a tensor
// otherwise (vectors, scalars, and the operand that broadcasts); F16 before F32. A movement's
// result shard fetches the windows of the input that hold its elements, wherever they are.
void append_function_candidates(std::vector<OperatorCandidate>& candidates, std::uint16_t tile_count) {
    for (const Precision& precision : {Precision(Precision::F16{}), Precision(Precision::F32{})}) {
        const TensorFormat rows{precision, Layout::row_sharded(tile_count)};
        const TensorFormat all{precision, Layout::row_major(TensorTiling::replicated(tile_count))};
        const MidOperator unary = MidOperator::Unary{};
        const MidOperator binary = MidOperator::Binary{};
        const MidOperator row_wise = MidOperator::RowWise{};
        const MidOperator normalization = MidOperator::LayerNormalization{};
        candidates.push_back(pointwise_operator_candidate(unary, {rows}, rows));
        candidates.push_back(pointwise_operator_candidate(unary, {all}, all));
        candidates.push_back(pointwise_operator_candidate(binary, {rows, rows}, rows));
        candidates.push_back(pointwise_operator_candidate(binary, {rows, all}, rows));
        candidates.push_back(pointwise_operator_candidate(binary, {all, rows}, rows));
        candidates.push_back(pointwise_operator_candidate(binary, {all, all}, all));
        candidates.push_back(pointwise_operator_candidate(row_wise, {rows}, rows));
        candidates.push_back(pointwise_operator_candidate(row_wise, {all}, all));
        candidates.push_back(pointwise_operator_candidate(normalization, {rows, all, all}, rows));
        candidates.push_back(pointwise_operator_candidate(normalization, {all, all, all}, all));
        // A movement may move the sharded axis: rows of a matrix become heads after a reshape
        // into heads, heads become rows after a transpose of heads and positions.
        const TensorFormat heads{precision, Layout::head_sharded(tile_count)};
        const MidOperator movement = MidOperator::Movement{};
        candidates.push_back(pointwise_operator_candidate(movement, {rows}, rows));
        candidates.push_back(pointwise_operator_candidate(movement, {rows}, heads));
        candidates.push_back(pointwise_operator_candidate(movement, {heads}, rows));
        candidates.push_back(pointwise_operator_candidate(movement, {heads}, heads));
        candidates.push_back(pointwise_operator_candidate(movement, {all}, rows));
        candidates.push_back(pointwise_operator_candidate(movement, {all}, all));
        const MidOperator join = MidOperator::Join{};
        candidates.push_back(pointwise_operator_candidate(join, {rows, rows}, rows));
        candidates.push_back(pointwise_operator_candidate(join, {rows, all}, rows));
        candidates.push_back(pointwise_operator_candidate(join, {all, rows}, rows));
        candidates.push_back(pointwise_operator_candidate(join, {heads, heads}, heads));
        candidates.push_back(pointwise_operator_candidate(join, {all, all}, all));
    }
}

}  // namespace

std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
    const TensorFormat rows_f16{Precision::F16{}, Layout::row_sharded(tile_count)};
    const TensorFormat rows_f32{Precision::F32{}, Layout::row_sharded(tile_count)};
    const TensorFormat heads_f16{Precision::F16{}, Layout::head_sharded(tile_count)};
    const TensorFormat heads_f32{Precision::F32{}, Layout::head_sharded(tile_count)};
    const MidOperator attention = MidOperator::FlashAttention{AccumulationPrecision::F32};
    // Planning breaks cost ties by position, so F16 comes before F32 in every pair. The left
    // access tails are eight elements of each precision.
    return {
        amp_gemm_operator_candidate(Precision::F16{}, 64, 16, tile_count),
        amp_gemm_operator_candidate(Precision::F32{}, 64, 32, tile_count),
        pointwise_operator_candidate(MidOperator::Gelu{}, {rows_f16}, rows_f16),
        pointwise_operator_candidate(MidOperator::Gelu{}, {rows_f32}, rows_f32),
        pointwise_operator_candidate(MidOperator::Add{}, {rows_f16, rows_f16}, rows_f16),
        pointwise_operator_candidate(MidOperator::Add{}, {rows_f32, rows_f32}, rows_f32),
        pointwise_operator_candidate(attention, {heads_f16, heads_f16, heads_f16}, heads_f16),
        pointwise_operator_candidate(attention, {heads_f32, heads_f32, heads_f32}, heads_f32),
    };
}

std::vector<OperatorCandidate> function_operator_candidates(std::uint16_t tile_count) {
    std::vector<OperatorCandidate> candidates;
    append_function_candidates(candidates, tile_count);
    return candidates;
}

std::vector<OperatorCandidate> extended_operator_candidates(std::uint16_t tile_count) {
    std::vector<OperatorCandidate> candidates = default_operator_candidates(tile_count);
    const MidOperator attention = MidOperator::FlashAttention{AccumulationPrecision::F32};
    // A broadcast operand (a bias row, a scalar, a batch-1 key) is replicated, so that every tile
    // holds all of it whatever the rank; the other operands and the result keep the default
    // layouts. F16 before F32, as in the default entries.
    for (const Precision& precision : {Precision(Precision::F16{}), Precision(Precision::F32{})}) {
        const TensorFormat rows{precision, Layout::row_sharded(tile_count)};
        const TensorFormat all{precision, Layout::row_major(TensorTiling::replicated(tile_count))};
        candidates.push_back(pointwise_operator_candidate(MidOperator::Add{}, {rows, all}, rows));
        candidates.push_back(pointwise_operator_candidate(MidOperator::Add{}, {all, rows}, rows));
    }
    for (const Precision& precision : {Precision(Precision::F16{}), Precision(Precision::F32{})}) {
        const TensorFormat heads{precision, Layout::head_sharded(tile_count)};
        const TensorFormat all{precision, Layout::row_major(TensorTiling::replicated(tile_count))};
        candidates.push_back(pointwise_operator_candidate(attention, {heads, all, all}, heads));
    }
    append_function_candidates(candidates, tile_count);
    return candidates;
}

}  // namespace codegen::mid
