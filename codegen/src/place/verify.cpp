// The checker of placements: regions, live shards apart, steps that are the tile's work at the
// placed addresses, tables that read inside their shards, host phases and code sizes.
#include "codegen/place/verify.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "codegen/emit/tile_emission.hpp"
#include "codegen/place/formats.hpp"
#include "placement_state.hpp"

namespace codegen::place {

namespace {

using detail::BufferId;
using detail::ProgramFacts;
using detail::Walked;

// Formats a number as lowercase hexadecimal with a 0x prefix for the messages below, so 255
// becomes "0xff".
std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Wraps a message as the failed result that every check in this file returns.
std::unexpected<InvariantError> broken(std::string message) { return std::unexpected(InvariantError{std::move(message)}); }

// Writes a half-open byte range, so a start of 0x100 with 0x40 bytes reads "[0x100, 0x140)".
std::string range(std::uint64_t start, std::uint64_t bytes) { return "[" + hex(start) + ", " + hex(start + bytes) + ")"; }

// A word of a tile's tables, or nothing past their end.
class TableReader {
public:
    // Holds only a reference to the tile's data, so the TileData must outlive the reader; the
    // implicit conversion lets StepCheck take a TileData directly.
    TableReader(const TileData& data) : data_(data) {}  // NOLINT(google-explicit-constructor)

    // Reads the little-endian word at an absolute address. It gives nothing unless all four bytes
    // lie inside the data and the address is a multiple of four: with data at 0x1000 holding 16
    // bytes, 0x100c reads, while 0x1010 and 0x1002 do not. Callers turn nothing into an error that
    // the table ends early.
    std::optional<std::uint32_t> word(std::uint64_t address) const {
        if (address < data_.address || address + 4 > data_.address + data_.bytes.size() || address % 4 != 0) {
            return std::nullopt;
        }
        const std::size_t at = address - data_.address;
        // Bytes 01 02 03 04 at the offset make the word 0x04030201.
        return static_cast<std::uint32_t>(data_.bytes[at]) | static_cast<std::uint32_t>(data_.bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(data_.bytes[at + 2]) << 16 |
               static_cast<std::uint32_t>(data_.bytes[at + 3]) << 24;
    }

private:
    const TileData& data_;
};

// Walks a tile's work beside its placed steps: every step in its place, every address of a
// compute step, argument block, transfer table and element table at the view of the shard it
// names, inside that shard.
class StepCheck {
public:
    // The placed steps come from the placement and the expected ones from rebuilding the tile, and
    // both lists are walked side by side. The first frame stands for the tile's outermost list.
    // TileWalk drives the calls below, and finished must be called once the walk ends to catch
    // placed steps left over.
    StepCheck(const ProgramFacts& facts, std::uint16_t tile, const std::vector<TileStep>& placed,
              const std::vector<TileStep>& expected, const TileData& data, const detail::ExchangeLists& lists)
        : facts_(facts), tile_(tile), data_(data), lists_(lists) {
        frames_.push_back(Frame{&placed, &expected, 0});
    }

    // Takes the next step pair. The placed step must be an exchange whose row fits in the row
    // region and that equals the rebuilt step. Then each send entry and each receive entry of this
    // tile in this phase is checked against the shards the exchange names.
    Walked exchange(low::ExchangePhaseId phase) {
        CODEGEN_TRY(pair, next("the exchange of phase " + std::to_string(phase.index())));
        const auto* step = pair.placed->get_if<TileStep::Exchange>();
        const ExchangeStep& expected = pair.expected->get_if<TileStep::Exchange>()->step;
        if (step == nullptr) return mismatch(pair, "an exchange step");
        if (!facts_.machine.rows().holds(step->step.address, row_bytes)) {
            return broken(where() + "the row at " + hex(step->step.address) + " lies outside the row region");
        }
        if (step->step != expected) return mismatch(pair, to_string(expected));
        // The send and receive lists are indexed phase by phase, then tile by tile: with 4 tiles,
        // phase 2 of tile 1 is key 9, and its entries run from begin[9] up to begin[10].
        const std::size_t key = std::size_t{phase.index()} * facts_.tile_count + tile_;
        const auto& row = expected.row;
        // k is not stepped here: check_send raises it after each transfer, so the next call skips
        // the entries already checked.
        for (std::uint32_t i = lists_.send_begin[key], k = 0; i < lists_.send_begin[key + 1]; ++i) {
            CODEGEN_CHECK(check_send(*lists_.sends[i], row[row_word::send_table], k));
        }
        for (std::uint32_t i = lists_.receive_begin[key], k = 0; i < lists_.receive_begin[key + 1]; ++i, ++k) {
            // Each receive entry is receive_entry_words words long, so entry k starts k such
            // entries past the table; its second and third words hold the destination address and
            // the byte count.
            const std::uint64_t entry = row[row_word::receive_table] + 4 * std::uint64_t{receive_entry_words} * k;
            const auto destination = data_.word(entry + 4);
            const auto bytes = data_.word(entry + 8);
            if (!destination || !bytes) return broken(where() + "the receive table ends early");
            // A received copy of no bytes passes wherever its destination lies.
            CODEGEN_CHECK(inside(lists_.receives[i], *destination, *bytes, "a received copy"));
        }
        return {};
    }

