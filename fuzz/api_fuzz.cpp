// Fuzz target: API call sequences. The bytes are decoded into compute-graph construction calls
// (repeats included, and attempts at nesting them), a subset of the catalogue and input formats,
// then planning, lowering and both verifiers; last, one field of the planned graph is changed by
// hand, as a caller building mid-level graphs could, and lowering must still answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codegen/graph.hpp"
#include "codegen/io/graph_file.hpp"
#include "oracle.hpp"

namespace {

namespace graph = codegen::graph;
namespace mid = codegen::mid;

// Reads the input one byte at a time. Past the end, next returns 0, so decoding always finishes
// and pads with zeros. below maps a byte to 0 to bound - 1, and returns 0 for a bound of 0 without
// consuming a byte.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : next() % bound; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::array<std::uint32_t, 9> extents = {1, 2, 3, 4, 8, 16, 32, 64, 128};

// One to three dimensions, each drawn from extents. Bytes 1, 5, 8 give two dimensions, extents[5]
// and extents[8], so {16, 128}.
graph::TensorShape shape(Bytes& bytes) {
    std::vector<std::uint32_t> dimensions(1 + bytes.below(3));
    for (std::uint32_t& d : dimensions) d = extents[bytes.below(extents.size())];
    return graph::TensorShape(dimensions);
}

// A value from `pool`, or sometimes an identifier nobody handed out.
graph::ValueId pick(Bytes& bytes, const std::vector<graph::ValueId>& pool) {
    // Choices run from 0 to pool.size(); the last one makes an id of 200 plus a byte, 200 to 455.
    // An empty pool always takes that path.
    const std::uint32_t choice = bytes.below(static_cast<std::uint32_t>(pool.size()) + 1);
    return choice < pool.size() ? pool[choice] : graph::ValueId(200 + bytes.next());
}

std::vector<graph::ValueId> picks(Bytes& bytes, const std::vector<graph::ValueId>& pool, std::uint32_t most) {
    // From zero to most values; repeats of the same value are possible.
    std::vector<graph::ValueId> chosen(bytes.below(most + 1));
    for (graph::ValueId& value : chosen) value = pick(bytes, pool);
    return chosen;
}

// Only successful results join the pool; refused calls are dropped.
void keep(std::vector<graph::ValueId>& pool, const std::expected<graph::ValueId, graph::GraphError>& made) {
    if (made) pool.push_back(*made);
}

// A repeat body: additions and products of what it sees, and one refused attempt at a loop.
std::expected<std::vector<graph::ValueId>, graph::GraphError> body(Bytes& bytes, graph::RegionBuilder& builder,
                                                                   const graph::RepeatArguments& arguments) {
    // The pool lists the carried values, then the invariants, then the iterated values, so picks
    // can reach any of them.
    std::vector<graph::ValueId> pool = arguments.carried;
    pool.insert(pool.end(), arguments.invariants.begin(), arguments.invariants.end());
    pool.insert(pool.end(), arguments.iterated.begin(), arguments.iterated.end());
    for (std::uint32_t steps = bytes.below(5); steps > 0; --steps) {
        switch (bytes.below(4)) {
            case 0: keep(pool, builder.add(pick(bytes, pool), pick(bytes, pool))); break;
            case 1: keep(pool, builder.gemm(pick(bytes, pool), pick(bytes, pool))); break;
            case 2: keep(pool, builder.inferred_result(graph::OperationKind::Gelu{}, {pick(bytes, pool)})); break;
            default: {
                graph::Repeat nested;
                nested.count = 1 + bytes.below(3);
                (void)builder.operation(graph::OperationKind::Repeat{nested}, {}, {});
            }
        }
    }
    std::vector<graph::ValueId> yields;
    // One yield per carried value, so the count always matches; each yield may still be a stray
    // id.
    for (std::size_t i = 0; i < arguments.carried.size(); ++i) yields.push_back(pick(bytes, pool));
    return yields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes(data, size);
    // From one to four tiles.
    const auto tiles = static_cast<std::uint16_t>(1 + bytes.below(4));
    graph::ComputeGraph g;
    mid::LoweringConfig config(tiles);
    std::vector<graph::ValueId> pool;
    std::vector<graph::ValueSequenceId> sequences;

    // One to four inputs; a refused input still consumes its bytes and is skipped.
    for (std::uint32_t inputs = 1 + bytes.below(4); inputs > 0; --inputs) {
        const auto kind = bytes.below(2) == 0 ? graph::GraphInputKind::Host : graph::GraphInputKind::Parameter;
        auto value = g.input("i" + std::to_string(pool.size()), kind, shape(bytes));
        if (!value) continue;
        pool.push_back(*value);
        // One input in eight keeps no format.
        if (bytes.below(8) == 0) continue;  // no configured format
        const std::array<mid::Precision, 3> precisions = {mid::Precision::F16{}, mid::Precision::F32{},
                                                         mid::Precision::F8F143{-3}};
        // The layout kind is any of six values, and its parameter is 16, 32 or 64.
        codegen::io::LayoutShorthand layout{static_cast<codegen::io::LayoutShorthand::Kind>(bytes.below(6)),
                                     static_cast<std::uint16_t>(16 << bytes.below(3))};
        config = std::move(config).with_input(
            *value, codegen::io::build_format(codegen::io::FormatEntry{precisions[bytes.below(3)], layout}, tiles));
    }
    // Up to seven steps, ending early once the input is used up.
    for (std::uint32_t steps = bytes.below(8); steps > 0 && !bytes.empty(); --steps) {
        switch (bytes.below(7)) {
            case 0: keep(pool, g.gemm(pick(bytes, pool), pick(bytes, pool))); break;
            case 1: keep(pool, g.add(pick(bytes, pool), pick(bytes, pool))); break;
            case 2: keep(pool, g.gelu(pick(bytes, pool))); break;
            case 3: keep(pool, g.flash_attention(pick(bytes, pool), pick(bytes, pool), pick(bytes, pool))); break;
            case 4: {
                auto sequence = g.value_sequence("s" + std::to_string(sequences.size()), picks(bytes, pool, 4));
                if (sequence) sequences.push_back(*sequence);
                break;
            }
            case 5: {
                // The count can be 0, and an iterated choice past the known sequences takes id 9.
                const std::uint32_t count = bytes.below(4);
                const auto carried = picks(bytes, pool, 2);
                const auto invariants = picks(bytes, pool, 2);
                std::vector<graph::ValueSequenceId> iterated(bytes.below(3));
                for (auto& s : iterated) {
                    const std::uint32_t choice = bytes.below(static_cast<std::uint32_t>(sequences.size()) + 1);
                    s = choice < sequences.size() ? sequences[choice] : graph::ValueSequenceId(9);
                }
                auto results = g.repeat(count, carried, invariants, iterated,
                                        [&](graph::RegionBuilder& builder, const graph::RepeatArguments& arguments) {
                                            return body(bytes, builder, arguments);
                                        });
                if (results) pool.insert(pool.end(), results->begin(), results->end());
                break;
            }
            // set_outputs can run more than once, and its result is ignored.
            default: (void)g.set_outputs(picks(bytes, pool, 3));
        }
    }
    // A subset of the catalogue, in its order.
    std::vector<mid::OperatorCandidate> candidates;
    // Each candidate is kept when its byte is not a multiple of four, about three in four.
    for (const mid::OperatorCandidate& candidate : config.operator_candidates) {
        if (bytes.below(4) != 0) candidates.push_back(candidate);
    }
    config.operator_candidates = std::move(candidates);

    auto planned = mid::lower(g, config, mid::ToyCostModel{});
    // A refused plan ends the run; only planned graphs are lowered and verified.
    if (!planned) return 0;
    fuzz::lower_and_verify(*planned, codegen::low::LowLoweringConfig{tiles});

    // A hand-built change: one id or count of the planned graph made wrong. Verification and
    // lowering answer with an error or a program; neither may crash.
    mid::MidGraph changed = *planned;
    if (!changed.operations.empty()) {
        mid::MidOperation& operation = changed.operations[bytes.below(static_cast<std::uint32_t>(changed.operations.size()))];
        // The stray id ranges over 0 to values.size() + 1, so it is sometimes a real value and
        // sometimes one of two past the end.
        const mid::MidValueId stray(bytes.below(static_cast<std::uint32_t>(changed.values.size()) + 2));
        switch (bytes.below(4)) {
            case 0: if (!operation.inputs.empty()) operation.inputs[0] = stray; break;
            case 1: operation.results.push_back(stray); break;
            case 2: operation.inputs.clear(); break;
            default:
                if (auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>()) {
                    // The repeat count becomes 0 to 3 and the first iterated list is emptied; an
                    // operation that is not a repeat loses its plan.
                    repeat->repeat.count = bytes.below(4);
                    if (!repeat->repeat.iterated_inputs.empty()) repeat->repeat.iterated_inputs[0].clear();
                } else {
                    operation.operator_plan.reset();
                }
        }
        (void)mid::verify(changed);
        // Lowering runs only when the predicted size fits the budget, so a changed count cannot
        // make one input run for very long.
        if (codegen::low::predict_program_size(changed, tiles).bytes <= fuzz::lowering_budget) {
            if (auto program = codegen::low::lower_to_tiles(changed, codegen::low::LowLoweringConfig{tiles})) {
                (void)codegen::low::verify(*program);
            }
        }
    }
    return 0;
}
