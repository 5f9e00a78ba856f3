// The manifest of a placed program.
#include "codegen/place/manifest.hpp"

#include "placement_state.hpp"

namespace codegen::place {

// Each tile entry places code at the machine's code address and the stack at its stack address.
// Only code size, rows, tables and host program come from the tile itself.
Manifest make_manifest(const low::LowProgram& program, const Placement& placement) {
    Manifest manifest{placement.machine, placement.symbols, {}, {}, {}};
    manifest.tiles.reserve(placement.tiles.size());
    for (const PlacedTile& tile : placement.tiles) {
        manifest.tiles.push_back(ManifestTile{tile.program.tile, placement.machine.code_address(), tile.code_bytes,
                                              tile.rows, tile.tables, placement.machine.stack_address(), tile.host});
    }
    // Canonical shards come first, the value at position v on tile t being shard v x tiles + t.
    const std::size_t values = program.tile_count == 0 ? 0 : [&] {
        std::size_t canonical = 0;
        while (canonical < program.shards.size() &&
               program.shards[canonical].definition.is<low::ShardDefinition::Value>()) {
            ++canonical;
        }
        // Canonical values are the leading run of Value-defined shards, one per tile per value.
        // For example, 12 such shards on 4 tiles give 3 values. A program of no tiles gets no
        // values, which also keeps this division from dividing by zero.
        return canonical / program.tile_count;
    }();
    manifest.values.resize(values);
    for (std::size_t v = 0; v < values; ++v) manifest.values[v].value = MidValueId(static_cast<std::uint32_t>(v));
    for (const low::LowInput& input : program.inputs) {
        // An input whose value lies beyond the canonical range is dropped rather than written out
        // of bounds.
        if (input.value.index() < values) manifest.values[input.value.index()].name = input.name;
    }
    for (const low::LowShard& shard : program.shards) {
        const MidValueId value = detail::value_of(program, shard.id);
        // A shard whose value (its own, or its copy source's) is not canonical is left out of the
        // manifest.
        if (value.index() >= values) continue;
        // A shard id beyond the placement's address table, or the address 0 the plan gives an
        // untouched shard, is recorded as no address.
        const std::uint32_t address =
            shard.id.index() < placement.shard_addresses.size() ? placement.shard_addresses[shard.id.index()] : 0;
        manifest.values[value.index()].shards.push_back(
            ManifestShard{shard.id, shard.tile, address == 0 ? std::nullopt : std::optional(address),
                          detail::shard_bytes(shard)});
    }
    return manifest;
}

}  // namespace codegen::place