    // The placed step must be a compute step calling the same symbol. Its output and input
    // registers are checked against the start of each view before the whole steps are compared, so
    // a wrong address is reported with its shard rather than as a bare mismatch. For a block-form
    // run the argument block in the tables is read as well.
    Walked kernel(const low::KernelRun& run) {
        const std::string what = run.source ? "the run of " + to_string(*run.source) : "a run";
        CODEGEN_TRY(pair, next(what));
        const auto* step = pair.placed->get_if<TileStep::Compute>();
        const ComputeStep& expected = pair.expected->get_if<TileStep::Compute>()->step;
        if (step == nullptr) return mismatch(pair, "a compute step for " + what);
        const ComputeStep& placed = step->step;
        if (placed.symbol != expected.symbol) {
            return broken(where() + what + " calls " + placed.symbol + ", not " + expected.symbol);
        }
        CODEGEN_CHECK(register_at(placed.output_address, run.output, what + " writes its output"));
        // Only the inputs present on both sides are compared, and an input with no views has no
        // register to check. An input with several views is checked at its first view only.
        for (std::size_t i = 0; i < placed.input_addresses.size() && i < run.inputs.size(); ++i) {
            if (run.inputs[i].views.empty()) continue;
            CODEGEN_CHECK(register_at(placed.input_addresses[i], run.inputs[i].views.front(),
                                      what + " reads input " + std::to_string(i)));
        }
        if (placed != expected) return mismatch(pair, to_string(expected));
        // Only a block-form run has an argument block in the tables to read.
        if (detail::run_form(*facts_.program, run).form == ArgumentForm::Block) CODEGEN_CHECK(check_block(run, placed));
        return {};
    }

    // A loop's copy has no tables to read, so equality with the rebuilt step is all that is
    // checked.
    Walked copy(BufferId from, BufferId to) {
        CODEGEN_TRY(pair, next("a loop's copy"));
        if (*pair.placed != *pair.expected) return mismatch(pair, to_string(*pair.expected));
        (void)from;
        (void)to;
        return {};
    }

    // Making a scratch buffer places no step, so no pair is taken here; where the scratch buffer
    // lies is checked by check_shards.
    Walked scratch(BufferId, LowShardId) { return {}; }

    // The steps must be equal, and the element table is then read from the rebuilt step's first
    // input address. Its second word is the bytes of one element, and the element addresses follow
    // from the third word. With the table at 0x2000 and 3 passes they sit at 0x2008, 0x200c and
    // 0x2010, and each must lie inside the sequence's input for that pass.
    Walked copy_element(const low::RepeatIterated& iterated, std::uint32_t count) {
        CODEGEN_TRY(pair, next("a sequence's element copy"));
        if (*pair.placed != *pair.expected) return mismatch(pair, to_string(*pair.expected));
        const std::uint32_t table = pair.expected->get_if<TileStep::Compute>()->step.input_addresses.front();
        const auto bytes = data_.word(table + 4);
        if (!bytes) return broken(where() + "the element table ends early");
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto element = data_.word(table + 8 + 4 * std::uint64_t{i});
            if (!element) return broken(where() + "the element table ends early");
            CODEGEN_CHECK(inside(iterated.inputs[i], *element, *bytes, "element " + std::to_string(i)));
        }
        return {};
    }

