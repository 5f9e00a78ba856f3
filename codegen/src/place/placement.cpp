// place(): the memory plan checked against the machine, every tile's steps, the routines they
// call and every tile's emitted size; and the tables of placed tiles.
#include "codegen/place/placement.hpp"

#include <set>
#include <string>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/emit/tile_emission.hpp"
#include "codegen/place/formats.hpp"
#include "placement_state.hpp"

namespace codegen::place {

namespace {

using detail::ProgramFacts;

// The tile is nullopt for a region shared by the whole machine, as the routine region is in
// place().
std::unexpected<PlacementError> exceeded(std::optional<std::uint16_t> tile, PlacedRegion region, std::uint64_t needed,
                                         std::uint64_t available) {
    return std::unexpected(PlacementError(PlacementError::RegionExceeded{tile, region, needed, available}));
}

// Whether some step, inside repeat steps too, is an active exchange, and whether some copies
// bindings or sequence elements.
void scan_steps(const std::vector<TileStep>& steps, bool& active, bool& copies, bool& elements) {
    // The three flags are only ever raised, never cleared, so calls for every tile accumulate into
    // one answer. Compute steps are checked by symbol, repeat bodies are searched recursively, and
    // any other step is tested with active_exchange.
    for (const TileStep& step : steps) {
        if (const auto* compute = step.get_if<TileStep::Compute>()) {
            copies = copies || compute->step.symbol == copy_symbol;
            elements = elements || compute->step.symbol == copy_element_symbol;
        } else if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
            scan_steps(repeat->step.steps, active, copies, elements);
        } else {
            active = active || active_exchange(step);
        }
    }
}

// What the routine region must hold for these tiles: every kernel routine their steps call and
// the runtime routines their code needs, one entry each in name order.
SymbolMap routine_addresses(const std::vector<PlacedTile>& tiles, const std::vector<std::string>& kernels,
                            const MachineDescription& machine) {
    // The set drops kernels named by several tiles and orders all names, so each routine gets one
    // entry. complete_symbol is always included.
    std::set<std::string> names(kernels.begin(), kernels.end());
    names.insert(std::string(complete_symbol));
    bool active = false;
    bool copies = false;
    bool elements = false;
    bool host_run = false;
    bool repeat_call = false;
    for (const PlacedTile& tile : tiles) {
        scan_steps(tile.program.steps, active, copies, elements);
        for (const auto* phases : {&tile.host.initialize, &tile.host.inputs, &tile.host.outputs}) {
            // An active host phase needs the host-run routine and an inactive one needs the
            // repeat-call routine. Any one such phase on any tile is enough to include it.
            for (const HostPhase& phase : *phases) (phase.active ? host_run : repeat_call) = true;
        }
    }
    if (active) names.insert(std::string(worker_barrier_symbol));
    if (copies) names.insert(std::string(copy_symbol));
    if (elements) names.insert(std::string(copy_element_symbol));
    if (host_run) names.insert(std::string(host_run_symbol));
    if (repeat_call) names.insert(std::string(repeat_call_symbol));
    SymbolMap symbols;
    // Entries are packed from the routine region's start, routine_entry_bytes apart, in name
    // order. For example, the third name gets start + 2 x routine_entry_bytes. Addresses clamp at
    // UINT32_MAX instead of wrapping; whether the region is big enough is checked by place()
    // afterwards.
    std::uint64_t address = machine.routines().start;
    for (const std::string& name : names) {
        symbols.emplace(name, static_cast<std::uint32_t>(std::min<std::uint64_t>(address, UINT32_MAX)));
        address += routine_entry_bytes;
    }
    return symbols;
}

// The facts of `placement`'s program, at the placement's own shard addresses.
std::expected<ProgramFacts, PlacementError> facts_of(const low::LowProgram& program, const Placement& placement) {
    // Passes 1 and 2 are rerun to rebuild the lifetimes, shares and table sizes. Then the
    // placement's own shard addresses replace the newly planned ones, so the tables written match
    // the code place() measured.
    auto facts = detail::plan(program, placement.machine);
    if (!facts) return std::unexpected(std::move(facts.error()));
    // A placement whose sizes do not match the program is refused before its addresses are copied
    // in, since every later lookup indexes them by shard id and tile.
    if (placement.shard_addresses.size() != program.shards.size() || placement.tiles.size() != program.tile_count) {
        return std::unexpected(PlacementError(PlacementError::InvalidProgram{InvariantError{
            "the placement holds " + std::to_string(placement.tiles.size()) + " tiles and " +
            std::to_string(placement.shard_addresses.size()) + " shard addresses for a program of " +
            std::to_string(program.tile_count) + " tiles and " + std::to_string(program.shards.size()) + " shards"}}));
    }
    facts->addresses = placement.shard_addresses;
    return facts;
}

}  // namespace

