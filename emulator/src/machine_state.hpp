// The state of a whole-machine run, which the machine's passes share: every tile's memory,
// registers and place in its code, the regions of the machine, the routines at their addresses and
// the outputs handed to the host. The class's members are defined by job: loading and the end of a
// run (machine.cpp), running words and calling routines (stepping.cpp), host phases
// (host_phases.cpp), kernel routines (kernel_runs.cpp) and exchanges (exchange.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/sim/kernel.hpp"
#include "codegen/support/try.hpp"
#include "decode.hpp"
#include "elements.hpp"
#include "routines.hpp"
#include "vek_emulator/machine.hpp"

namespace vek_emulator::detail {

using codegen::graph::TensorShape;
using codegen::sim::ElementBox;

namespace regs = codegen::tile_registers;

inline constexpr std::uint32_t active_row = 0x40C00001;
inline constexpr std::uint32_t inactive_row = 0x40C00000;
inline constexpr std::uint32_t row_bytes = 36;
// The highest rank an argument block or a send table may give.
inline constexpr std::uint32_t max_rank = 64;

// What went wrong on the tile that was running; the machine adds the tile and the address.
struct Fault {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(std::string message) { return std::unexpected(Fault{std::move(message)}); }

enum class State : std::uint8_t { Running, AtExchange, Done };

// An array only touched where it is used, so a tile's 2 MiB cost little until written: zeroed,
// or left as the allocator gives it for memory whose every read is of bytes written before.
template <class T>
class TileArray {
public:
    void assign(std::size_t size, bool zeroed) {
        data_.reset(static_cast<T*>(zeroed ? std::calloc(size == 0 ? 1 : size, sizeof(T))
                                           : std::malloc((size == 0 ? 1 : size) * sizeof(T))));
        if (!data_) throw std::bad_alloc();
        size_ = size;
    }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    T* begin() { return data_.get(); }
    const T* begin() const { return data_.get(); }
    T& operator[](std::size_t at) { return data_[at]; }
    const T& operator[](std::size_t at) const { return data_[at]; }

private:
    struct Free {
        void operator()(T* data) const { std::free(data); }
    };
    std::unique_ptr<T[], Free> data_;
    std::size_t size_ = 0;
};

struct Tile {
    std::uint16_t number = 0;
    TileArray<std::uint8_t> memory;
    TileArray<std::uint64_t> written;  // one bit per byte of memory
    std::vector<std::optional<Instruction>> code;
    std::array<std::uint32_t, regs::count> registers{};
    std::uint32_t pc = 0;
    std::uint64_t code_end = 0;
    State state = State::Running;
    std::uint32_t row = 0;        // the row called, while at an exchange
    std::uint32_t call_site = 0;  // the word that called the row
    std::uint64_t words = 0;
    std::uint64_t cycles = 0;

    void mark(std::uint64_t address, std::uint64_t bytes) {
        for (std::uint64_t a = address; a < address + bytes;) {
            if (a % 64 == 0 && a + 64 <= address + bytes) {
                written[a / 64] = ~std::uint64_t{0};
                a += 64;
            } else {
                written[a / 64] |= std::uint64_t{1} << (a % 64);
                ++a;
            }
        }
    }
    // The first byte of the range never written, if any.
    std::optional<std::uint64_t> unwritten(std::uint64_t address, std::uint64_t bytes) const {
        for (std::uint64_t a = address; a < address + bytes;) {
            if (a % 64 == 0 && a + 64 <= address + bytes && written[a / 64] == ~std::uint64_t{0}) {
                a += 64;
                continue;
            }
            if ((written[a / 64] >> (a % 64) & 1U) == 0) return a;
            ++a;
        }
        return std::nullopt;
    }
};

struct Region {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool holds(std::uint64_t address, std::uint64_t bytes) const { return address >= start && address + bytes <= end; }
};

// One view of a kernel operand, from an argument block.
struct View {
    std::uint32_t address = 0;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> end;  // physical end
    std::vector<std::uint64_t> stride;
};

struct Operand {
    TensorShape shape;
    std::vector<View> views;
};

// A word of tile memory, least significant byte first.
inline std::uint32_t word_at(const Tile& tile, std::uint64_t address) {
    const std::uint8_t* at = tile.memory.data() + address;
    return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[3]} << 24);
}
inline void put_word(Tile& tile, std::uint64_t address, std::uint32_t word) {
    for (unsigned i = 0; i < 4; ++i) tile.memory[address + i] = static_cast<std::uint8_t>(word >> (8 * i));
    tile.mark(address, 4);
}