    // The placed step must be a repeat of the same pass count. Its body and the rebuilt body then
    // become the current lists, so the body's steps are taken from them until loop_end.
    Walked loop_begin(std::uint32_t count) {
        CODEGEN_TRY(pair, next("a loop"));
        const auto* step = pair.placed->get_if<TileStep::Repeat>();
        if (step == nullptr) return mismatch(pair, "a repeat step of " + std::to_string(count) + " passes");
        if (step->step.count != count) {
            return broken(where() + "the loop runs " + std::to_string(step->step.count) + " passes, not " +
                          std::to_string(count));
        }
        frames_.push_back(Frame{&step->step.steps, &pair.expected->get_if<TileStep::Repeat>()->step.steps, 0});
        return {};
    }

    // The body must be used up before the walk returns to the enclosing list.
    Walked loop_end() {
        CODEGEN_CHECK(finished());
        frames_.pop_back();
        return {};
    }

    // Called by loop_end for each body and by verify_placement for the outermost list. With 7
    // placed steps of which 5 were taken, it reports 2 steps beyond the work. Too few placed steps
    // are caught instead by next.
    Walked finished() const {
        const Frame& frame = frames_.back();
        if (frame.next != frame.placed->size()) {
            return broken(where() + "holds " + std::to_string(frame.placed->size() - frame.next) +
                          " steps beyond the tile's work");
        }
        return {};
    }

private:
    // One list being walked: the placed and rebuilt steps side by side, and how many have been
    // taken. The pointers point into the placement and the rebuilt program, which must outlive the
    // check.
    struct Frame {
        const std::vector<TileStep>* placed;
        const std::vector<TileStep>* expected;
        std::size_t next;
    };
    struct Pair {
        const TileStep* placed;
        const TileStep* expected;
    };

    // "tile 3, step 5: ", the step's position from the outermost list inward.
    std::string where() const {
        // Each frame gives the index of its last taken step, or 0 if none, so frames with 6 and 2
        // taken read "tile 3, step 5.1: ".
        std::string text = "tile " + std::to_string(tile_) + ", step ";
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            text += (i ? "." : "") + std::to_string(frames_[i].next == 0 ? 0 : frames_[i].next - 1);
        }
        return text + ": ";
    }

    // Fails when either list runs out, and the message names what the work still needed. Otherwise
    // it advances the current frame and returns the pair at the same position.
    std::expected<Pair, InvariantError> next(const std::string& what) {
        Frame& frame = frames_.back();
        if (frame.next >= frame.placed->size() || frame.next >= frame.expected->size()) {
            return broken("tile " + std::to_string(tile_) + ": the steps end before " + what);
        }
        ++frame.next;
        return Pair{&(*frame.placed)[frame.next - 1], &(*frame.expected)[frame.next - 1]};
    }

    Walked mismatch(const Pair& pair, const std::string& expected) const {
        return broken(where() + to_string(*pair.placed) + " stands where the tile's work needs " + expected);
    }

    // Whether [address, address + bytes) lies inside the shard at its placed address; an empty
    // window reads nothing, wherever its address.
    Walked inside(LowShardId shard, std::uint64_t address, std::uint64_t bytes, const std::string& what) const {
        // For a shard at 0x1000 of 0x40 bytes, a window at 0x1030 of 0x10 bytes ends exactly at
        // 0x1040 and passes, while one of 0x11 bytes fails.
        if (bytes == 0) return {};
        const std::uint64_t start = facts_.addresses[shard.index()];
        const std::uint64_t size = detail::shard_bytes(facts_.shard(shard.index()));
        if (address < start || address + bytes > start + size) {
            return broken(where() + what + " at " + range(address, bytes) + " leaves shard " +
                          std::to_string(shard.index()) + " at " + range(start, size));
        }
        return {};
    }

    // A register holding the address of a view's first element.
    Walked register_at(std::uint32_t address, const low::ShardView& view, const std::string& what) const {
        // The register must equal the shard's placed address plus the offset of the view's extents
        // within the shard. On a mismatch the message says whether the address still falls inside
        // the shard, which tells a wrong offset from a wrong shard.
        const low::LowShard& shard = facts_.shard(view.shard.index());
        const std::uint64_t start = facts_.addresses[view.shard.index()];
        const std::uint64_t expected = start + detail::window_offset(shard, view.extents);
        if (address == expected) return {};
        const std::uint64_t size = detail::shard_bytes(shard);
        const std::string place = address >= start && address < start + size ? "inside" : "outside";
        return broken(where() + what + " at " + hex(address) + ", " + place + " shard " +
                      std::to_string(view.shard.index()) + " at " + range(start, size) + ", where its view starts at " +
                      hex(expected));
    }

