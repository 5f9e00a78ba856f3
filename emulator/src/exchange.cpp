// Exchange phases: every tile's row read once all have reached it, each send matched with a
// receive, and the bytes moved between tile memories.
#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "hex.hpp"
#include "machine_state.hpp"

namespace vek_emulator::detail {

// Takes the phase from word 1 of the first tile's row, then walks every tile's row at its own
// `row` address. Each tile must be unfinished and at that same phase. Inactive rows are skipped.
// Active rows add their sends and receives to two shared lists. Only after every send has met
// exactly one receive are any bytes copied, and then all tiles resume together.
std::expected<void, MachineFault> Machine::exchange(const Tile& first) {
    const auto at = [](const Tile& tile, std::string message) {
        return std::unexpected(MachineFault{tile.number, tile.call_site, std::move(message)});
    };
    if (first.unwritten(first.row, row_bytes)) return at(first, "the row at " + hex(first.row) + " was never loaded");
    const std::uint32_t first_phase = word_at(first, first.row + 4);
    std::vector<Send> sends;
    std::vector<Receive> receives;
    for (Tile& tile : tiles_) {
        // A finished tile can never reach this phase, so the exchange could never complete; the
        // fault is placed at that tile's pc rather than its call site.
        if (tile.state == State::Done) {
            return std::unexpected(MachineFault{tile.number, tile.pc, "the tile has completed while tile " + std::to_string(first.number) +
                                                                          " waits at exchange phase " + std::to_string(first_phase)});
        }
        if (tile.unwritten(tile.row, row_bytes)) return at(tile, "the row at " + hex(tile.row) + " was never loaded");
        const auto word = [&](unsigned w) { return word_at(tile, tile.row + 4 * w); };
        const std::uint32_t phase = word(1);
        // The phase is compared before the row is found active or inactive, so even an inactive
        // row must carry the current phase number.
        if (phase != first_phase) {
            return at(tile, "the tile reaches exchange phase " + std::to_string(phase) + " while tile " + std::to_string(first.number) +
                                " reaches exchange phase " + std::to_string(first_phase));
        }
        // Word 8 names the row's owner, and it is checked only for active rows: an inactive row
        // whose word 8 names another tile passes.
        if (word(8) != tile.number && word(0) == active_row) {
            return at(tile, "the row at " + hex(tile.row) + " is tile " + std::to_string(word(8)) + "'s");
        }
        if (word(0) == inactive_row) continue;
        if (word(0) != active_row) return at(tile, "the row at " + hex(tile.row) + " starts with " + hex(word(0)) + ", no row word");
        // Words 2 to 7 are the send entry count, send table address, bytes sent, receive entry
        // count, receive table address and bytes received, in that order.
        auto moved = row_tables(tile, word(2), word(3), word(4), word(5), word(6), word(7), sends, receives);
        if (!moved) return at(tile, "the row at " + hex(tile.row) + ": " + moved.error().message);
    }
    // Every destination of a send must be a receive of the destination tile, and the other way round.
    std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>, std::vector<std::size_t>> open;
    // Keys are (destination, source, address, byte count), each holding the receives not yet
    // matched. Two identical receives by tile 3 of 64 bytes from tile 1 at 0x100 give a list [i,
    // j]. The first matching send takes j, the second takes i, and a third finds the list empty
    // and faults.
    for (std::size_t i = 0; i < receives.size(); ++i) {
        open[{receives[i].to, receives[i].from, receives[i].address, receives[i].bytes}].push_back(i);
    }
    for (const Send& send : sends) {
        // A send's length is its captured window's size, cast to 32 bits to compare with a
        // receive's byte count.
        auto found = open.find({send.to, send.from, send.address, static_cast<std::uint32_t>(send.bytes->size())});
        if (found == open.end() || found->second.empty()) {
            return at(tiles_[send.from], "exchange phase " + std::to_string(first_phase) + " sends " + std::to_string(send.bytes->size()) +
                                             " bytes to tile " + std::to_string(send.to) + " at " + hex(send.address) +
                                             ", which that tile does not receive");
        }
        // Any receive under the key serves, since all of them agree on every field the match uses.
        receives[found->second.back()].matched = true;
        found->second.pop_back();
    }
    // A receive left unmatched here has no sender in this phase.
    for (const Receive& receive : receives) {
        if (!receive.matched) {
            return at(tiles_[receive.to], "exchange phase " + std::to_string(first_phase) + " receives " + std::to_string(receive.bytes) +
                                              " bytes from tile " + std::to_string(receive.from) + " at " + hex(receive.address) +
                                              ", which that tile does not send");
        }
    }
    // Copying starts only after matching succeeds. Each send's bytes were captured in row_tables,
    // so a tile that both sends and receives still sends its memory as it stood before this phase.
    // The cost is spent by the receiving tile.
    for (const Send& send : sends) {
        Tile& to = tiles_[send.to];
        if (auto spent = spend(to, send.bytes->size()); !spent) return at(to, spent.error().message);
        std::copy(send.bytes->begin(), send.bytes->end(), to.memory.begin() + send.address);
        // Marking the bytes lets later reads of the destination pass the unwritten check.
        to.mark(send.address, send.bytes->size());
    }
    // Every tile resumes, including those whose rows were inactive.
    for (Tile& tile : tiles_) tile.state = State::Running;
    ++exchanges_;
    return {};
}

// Reads a tile's send and receive tables: every send's bytes (read now, before any is written).
Result<> Machine::row_tables(Tile& tile, std::uint32_t send_entries, std::uint32_t send_table, std::uint32_t sent,
                    std::uint32_t receive_entries, std::uint32_t receive_table, std::uint32_t received,
                    std::vector<Send>& sends, std::vector<Receive>& receives) {
    // Each send entry holds rank, source address and element bytes, then rank extents, rank
    // strides, a destination count, and 8 bytes per destination (tile, address). With rank 2 and 3
    // destinations that is 12 + 8 + 8 + 4 + 24 = 56 bytes.
    std::uint64_t at = send_table;
    std::uint64_t sent_total = 0;
    for (std::uint32_t e = 0; e < send_entries; ++e) {
        CODEGEN_TRY(rank, table_word(tile, at));
        if (rank > max_rank) return fault("a send of rank " + std::to_string(rank));
        CODEGEN_TRY(source, table_word(tile, at + 4));
        CODEGEN_TRY(element_bytes, table_word(tile, at + 8));
        at += 12;
        View view;
        view.address = source;
        // Rank 0 gives one element; any zero extent gives none.
        std::uint64_t elements = 1;
        for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
            CODEGEN_TRY(extent, table_word(tile, at));
            view.start.push_back(0);
            view.end.push_back(extent);
            elements *= extent;
        }
        for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
            CODEGEN_TRY(stride, table_word(tile, at));
            view.stride.push_back(stride);
        }
        CODEGEN_TRY(destinations, table_word(tile, at));
        at += 4;
        const std::uint64_t bytes = elements * element_bytes;
        // Element size must be 1 to 4 bytes. For example, extents 4 and 8 with 2-byte elements
        // give 64 bytes, which must not exceed the data region's end.
        if (element_bytes == 0 || element_bytes > 4 || bytes > data_.end) return fault("a send of " + std::to_string(bytes) + " bytes");
        if (auto ok = view_fits(tile, view, element_bytes, true); !ok) return ok;
        // One buffer is shared by all destinations of this entry, so the window is read once
        // however many tiles receive it.
        auto shared = std::make_shared<std::vector<std::uint8_t>>();
        std::vector<std::uint8_t>& window = *shared;
        window.reserve(bytes);
        if (elements > 0) {
            std::vector<std::uint32_t> position(rank, 0);
            for (std::uint64_t n = 0; n < elements; ++n) {
                const std::uint64_t address = element_address(view, position.data());
                if (auto missing = tile.unwritten(address, element_bytes)) return fault("a send reads " + unwritten_text(tile, *missing).substr(7));
                window.insert(window.end(), tile.memory.begin() + address, tile.memory.begin() + address + element_bytes);
                // Advances the position odometer-style with the last axis fastest, so extents 2×3
                // visit (0,0), (0,1), (0,2), (1,0) and so on, packing the window row-major.
                for (std::size_t axis = rank; axis > 0;) {
                    --axis;
                    if (++position[axis] < view.end[axis]) break;
                    position[axis] = 0;
                }
            }
        }
        for (std::uint32_t d = 0; d < destinations; ++d, at += 8) {
            CODEGEN_TRY(to, table_word(tile, at));
            CODEGEN_TRY(address, table_word(tile, at + 4));
            if (to >= tiles_.size()) return fault("a send to tile " + std::to_string(to) + ", which the machine does not have");
            // Only the destination range is checked here; a receive is acted on only through the
            // send it matches, so receive addresses are never range-checked themselves.
            if (!data_.holds(address, bytes)) return fault("a send of " + std::to_string(bytes) + " bytes to " + hex(address) + " on tile " + std::to_string(to) + " lies outside the data region");
            sends.push_back(Send{tile.number, static_cast<std::uint16_t>(to), address, shared});
            // The total counts every destination, so a 64-byte window sent to three tiles adds
            // 192.
            sent_total += bytes;
        }
    }
    at = receive_table;
    std::uint64_t received_total = 0;
    // Each receive entry is 12 bytes: source tile, address, byte count.
    for (std::uint32_t e = 0; e < receive_entries; ++e, at += 12) {
        CODEGEN_TRY(from, table_word(tile, at));
        CODEGEN_TRY(address, table_word(tile, at + 4));
        CODEGEN_TRY(bytes, table_word(tile, at + 8));
        if (from >= tiles_.size()) return fault("a receive from tile " + std::to_string(from) + ", which the machine does not have");
        receives.push_back(Receive{tile.number, static_cast<std::uint16_t>(from), address, bytes, false});
        received_total += bytes;
    }
    // Totals above 2^32 − 1 compare as UINT32_MAX, so a row whose 32-bit count field is all ones
    // accepts any larger total.
    const auto saturated = [](std::uint64_t total) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)); };
    if (saturated(sent_total) != sent) {
        return fault("the row says " + std::to_string(sent) + " bytes are sent, its send table " + std::to_string(sent_total));
    }
    if (saturated(received_total) != received) {
        return fault("the row says " + std::to_string(received) + " bytes are received, its receive table " + std::to_string(received_total));
    }
    return {};
}

}  // namespace vek_emulator::detail