// The bytes an element of a view's window lies at.
inline std::uint64_t element_address(const View& view, const std::uint32_t* position) {
    std::uint64_t address = view.address;
    for (std::size_t a = 0; a < view.start.size(); ++a) address += (position[a] - view.start[a]) * view.stride[a];
    return address;
}

// A send of an exchange: bytes read from one tile before any is written, for another tile.
struct Send {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    std::uint32_t address = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};
struct Receive {
    std::uint16_t to = 0;
    std::uint16_t from = 0;
    std::uint32_t address = 0;
    std::uint32_t bytes = 0;
    bool matched = false;
};

class Machine {
public:
    Machine(const MachineImage& image, const std::vector<codegen::sim::HostTensor>& inputs, const MachineOptions& options);

    // Loads every tile, then runs them in bulk-synchronous steps until all have completed.
    std::expected<MachineRun, MachineFault> run();

private:
    // machine.cpp: loading, the end of the run, and the checks of memory routines read and write.
    std::expected<void, std::optional<MachineFault>> load();
    std::expected<MachineRun, MachineFault> finish();
    // What lies at an address of the tile, for messages.
    std::string at_text(const Tile& tile, std::uint64_t address) const;
    std::string unwritten_text(const Tile& tile, std::uint64_t address) const;
    // Checks that [address, address + bytes) lies in the data region (and, to read it, was written).
    Result<> readable(const Tile& tile, std::uint64_t address, std::uint64_t bytes, const char* what) const;
    Result<> writable(std::uint64_t address, std::uint64_t bytes, const char* what) const;
    // A word of a table in the data region.
    Result<std::uint32_t> table_word(const Tile& tile, std::uint64_t address) const;
    // Counts `steps` of the tile's work (words, bytes moved, elements computed) against the run's
    // budget, before the work is done: past the budget the run stops.
    Result<> spend(Tile& tile, std::uint64_t steps);
    // Checks that the whole window of a view lies in the data region.
    Result<> view_fits(const Tile& tile, const View& view, std::uint64_t element_bytes, bool read) const;

    // stepping.cpp: a tile's words up to its next exchange or its completion, and the routines it calls.
    Result<> advance(Tile& tile);
    Result<> call(Tile& tile, const MachineRoutine& routine);

    // host_phases.cpp: a group of host phases, from the run table the host runner is given.
    Result<> host_run(Tile& tile);

    // kernel_runs.cpp: a kernel routine, from its argument registers and argument block.
    Result<> kernel(Tile& tile, const codegen::place::KernelSymbol& symbol);
    Result<Operand> operand(const Tile& tile, std::uint64_t& at) const;
    Result<codegen::sim::KernelOperand> gather(const Tile& tile, const Operand& operand, const ElementBox& box,
                                               const Precision& precision, std::size_t input) const;

    // exchange.cpp: an exchange phase, once every tile has reached it.
    std::expected<void, MachineFault> exchange(const Tile& first);
    Result<> row_tables(Tile& tile, std::uint32_t send_entries, std::uint32_t send_table, std::uint32_t sent,
                        std::uint32_t receive_entries, std::uint32_t receive_table, std::uint32_t received,
                        std::vector<Send>& sends, std::vector<Receive>& receives);

    static constexpr std::uint16_t no_tile = UINT16_MAX;

    const MachineImage& image_;
    const std::vector<codegen::sim::HostTensor>& inputs_;
    const MachineOptions& options_;
    Region code_;
    Region rows_;
    Region data_;
    Region routines_;
    std::map<std::uint32_t, MachineRoutine> routines_at_;
    std::vector<Tile> tiles_;
    std::vector<codegen::sim::HostTensor> outputs_;
    std::vector<std::vector<std::uint16_t>> output_tiles_;
    std::uint64_t exchanges_ = 0;
    std::uint64_t steps_ = 0;  // all tiles together
    std::uint32_t where_ = 0;
};

}  // namespace vek_emulator::detail