    // The bytes a strided window spans from its first element.
    static std::uint64_t span(std::span<const std::uint32_t> counts, std::span<const std::uint32_t> strides,
                              std::uint32_t element) {
        // Sums the offset of the last element along each axis and adds one element. Counts {2, 3},
        // strides {48, 8} and 4-byte elements span 48 + 16 + 4 = 68 bytes. Any zero count makes
        // the window empty, which inside then accepts.
        std::uint64_t last = 0;
        for (std::size_t axis = 0; axis < counts.size(); ++axis) {
            if (counts[axis] == 0) return 0;
            last += std::uint64_t{counts[axis] - 1} * strides[axis];
        }
        return last + element;
    }

    Walked check_block(const low::KernelRun& run, const ComputeStep& step) {
        // The argument block's address is the step's last argument, or its last input address when
        // it has no arguments.
        std::uint64_t at = step.arguments.empty() ? step.input_addresses.back() : step.arguments.back();
        // Each read takes the next word and moves on, so the block is read strictly in order. It
        // holds the input count, then for each operand its rank, rank words that are skipped and
        // its view count, and for each view an address and four words per axis.
        const auto read = [&]() -> std::expected<std::uint32_t, InvariantError> {
            const auto word = data_.word(at);
            if (!word) return broken(where() + "the argument block at " + hex(at) + " ends early");
            at += 4;
            return *word;
        };
        CODEGEN_TRY(inputs, read());
        if (inputs != run.inputs.size()) return broken(where() + "the argument block names " + std::to_string(inputs) + " inputs");
        // Operand 0 is the output, wrapped in a one-view list so it takes the same path as the
        // inputs; operands 1 onward are the inputs.
        for (std::size_t operand = 0; operand <= run.inputs.size(); ++operand) {
            const std::vector<low::ShardView> output{run.output};
            const std::vector<low::ShardView>& views = operand == 0 ? output : run.inputs[operand - 1].views;
            const std::string what = operand == 0 ? "the output" : "input " + std::to_string(operand - 1);
            CODEGEN_TRY(rank, read());
            for (std::uint32_t axis = 0; axis < rank; ++axis) CODEGEN_CHECK(read());
            CODEGEN_TRY(count, read());
            if (count != views.size()) return broken(where() + "the argument block gives " + what + " " + std::to_string(count) + " views");
            for (const low::ShardView& view : views) {
                CODEGEN_TRY(address, read());
                // Of the four words per axis, the first, third and fourth are start, end and
                // stride, and the second is skipped, so a rank-2 view takes 9 words with its
                // address. The count along an axis is end minus start.
                std::vector<std::uint32_t> counts(rank), strides(rank);
                for (std::uint32_t axis = 0; axis < rank; ++axis) {
                    CODEGEN_TRY(start, read());
                    CODEGEN_CHECK(read());
                    CODEGEN_TRY(end, read());
                    CODEGEN_TRY(stride, read());
                    counts[axis] = end - start;
                    strides[axis] = stride;
                }
                // The element size comes from the view's shard, not from the block.
                const std::uint32_t element = detail::element_bytes(facts_.shard(view.shard.index()));
                CODEGEN_CHECK(inside(view.shard, address, span(counts, strides, element),
                                     "a view of " + what + " in the argument block"));
            }
        }
        return {};
    }

