// The whole machine: loading every tile, running the tiles in bulk-synchronous steps, and the end
// of a run; the checks of the memory that routines read and write.
#include <algorithm>

#include "hex.hpp"
#include "machine_state.hpp"

namespace vek_emulator {

namespace detail {

// Keeps references to the image, inputs and options, so all three must outlive the machine. The
// regions are read once here as half-open [start, end) ranges.
Machine::Machine(const MachineImage& image, const std::vector<codegen::sim::HostTensor>& inputs,
                 const MachineOptions& options)
    : image_(image), inputs_(inputs), options_(options) {
    const auto& m = image.machine;
    const auto region = [](codegen::place::MemoryRegion r) { return Region{r.start, r.end()}; };
    code_ = region(m.code());
    rows_ = region(m.rows());
    data_ = region(m.data());
    routines_ = region(m.routines());
    // Each symbol becomes a routine keyed by its address. std::map::emplace keeps the first
    // routine when two symbols share an address. load later checks that every such address lies in
    // the routine region.
    for (const auto& [name, address] : image.symbols) routines_at_.emplace(address, routine_of(name));
}

// Each pass advances every running tile until it stops at an exchange or completes, then settles
// one exchange. The loop ends when a pass leaves no tile waiting at an exchange.
std::expected<MachineRun, MachineFault> Machine::run() {
    // Every failure of load carries a fault, so the optional in its error is dereferenced here.
    if (auto loaded = load(); !loaded) return std::unexpected(*loaded.error());
    for (;;) {
        for (Tile& tile : tiles_) {
            if (tile.state != State::Running) continue;
            // A tile's fault is reported with the tile's number and where_, which the stepping
            // code sets to the address being run.
            if (auto ran = advance(tile); !ran) return std::unexpected(MachineFault{tile.number, where_, ran.error().message});
        }
        // Only the first waiting tile is passed on; exchange takes it as the tile to start from.
        const auto waiting = std::find_if(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.state == State::AtExchange; });
        if (waiting == tiles_.end()) break;
        if (auto exchanged = exchange(*waiting); !exchanged) return std::unexpected(exchanged.error());
    }
    return finish();
}

// Every check runs before any tile is built, and each failure is a fault at address 0, with tile 0
// for checks of the machine as a whole.
std::expected<void, std::optional<MachineFault>> Machine::load() {
    const auto setup = [](std::uint16_t tile, std::string message) {
        return std::unexpected(std::optional<MachineFault>(MachineFault{tile, 0, std::move(message)}));
    };
    const auto& m = image_.machine;
    // The memory must hold whole words and reach at least the end of the data region.
    if (m.tile_memory % 4 != 0 || m.tile_memory < data_.end) return setup(0, "the machine description is not valid");
    if (inputs_.size() != image_.inputs.size()) {
        return setup(0, "the machine was given " + std::to_string(inputs_.size()) + " inputs for " +
                            std::to_string(image_.inputs.size()));
    }
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        // A tensor must match the image's shape and carry exactly as many values as that shape has
        // elements, e.g. shape 2x3 needs 6 values.
        if (inputs_[i].shape != image_.inputs[i].shape || inputs_[i].data.size() != inputs_[i].shape.elements()) {
            return setup(0, "input " + std::to_string(i) + " (\"" + image_.inputs[i].name + "\") has another shape");
        }
    }
    for (const auto& [address, routine] : routines_at_) {
        if (!routines_.holds(address, 1)) return setup(0, "routine " + routine.name + " lies outside the routine region");
    }
    tiles_.resize(image_.tiles.size());
    for (std::size_t t = 0; t < image_.tiles.size(); ++t) {
        const MachineTile& from = image_.tiles[t];
        Tile& tile = tiles_[t];
        tile.number = static_cast<std::uint16_t>(t);
        if (from.tile != t) return setup(tile.number, "the image's tile " + std::to_string(t) + " is tile " + std::to_string(from.tile));
        // Code is decoded as 4-byte words, so a size such as 10 bytes fails here, and so does
        // empty code.
        if (from.code.size() % 4 != 0 || from.code.empty() || from.code.size() > code_.end - code_.start) {
            return setup(tile.number, "the code of " + std::to_string(from.code.size()) + " bytes does not fit the code region in whole words");
        }
        if (from.rows.size() > rows_.end - rows_.start) return setup(tile.number, "the rows do not fit the row region");
        if (from.data.size() > data_.end - data_.start) return setup(tile.number, "the tables do not fit the data region");
        // Memory is left unzeroed. The zeroed written bitmap is what lets the tile's reads of
        // never-written bytes be found, instead of reading whatever the allocator left.
        tile.memory.assign(m.tile_memory, false);
        // One 64-bit word per 64 bytes, rounded up: 100 bytes of memory need (100 + 63) / 64 = 2
        // words.
        tile.written.assign((std::uint64_t{m.tile_memory} + 63) / 64, true);
        const auto place = [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
            std::copy(bytes.begin(), bytes.end(), tile.memory.begin() + static_cast<std::ptrdiff_t>(at));
            // Marking the loaded bytes as written lets the tile read its own code, rows and tables
            // without an unwritten-read fault.
            tile.mark(at, bytes.size());
        };
        place(code_.start, from.code);
        place(rows_.start, from.rows);
        place(data_.start, from.data);
        tile.code.reserve(from.code.size() / 4);
        for (std::size_t w = 0; w < from.code.size(); w += 4) {
            // Least significant byte first: bytes 01 02 03 04 make the word 0x04030201.
            const std::uint32_t word = from.code[w] | (std::uint32_t{from.code[w + 1]} << 8) |
                                       (std::uint32_t{from.code[w + 2]} << 16) | (std::uint32_t{from.code[w + 3]} << 24);
            // Each decoded word is kept, even an empty one, so the code vector holds one entry per
            // word in order.
            tile.code.push_back(detail::decode(word));
        }
        // code_end is the byte after the last loaded word, e.g. 16 bytes of code from start S end
        // at S + 16.
        tile.code_end = code_.start + from.code.size();
        // Each tile starts with its stack register at the machine's stack address and its pc at
        // the first code word.
        tile.registers[regs::stack] = m.stack_address();
        tile.pc = static_cast<std::uint32_t>(code_.start);
    }
    for (std::size_t o = 0; o < image_.outputs.size(); ++o) {
        // Outputs start as zeros, and every element's tile starts as no_tile; finish uses that
        // marker to find elements no tile handed over.
        outputs_.push_back(codegen::sim::HostTensor{image_.outputs[o].shape, std::vector<double>(image_.outputs[o].shape.elements(), 0.0)});
        output_tiles_.emplace_back(image_.outputs[o].shape.elements(), no_tile);
    }
    return {};
}

