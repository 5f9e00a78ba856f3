// Host phase emission: runs of phases folded into one routine call each.
#include "codegen/emit/host_phases.hpp"

#include <algorithm>
#include <limits>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/support/try.hpp"

namespace codegen {
namespace {

using tile_registers::host_return;

// The host routines' arguments, from register 2 upward.
constexpr std::uint8_t group_size_register = tile_registers::first_argument;
// Its meaning depends on the group: the run table for an active group, and the leader's address
// for an inactive one.
constexpr std::uint8_t second_register = tile_registers::first_argument + 1;
// Only used for active groups, where it carries the leader's address.
constexpr std::uint8_t third_register = tile_registers::first_argument + 2;

// The end of the group that `leader` starts: active phases at the leader's address follow an
// active leader; any inactive phases follow an inactive one.
const HostPhase* group_end(const HostPhase* leader, const HostPhase* end) {
    // Example: [A active @0x100, B active @0x100, C active @0x200, D inactive, E inactive] gives
    // groups {A, B}, {C} and {D, E}. An inactive group runs on until the next active phase,
    // whatever the addresses.
    return std::find_if(leader + 1, end, [&](const HostPhase& phase) {
        return leader->active ? !(phase.active && phase.address == leader->address) : phase.active;
    });
}

}  // namespace

std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                                   support::ListView<HostPhase> phases) {
    // With no phases, no symbols are looked up, so missing routines are no error here.
    if (phases.empty()) return {};
    const auto has = [&](bool active) {
        return std::any_of(phases.begin(), phases.end(), [&](const HostPhase& p) { return p.active == active; });
    };
    std::uint32_t repeat_call = 0;
    std::uint32_t host_run = 0;
    // Each routine is looked up only when some phase needs it, so a program with only one kind of
    // phase does not need both symbols.
    if (has(false)) {
        const auto found = symbol(symbols, repeat_call_symbol);
        if (!found) return std::unexpected(found.error());
        repeat_call = *found;
    }
    if (has(true)) {
        CODEGEN_TRY(found, symbol(symbols, host_run_symbol));
        host_run = found;
    }

    for (const HostPhase* leader = phases.begin(); leader != phases.end();) {
        const HostPhase* end = group_end(leader, phases.end());
        const auto size = static_cast<std::size_t>(end - leader);
        if (size > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid("host run overflow"));
        // Every group starts by loading its phase count into the first argument register.
        CODEGEN_CHECK(code.setzi(group_size_register, static_cast<std::uint32_t>(size)));
        if (leader->active) {
            // Only the leader's run table and address are passed; the rest of the group shares
            // them by the grouping rule.
            if (!leader->run_table) return std::unexpected(invalid("active host phase has no run table"));
            CODEGEN_CHECK(code.setzi(second_register, *leader->run_table));
            CODEGEN_CHECK(code.setzi(third_register, leader->address));
            CODEGEN_CHECK(code.call(host_run, host_return));
        } else {
            CODEGEN_CHECK(code.setzi(second_register, leader->address));
            CODEGEN_CHECK(code.call(repeat_call, host_return));
        }
        leader = end;
    }
    return {};
}

}  // namespace codegen