    // An entry is rank, source address, element bytes, rank counts, rank strides and the
    // destination count, then two words per destination. Entries are skipped up to the one for
    // this transfer. Its source window is checked inside the source shard, and each destination
    // address is checked inside its destination shard.
    Walked check_send(const low::LogicalExchange& transfer, std::uint64_t table, std::uint32_t& skip) {
        // Entries of earlier transfers are skipped by their sizes.
        std::uint64_t at = table;
        // An entry takes 4 + 2·rank + 2·destinations words, so rank 2 with 3 destinations is 14
        // words, or 56 bytes. The destination count sits after the strides, at word 3 + 2·rank.
        for (std::uint32_t k = 0; k < skip; ++k) {
            const auto rank = data_.word(at);
            const auto destinations = rank ? data_.word(at + 4 * (3 + 2 * std::uint64_t{*rank})) : std::nullopt;
            if (!destinations) return broken(where() + "the send table ends early");
            at += 4 * (4 + 2 * std::uint64_t{*rank} + 2 * std::uint64_t{*destinations});
        }
        // skip now counts this transfer too, ready for the next call.
        ++skip;
        const auto rank = data_.word(at);
        const auto source = data_.word(at + 4);
        const auto element = data_.word(at + 8);
        if (!rank || !source || !element) return broken(where() + "the send table ends early");
        std::vector<std::uint32_t> counts(*rank), strides(*rank);
        for (std::uint32_t axis = 0; axis < *rank; ++axis) {
            const auto count = data_.word(at + 12 + 4 * std::uint64_t{axis});
            const auto stride = data_.word(at + 12 + 4 * (std::uint64_t{*rank} + axis));
            if (!count || !stride) return broken(where() + "the send table ends early");
            counts[axis] = *count;
            strides[axis] = *stride;
        }
        CODEGEN_CHECK(inside(transfer.source.shard, *source, span(counts, strides, *element), "a sent window"));
        // Destination pairs start after the destination count, and the second word of each pair is
        // the address checked.
        const std::uint64_t pairs = at + 4 * (4 + 2 * std::uint64_t{*rank});
        for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
            const auto address = data_.word(pairs + 8 * d + 4);
            if (!address) return broken(where() + "the send table ends early");
            // The bytes checked at each destination come from the transfer's source extents, not
            // from the table.
            const std::uint64_t bytes = detail::window_bytes(transfer.source.extents, *element);
            CODEGEN_CHECK(inside(transfer.destinations[d], *address, bytes, "a destination"));
        }
        return {};
    }

    const ProgramFacts& facts_;
    std::uint16_t tile_;
    TableReader data_;
    const detail::ExchangeLists& lists_;
    std::vector<Frame> frames_;
};

// Checks the counts and regions that the later checks index by, so it runs before the program is
// planned. Tiles and shard addresses must match the program's counts. Every routine must sit
// aligned inside the routine region at an address of its own, and each tile's code, rows and
// tables must fit their regions.
Walked check_regions(const low::LowProgram& program, const Placement& placement) {
    const MachineDescription& machine = placement.machine;
    if (auto checked = machine.check(); !checked) return broken("the machine: " + checked.error());
    if (placement.tiles.size() != program.tile_count) {
        return broken("the placement holds " + std::to_string(placement.tiles.size()) + " tiles for " +
                      std::to_string(program.tile_count));
    }
    if (placement.shard_addresses.size() != program.shards.size()) {
        return broken("the placement holds " + std::to_string(placement.shard_addresses.size()) +
                      " shard addresses for " + std::to_string(program.shards.size()) + " shards");
    }
    // Addresses already used by a routine; a second routine at one of them fails.
    std::set<std::uint32_t> taken;
    for (const auto& [name, address] : placement.symbols) {
        if (!machine.routines().holds(address, routine_entry_bytes) || address % 4 != 0) {
            return broken("routine " + name + " at " + hex(address) + " lies outside the routine region");
        }
        if (!taken.insert(address).second) return broken("routine " + name + " shares its address " + hex(address));
    }
    for (std::size_t tile = 0; tile < placement.tiles.size(); ++tile) {
        const PlacedTile& placed = placement.tiles[tile];
        const std::string name = "tile " + std::to_string(tile) + ": ";
        if (placed.program.tile != tile) return broken(name + "its program is for tile " + std::to_string(placed.program.tile));
        // Every tile's code starts at the same code address and is checked with its own size.
        if (!machine.code().holds(machine.code_address(), placed.code_bytes)) {
            return broken(name + "code of " + std::to_string(placed.code_bytes) + " bytes leaves the code region");
        }
        if (!machine.rows().holds(placed.rows.start, placed.rows.size)) return broken(name + "its rows leave the row region");
        if (!machine.data().holds(placed.tables.start, placed.tables.size)) {
            return broken(name + "its tables leave the data region");
        }
    }
    return {};
}