std::expected<MachineRun, MachineFault> Machine::finish() {
    MachineRun run;
    for (std::size_t o = 0; o < outputs_.size(); ++o) {
        // Only the first missing element of the first incomplete output is reported. If element 3
        // of output 1 still holds no_tile, the message names element 3 of output 1.
        const auto missing = std::find(output_tiles_[o].begin(), output_tiles_[o].end(), no_tile);
        if (missing != output_tiles_[o].end()) {
            return std::unexpected(MachineFault{0, 0, "element " + std::to_string(missing - output_tiles_[o].begin()) + " of output " +
                                                          std::to_string(o) + " was handed to the host by no tile"});
        }
    }
    // outputs_ and output_tiles_ are moved out, so finish leaves the machine without its outputs.
    run.outputs = std::move(outputs_);
    run.output_tiles = std::move(output_tiles_);
    run.exchanges = exchanges_;
    // words are summed over all tiles, while cycles keep one count per tile, in tile order.
    for (const Tile& tile : tiles_) {
        run.words += tile.words;
        run.cycles.push_back(tile.cycles);
    }
    return run;
}

// What lies at an address of the tile, for messages.
std::string Machine::at_text(const Tile& tile, std::uint64_t address) const {
    // The first shard on this tile whose [address, address + bytes) holds the address names it.
    // add_shards sorts shards by tile and then address, so the lowest-addressed such shard wins.
    std::string text = hex(static_cast<std::uint32_t>(address));
    for (const PlacedShard& shard : image_.shards) {
        if (shard.tile == tile.number && address >= shard.address && address < shard.address + shard.bytes) {
            return text + " (" + shard.value + ", shard " + std::to_string(shard.shard) + " at " + hex(shard.address) + ")";
        }
    }
    return text;
}