// Runs in order: plan, check every tile's memory, rows and stack, build every tile's steps without
// writing tables, give the routines addresses, then emit each tile to measure its code. Emission
// needs the final symbol map, so it must come last.
std::expected<Placement, PlacementError> place(const low::LowProgram& program, const MachineDescription& machine) {
    auto planned = detail::plan(program, machine);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const ProgramFacts& facts = *planned;

    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        const detail::TileFacts& tile_facts = facts.tiles[tile];
        const TileMemory& memory = tile_facts.memory;
        if (memory.needed > memory.available) {
            return std::unexpected(PlacementError(
                PlacementError::TileMemoryExceeded{tile, memory.needed, memory.available, memory.largest}));
        }
        // Both products are widened to 64 bits before multiplying, so a large row count or loop
        // depth cannot wrap below the limit.
        const std::uint64_t rows = std::uint64_t{row_bytes} * tile_facts.rows;
        if (rows > machine.row_bytes) return exceeded(tile, PlacedRegion::Rows, rows, machine.row_bytes);
        const std::uint64_t stack = std::uint64_t{counter_slot_bytes} * tile_facts.depth;
        if (stack > machine.stack_bytes) return exceeded(tile, PlacedRegion::Stack, stack, machine.stack_bytes);
    }

    Placement placement;
    placement.machine = machine;
    placement.tiles.reserve(program.tile_count);
    std::set<std::string> kernels;
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        // With no data vector and no exchange lists, tables are only reserved. This yields each
        // tile's table size and steps without writing any bytes.
        auto built = detail::build_tile(facts, tile, nullptr, nullptr);
        if (!built) return std::unexpected(std::move(built.error()));
        kernels.insert(built->kernel_routines.begin(), built->kernel_routines.end());
        PlacedTile placed;
        placed.program = std::move(built->program);
        placed.host = std::move(built->host);
        // Every tile uses the same row and data region starts; only the lengths differ.
        placed.rows = MemoryRegion{machine.rows().start, row_bytes * facts.tiles[tile].rows};
        placed.tables = MemoryRegion{machine.data().start, built->table_bytes};
        placed.memory = facts.tiles[tile].memory;
        placement.tiles.push_back(std::move(placed));
    }

    placement.symbols =
        routine_addresses(placement.tiles, std::vector<std::string>(kernels.begin(), kernels.end()), machine);
    // The routine region needs one entry per symbol, kernels and runtime routines alike.
    const std::uint64_t routines = std::uint64_t{routine_entry_bytes} * placement.symbols.size();
    if (routines > machine.routine_bytes) {
        return exceeded(std::nullopt, PlacedRegion::Routines, routines, machine.routine_bytes);
    }

    CodegenOptions options;
    options.code_address = machine.code_address();
    for (PlacedTile& placed : placement.tiles) {
        // Only the emitted size is kept. The bytes are discarded, and each tile's code must fit in
        // the code region on its own.
        const auto emitted = emit(placed.program, placement.symbols, placed.host, options);
        if (!emitted) return std::unexpected(PlacementError(PlacementError::Emission{placed.program.tile, emitted.error()}));
        if (emitted->bytes.size() > machine.code_bytes) {
            return exceeded(placed.program.tile, PlacedRegion::Code, emitted->bytes.size(), machine.code_bytes);
        }
        placed.code_bytes = static_cast<std::uint32_t>(emitted->bytes.size());
    }
    // This is moved out last because `facts` refers into `planned` and is read by the loops above.
    placement.shard_addresses = std::move(planned->addresses);
    return placement;
}

std::expected<TileData, PlacementError> tile_data(const low::LowProgram& program, const Placement& placement,
                                                  std::uint16_t tile) {
    // The tile is checked only after facts_of, so a mismatched placement is reported first.
    auto facts = facts_of(program, placement);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (tile >= program.tile_count) {
        return std::unexpected(PlacementError(PlacementError::InvalidProgram{
            InvariantError{"tile " + std::to_string(tile) + " is not one of the program's " +
                           std::to_string(program.tile_count) + " tiles"}}));
    }
    // Exchange lists are built whenever table bytes are written, because the send and receive
    // tables list individual transfers.
    const detail::ExchangeLists lists(*facts);
    TileData data{tile, placement.machine.data().start, {}};
    // Pass 3 is rerun with writing on. Its steps are discarded and only the table bytes appended
    // to data.bytes are returned.
    auto built = detail::build_tile(*facts, tile, &data.bytes, &lists);
    if (!built) return std::unexpected(std::move(built.error()));
    return data;
}

std::expected<void, PlacementError> for_each_tile_data(const low::LowProgram& program, const Placement& placement,
                                                       const std::function<void(const TileData&)>& each) {
    // One set of facts and one set of exchange lists serve every tile. On the first failing tile
    // it returns the error, after `each` has already run for the earlier tiles.
    auto facts = facts_of(program, placement);
    if (!facts) return std::unexpected(std::move(facts.error()));
    const detail::ExchangeLists lists(*facts);
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        TileData data{tile, placement.machine.data().start, {}};
        auto built = detail::build_tile(*facts, tile, &data.bytes, &lists);
        if (!built) return std::unexpected(std::move(built.error()));
        each(data);
    }
    return {};
}

}  // namespace codegen::place