// No two shards of a tile that are live at one step share a byte; every placed shard lies in
// the data region above its tile's tables.
Walked check_shards(const ProgramFacts& facts, const Placement& placement) {
    // Each buffer of the tile must lie in the data region at or above the end of the tile's
    // tables: its shards first, then its scratch buffers numbered from the shard count up. The
    // non-empty ones are kept with their first and last live steps.
    for (std::uint16_t tile = 0; tile < facts.tile_count; ++tile) {
        const detail::TileFacts& tile_facts = facts.tiles[tile];
        struct Placed {
            std::uint32_t first, last;
            std::uint64_t start, bytes;
            BufferId id;
        };
        std::vector<Placed> placed;
        const std::uint64_t base = placement.tiles[tile].tables.end();
        std::vector<BufferId> buffers(tile_facts.shards.begin(), tile_facts.shards.end());
        for (std::size_t i = 0; i < tile_facts.scratches.size(); ++i) {
            buffers.push_back(facts.shard_count + static_cast<BufferId>(i));
        }
        for (const BufferId id : buffers) {
            // A scratch buffer takes the size of the shard it copies, found through storage_of.
            const std::uint64_t bytes = detail::shard_bytes(facts.shard(facts.storage_of(tile, id).index()));
            const std::uint64_t start = facts.address_of(tile, id);
            if (!placement.machine.data().holds(start, bytes) || start < base) {
                return broken("tile " + std::to_string(tile) + ": shard " + std::to_string(facts.storage_of(tile, id).index()) +
                              " at " + range(start, bytes) + " lies outside the data region above the tables");
            }
            // An empty buffer holds no byte, so it cannot overlap and is left out of the sweep.
            if (bytes > 0) placed.push_back(Placed{facts.first_of(tile, id), facts.last_of(tile, id), start, bytes, id});
        }
        // Sorting by first step, then by id, lets the sweep meet buffers in the order they come
        // alive.
        std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
            return a.first != b.first ? a.first < b.first : a.id < b.id;
        });
        // Sweep the steps: the live shards by address, dropped once their last step has passed.
        std::map<std::uint64_t, const Placed*> live;
        // Maps each live buffer's last step to its start address, so the smallest last step comes
        // first.
        std::multimap<std::uint32_t, std::uint64_t> ending;
        const auto name = [&](const Placed& p) {
            return (p.id < facts.shard_count ? "shard " + std::to_string(p.id)
                                             : "a scratch copy of shard " + std::to_string(facts.storage_of(tile, p.id).index())) +
                   " at " + range(p.start, p.bytes);
        };
        for (const Placed& p : placed) {
            // A buffer is dropped only once its last step is below the new one's first step. So a
            // buffer that ends at the step where another begins still counts as live with it.
            while (!ending.empty() && ending.begin()->first < p.first) {
                live.erase(ending.begin()->second);
                ending.erase(ending.begin());
            }
            // The live buffers never overlap, so only two can clash: the nearest live buffer at or
            // above the new start, and the one just below it. With live [0x100, 0x140) and [0x200,
            // 0x210), a new buffer at 0x130 of 0x20 bytes misses 0x200 but overlaps the one below.
            const auto after = live.lower_bound(p.start);
            const Placed* clash = nullptr;
            if (after != live.end() && after->first < p.start + p.bytes) clash = after->second;
            if (after != live.begin()) {
                const Placed* before = std::prev(after)->second;
                if (before->start + before->bytes > p.start) clash = before;
            }
            if (clash != nullptr) {
                return broken("tile " + std::to_string(tile) + ": " + name(*clash) + " and " + name(p) +
                              " overlap while both are live at step " + std::to_string(p.first));
            }
            // Start addresses of live buffers stay distinct, since an equal start would have
            // clashed. p points into placed, which is not changed after sorting.
            live.emplace(p.start, &p);
            ending.emplace(p.last, p.start);
        }
    }
    // A shard that no step touches must keep address 0.
    for (std::uint32_t id = 0; id < facts.shard_count; ++id) {
        if (facts.first[id] == detail::untouched && placement.shard_addresses[id] != 0) {
            return broken("shard " + std::to_string(id) + ", which its tile never touches, has an address");
        }
    }
    return {};
}

}  // namespace