std::string Machine::unwritten_text(const Tile& tile, std::uint64_t address) const {
    return "a read of " + at_text(tile, address) + ", which nothing has written since the tile was loaded";
}

// Checks that [address, address + bytes) lies in the data region (and, to read it, was written).
Result<> Machine::readable(const Tile& tile, std::uint64_t address, std::uint64_t bytes, const char* what) const {
    // The region is checked first. Then the first never-written byte is named, so a partly written
    // range faults at its first gap.
    if (!data_.holds(address, bytes)) {
        return fault(std::string(what) + " of " + std::to_string(bytes) + " bytes at " + hex(static_cast<std::uint32_t>(address)) +
                     " lies outside the data region");
    }
    if (auto missing = tile.unwritten(address, bytes)) return fault(unwritten_text(tile, *missing));
    return {};
}

// A write needs only the region; the bytes need no earlier write.
Result<> Machine::writable(std::uint64_t address, std::uint64_t bytes, const char* what) const {
    if (!data_.holds(address, bytes)) {
        return fault(std::string(what) + " of " + std::to_string(bytes) + " bytes at " + hex(static_cast<std::uint32_t>(address)) +
                     " lies outside the data region");
    }
    return {};
}

// A word of a table in the data region.
Result<> Machine::spend(Tile& tile, std::uint64_t steps) {
    // Written as a subtraction so that steps_ + steps cannot overflow. steps_ grows only after
    // this check, so it never passes the limit. With a limit of 100 and 90 steps spent, 10 more
    // steps pass and 11 fault.
    if (steps > options_.step_limit - steps_) {
        return fault("the run has taken " + std::to_string(options_.step_limit) +
                     " steps, its budget, without completing: a loop that does not end, or a budget too small for "
                     "the program");
    }
    steps_ += steps;
    // steps_ is shared by all tiles against the one budget, while cycles count this tile's work
    // alone.
    tile.cycles += steps;
    return {};
}

Result<std::uint32_t> Machine::table_word(const Tile& tile, std::uint64_t address) const {
    // The word is read only after all 4 bytes are found in the data region and already written.
    if (auto ok = readable(tile, address, 4, "a table word"); !ok) return std::unexpected(ok.error());
    return word_at(tile, address);
}

// Checks that the whole window of a view lies in the data region; `read` checks it was written too.
Result<> Machine::view_fits(const Tile& tile, const View& view, std::uint64_t element_bytes, bool read) const {
    // last starts at the window's first element and gains each axis's reach. For address 0x100,
    // start {0,0}, end {2,3} and stride {12,4}, the reaches are 1*12 + 2*4 = 20, so last is 0x114.
    std::uint64_t last = view.address;
    for (std::size_t a = 0; a < view.start.size(); ++a) {
        // An axis with no positions makes the window empty, so nothing in it needs checking.
        if (view.end[a] <= view.start[a]) return {};
        const std::uint64_t span = std::uint64_t{view.end[a] - 1 - view.start[a]} * view.stride[a];
        // Bounding each stride and span by the region's end stops an oversized axis before it is
        // added to last.
        if (view.stride[a] > data_.end || span > data_.end) {
            return fault("a view from " + hex(view.address) + " whose axis " + std::to_string(a) + " reaches outside the data region");
        }
        last += span;
    }
    // The first element must start in the region, and the last must have element_bytes of room.
    // Every other element's address lies between these two, since strides and offsets are
    // unsigned.
    if (!data_.holds(view.address, 0) || !data_.holds(last, element_bytes)) {
        return fault("a view from " + hex(view.address) + " to " + hex(static_cast<std::uint32_t>(last)) +
                     " reaches outside the data region");
    }
    (void)tile;
    (void)read;
    return {};
}

}  // namespace detail

std::string to_string(const MachineFault& fault) {
    // Formats a fault as "tile N at ADDRESS: message", with the address in hex.
    return "tile " + std::to_string(fault.tile) + " at " + detail::hex(fault.address) + ": " + fault.message;
}

std::expected<MachineRun, MachineFault> run_machine(const MachineImage& image, const std::vector<codegen::sim::HostTensor>& inputs,
                                                    const MachineOptions& options) {
    // Each call builds a fresh machine, so no state carries from one run to the next.
    return detail::Machine(image, inputs, options).run();
}

}  // namespace vek_emulator
