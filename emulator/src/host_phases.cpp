// Host phases: the inputs written into their shards and the outputs read from theirs, as the run
// tables placement writes describe them.
#include <algorithm>

#include "hex.hpp"
#include "machine_state.hpp"

namespace vek_emulator::detail {

// Register 2 gives the number of phases in the group, register 3 the first run table, and register
// 4 the first phase's shard. Each table is a 24-byte header (direction, tensor index, shard, shard
// bytes, element bytes, run count) followed directly by 16-byte runs. The next phase's table
// starts right after the last run.
Result<> Machine::host_run(Tile& tile) {
    const auto& r = tile.registers;
    const std::uint32_t group = r[2];
    std::uint64_t table = r[3];
    for (std::uint32_t phase = 0; phase < group; ++phase) {
        CODEGEN_TRY(direction, table_word(tile, table));
        CODEGEN_TRY(index, table_word(tile, table + 4));
        CODEGEN_TRY(shard, table_word(tile, table + 8));
        CODEGEN_TRY(shard_bytes, table_word(tile, table + 12));
        CODEGEN_TRY(element_bytes, table_word(tile, table + 16));
        CODEGEN_TRY(runs, table_word(tile, table + 20));
        // Only the first phase's shard is tied to register 4; later phases take their shard from
        // their own table.
        if (phase == 0 && shard != r[4]) {
            return fault("the phase's address " + hex(r[4]) + " is not its run table's shard " + hex(shard));
        }
        if (direction > 1) return fault("the run table at " + hex(static_cast<std::uint32_t>(table)) + " has direction " + std::to_string(direction));
        // Direction 0 fills an input from the host; direction 1 copies an output back.
        const bool in = direction == 0;
        const auto& types = in ? image_.inputs : image_.outputs;
        if (index >= types.size()) {
            return fault("the run table names " + std::string(in ? "input " : "output ") + std::to_string(index) +
                         " of " + std::to_string(types.size()));
        }
        const HostTensorType& type = types[index];
        if (element_bytes != type.precision.bytes()) {
            return fault("the run table says elements of " + std::to_string(element_bytes) + " bytes, the tensor's have " +
                         std::to_string(type.precision.bytes()));
        }
        if (in) {
            // An input shard is zeroed and marked whole before any run writes, so elements no run
            // covers read as zero rather than faulting as unwritten. The zeroing costs the shard's
            // size.
            if (auto ok = writable(shard, shard_bytes, "the input's shard"); !ok) return ok;
            CODEGEN_CHECK(spend(tile, shard_bytes));
            std::fill_n(tile.memory.begin() + shard, shard_bytes, std::uint8_t{0});
            tile.mark(shard, shard_bytes);
        }
        table += 24;
        const std::uint64_t elements = type.shape.elements();
        for (std::uint32_t run = 0; run < runs; ++run, table += 16) {
            CODEGEN_TRY(address, table_word(tile, table));
            CODEGEN_TRY(low, table_word(tile, table + 4));
            CODEGEN_TRY(high, table_word(tile, table + 8));
            CODEGEN_TRY(count, table_word(tile, table + 12));
            // The element offset spans two words, giving 64 bits.
            const std::uint64_t offset = (std::uint64_t{high} << 32) | low;
            // Comparing `offset` first keeps `elements - offset` from wrapping. For example, with
            // 100 elements, offset 90 and count 20, the check finds 20 > 10 and faults.
            if (offset > elements || count > elements - offset) {
                return fault("a host run of " + std::to_string(count) + " elements from element " + std::to_string(offset) +
                             " passes the end of " + type.name + "'s " + std::to_string(elements));
            }
            const std::uint64_t bytes = std::uint64_t{count} * element_bytes;
            // A run must lie in the data region and wholly inside its own shard.
            if (!data_.holds(address, bytes) || address < shard || address + bytes > std::uint64_t{shard} + shard_bytes) {
                return fault("a host run of " + std::to_string(bytes) + " bytes at " + hex(address) + " lies outside its shard at " + hex(shard));
            }
            CODEGEN_CHECK(spend(tile, bytes));
            if (in) {
                const auto& values = inputs_[index].data;
                for (std::uint32_t e = 0; e < count; ++e) {
                    encode_element(type.precision, values[offset + e], tile.memory.data() + address + e * element_bytes);
                }
            } else {
                // Every byte of an output run must have been written before it is decoded.
                if (auto missing = tile.unwritten(address, bytes)) return fault(unwritten_text(tile, *missing));
                auto& values = outputs_[index].data;
                for (std::uint32_t e = 0; e < count; ++e) {
                    values[offset + e] = decode_element(type.precision, tile.memory.data() + address + e * element_bytes);
                    // Records, per output element, the tile whose run supplied it; a later run
                    // covering the same element overwrites both value and tile.
                    output_tiles_[index][offset + e] = tile.number;
                }
            }
        }
    }
    return {};
}

}  // namespace vek_emulator::detail