// The regions are checked first so that the counts can be relied on. The program is then planned
// afresh and its addresses replaced by the placement's, so every later check sees the placed
// addresses. Each tile's tables and steps are rebuilt from those facts and compared with the
// placement, followed by its host program and the size of its emitted code.
std::expected<void, InvariantError> verify_placement(const low::LowProgram& program, const Placement& placement) {
    CODEGEN_CHECK(check_regions(program, placement));
    auto planned = detail::plan(program, placement.machine);
    if (!planned) return broken("the program cannot be placed: " + to_string(planned.error()));
    ProgramFacts& facts = *planned;
    facts.addresses = placement.shard_addresses;
    CODEGEN_CHECK(check_shards(facts, placement));

    const detail::ExchangeLists lists(facts);
    CodegenOptions options;
    options.code_address = placement.machine.code_address();
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
        const PlacedTile& placed = placement.tiles[tile];
        // The rebuilt tables are written into bytes starting at the data region's start, so the
        // placed tables must begin there to match.
        TileData data{tile, placement.machine.data().start, {}};
        auto built = detail::build_tile(facts, tile, &data.bytes, &lists);
        if (!built) return broken(to_string(built.error()));
        if (placed.tables != MemoryRegion{data.address, built->table_bytes}) {
            return broken("tile " + std::to_string(tile) + ": its tables are " + to_string(placed.tables) + ", not " +
                          to_string(MemoryRegion{data.address, built->table_bytes}));
        }
        // The walk numbers scratch buffers from the shard count up, as check_shards does, and its
        // steps drive the comparison of placed with rebuilt steps. finished then catches placed
        // steps past the end of the outermost list.
        StepCheck check(facts, tile, placed.program.steps, built->program.steps, data, lists);
        detail::TileWalk<StepCheck> walk(check, facts.shard_count);
        CODEGEN_CHECK(walk.list(program.tiles[tile]));
        CODEGEN_CHECK(check.finished());
        if (placed.host != built->host) {
            return broken("tile " + std::to_string(tile) + ": its host program " + to_string(placed.host) +
                          " does not move the program's inputs and outputs as " + to_string(built->host));
        }
        // Emitting the placed program with the placement's symbols gives the code whose size must
        // equal the recorded size.
        const auto emitted = emit(placed.program, placement.symbols, placed.host, options);
        if (!emitted) return broken("tile " + std::to_string(tile) + ": emission refuses it: " + to_string(emitted.error()));
        if (emitted->bytes.size() != placed.code_bytes) {
            return broken("tile " + std::to_string(tile) + ": its code takes " + std::to_string(emitted->bytes.size()) +
                          " bytes, not the " + std::to_string(placed.code_bytes) + " recorded");
        }
    }
    return {};
}

// The manifest is made again from the program and placement and compared part by part, so the
// error names the first part that differs. Values are compared by value, name and shard count
// before their shards are compared one by one.
std::expected<void, InvariantError> verify_manifest(const low::LowProgram& program, const Placement& placement,
                                                    const Manifest& manifest) {
    const Manifest expected = make_manifest(program, placement);
    if (manifest.machine != expected.machine) return broken("the manifest's machine is not the placement's");
    if (manifest.symbols != expected.symbols) return broken("the manifest's symbols are not the placement's");
    if (manifest.tiles.size() != expected.tiles.size()) {
        return broken("the manifest holds " + std::to_string(manifest.tiles.size()) + " tiles, not " +
                      std::to_string(expected.tiles.size()));
    }
    for (std::size_t i = 0; i < expected.tiles.size(); ++i) {
        if (manifest.tiles[i] != expected.tiles[i]) {
            return broken("the manifest's tile " + std::to_string(i) + " is " + to_string(manifest.tiles[i]) +
                          ", not " + to_string(expected.tiles[i]));
        }
    }
    if (manifest.values.size() != expected.values.size()) {
        return broken("the manifest holds " + std::to_string(manifest.values.size()) + " values, not " +
                      std::to_string(expected.values.size()));
    }
    for (std::size_t v = 0; v < expected.values.size(); ++v) {
        const ManifestValue& found = manifest.values[v];
        const ManifestValue& wanted = expected.values[v];
        if (found.value != wanted.value || found.name != wanted.name || found.shards.size() != wanted.shards.size()) {
            return broken("the manifest's value " + std::to_string(v) + " is not " + to_string(wanted.value) + " \"" +
                          wanted.name + "\" with " + std::to_string(wanted.shards.size()) + " shards");
        }
        for (std::size_t s = 0; s < wanted.shards.size(); ++s) {
            if (found.shards[s] != wanted.shards[s]) {
                return broken("the manifest places " + to_string(found.shards[s]) + " where the placement has " +
                              to_string(wanted.shards[s]));
            }
        }
    }
    return {};
}

}  // namespace codegen::place
