// The whole machine: tiles running their words in bulk-synchronous steps, exchanges moving bytes
// between tile memories, host phases, and the runtime and kernel routines.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <tuple>

#include "codegen/emit/calling_convention.hpp"
#include "codegen/graph/shape_inference.hpp"
#include "codegen/place/kernel_symbols.hpp"
#include "codegen/sim/kernel.hpp"
#include "codegen/sim/rounding.hpp"
#include "decode.hpp"
#include "hex.hpp"
#include "vek_emulator/machine.hpp"

// Binds `name` to the value of a Result, or returns its fault.
#define CODEGEN_EMULATOR_TRY(name, expression)                                  \
    auto name##_result = (expression);                                          \
    if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
    auto name = std::move(*name##_result)

namespace vek_emulator {

namespace {

using codegen::graph::TensorShape;
using codegen::mid::Precision;
using codegen::sim::ElementBox;
using codegen::sim::KernelOperation;
using detail::Instruction;
using detail::Opcode;
using detail::hex;

namespace regs = codegen::tile_registers;

constexpr std::uint32_t active_row = 0x40C00001;
constexpr std::uint32_t inactive_row = 0x40C00000;
constexpr std::uint32_t row_bytes = 36;
// The highest rank an argument block or a send table may give.
constexpr std::uint32_t max_rank = 64;

// ---------------------------------------------------------------------------------------------
// Elements in tile memory.

// The value of every F16 bit pattern.
double half_value(unsigned bits) {
    const unsigned exponent = (bits >> 10) & 31U;
    const unsigned fraction = bits & 1023U;
    double magnitude = 0;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(fraction), -24);
    } else if (exponent == 31) {
        magnitude = fraction == 0 ? HUGE_VAL : std::nan("");
    } else {
        magnitude = std::ldexp(1024.0 + fraction, static_cast<int>(exponent) - 25);
    }
    return (bits & 0x8000U) != 0 ? -magnitude : magnitude;
}

const std::vector<float>& half_values() {
    static const std::vector<float> values = [] {
        std::vector<float> all(65536);
        for (unsigned bits = 0; bits < all.size(); ++bits) all[bits] = static_cast<float>(half_value(bits));
        return all;
    }();
    return values;
}

double decode_element(const Precision& precision, const std::uint8_t* at) {
    if (precision.is<Precision::F32>()) {
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < 4; ++i) bits |= std::uint32_t{at[i]} << (8 * i);
        return static_cast<double>(std::bit_cast<float>(bits));
    }
    if (precision.is<Precision::F16>()) return half_values()[at[0] | (unsigned{at[1]} << 8)];
    const int scale = precision.get_if<Precision::F8F143>()->scale_exponent;
    const unsigned bits = at[0];
    const unsigned exponent = (bits >> 3) & 15U;
    const unsigned fraction = bits & 7U;
    const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(fraction), -9 + scale)
                                           : std::ldexp(8.0 + fraction, static_cast<int>(exponent) - 10 + scale);
    return (bits & 0x80U) != 0 ? -magnitude : magnitude;
}

// Writes `value`, rounded to the precision, as its bytes. The one-byte format has no NaN: a NaN
// is written as the largest negative magnitude.
// `exact` says the value is one of the precision's numbers already (a kernel's result).
void encode_element(const Precision& precision, double value, std::uint8_t* at, bool exact = false) {
    const double rounded = exact ? value : codegen::sim::round_to(precision, value);
    if (precision.is<Precision::F32>()) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(rounded));
        for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        return;
    }
    const unsigned sign = std::signbit(rounded) ? 1U : 0U;
    if (precision.is<Precision::F16>()) {
        // The rounded value is a binary16 number, so also a float: its bits give the half's.
        const auto single = std::bit_cast<std::uint32_t>(static_cast<float>(rounded));
        const unsigned exponent = (single >> 23) & 0xFFU;
        const std::uint32_t fraction = single & 0x7FFFFFU;
        unsigned bits = sign << 15;
        if (exponent == 0xFF) {
            bits |= fraction != 0 ? 0x7E00U : 0x7C00U;
        } else if (exponent != 0) {
            const int power = static_cast<int>(exponent) - 127;
            if (power >= -14) {
                bits |= static_cast<unsigned>(power + 15) << 10 | fraction >> 13;
            } else {
                bits |= (fraction | 0x800000U) >> (13 - 14 - power);
            }
        }
        at[0] = static_cast<std::uint8_t>(bits);
        at[1] = static_cast<std::uint8_t>(bits >> 8);
        return;
    }
    if (std::isnan(rounded)) {
        at[0] = 0xFF;
        return;
    }
    const int scale = precision.get_if<Precision::F8F143>()->scale_exponent;
    unsigned bits = sign << 7;
    const double magnitude = std::ldexp(std::abs(rounded), -scale);
    if (magnitude != 0) {
        int exponent = 0;
        std::frexp(magnitude, &exponent);
        const int leading = exponent - 1;
        if (leading < -6) {
            bits |= static_cast<unsigned>(std::ldexp(magnitude, 9));
        } else {
            bits |= static_cast<unsigned>(leading + 7) << 3;
            bits |= static_cast<unsigned>(std::ldexp(magnitude, 3 - leading) - 8.0);
        }
    }
    at[0] = static_cast<std::uint8_t>(bits);
}

// ---------------------------------------------------------------------------------------------
// Kernel routine names.

struct KernelName {
    KernelOperation operation = KernelOperation::Convert;
    bool accumulate = false;
    bool dense = false;
    Precision output;
    std::vector<Precision> inputs;
    std::optional<codegen::mid::AccumulationPrecision> accumulation;
    // For KernelOperation::Function: the operation with its function, read from the name.
    std::optional<codegen::graph::OperationKind> function;
};

std::optional<Precision> parse_precision(std::string_view token) {
    if (token == "f16") return Precision(Precision::F16{});
    if (token == "f32") return Precision(Precision::F32{});
    if (!token.starts_with("f8f143s")) return std::nullopt;
    token.remove_prefix(7);
    bool negative = false;
    if (token.starts_with("m")) {
        negative = true;
        token.remove_prefix(1);
    }
    if (token.empty() || token.size() > 3) return std::nullopt;
    int magnitude = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
    }
    const int exponent = negative ? -magnitude : magnitude;
    if (exponent < -128 || exponent > 127) return std::nullopt;
    return Precision(Precision::F8F143{static_cast<std::int8_t>(exponent)});
}

std::optional<KernelName> parse_kernel(const std::string& symbol) {
    constexpr std::string_view prefix = "vek_kernel_";
    if (!symbol.starts_with(prefix)) return std::nullopt;
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : std::string_view(symbol).substr(prefix.size())) {
        if (c == '_') {
            tokens.push_back(std::move(token));
            token.clear();
        } else {
            token += c;
        }
    }
    tokens.push_back(std::move(token));
    const auto form = std::find_if(tokens.begin(), tokens.end(), [](const std::string& t) { return t == "dense" || t == "block"; });
    if (form == tokens.end()) return std::nullopt;
    KernelName name;
    name.dense = *form == "dense";
    std::vector<std::string> head(tokens.begin(), form);
    if (!head.empty() && (head.back() == "initialize" || head.back() == "accumulate")) {
        name.accumulate = head.back() == "accumulate";
        head.pop_back();
        if (head != std::vector<std::string>{"gemm"}) return std::nullopt;
    } else if (head == std::vector<std::string>{"gemm"}) {
        return std::nullopt;
    }
    std::string operation;
    for (const std::string& part : head) operation += (operation.empty() ? "" : "_") + part;
    std::size_t arity = 1;
    if (operation == "gemm") {
        name.operation = KernelOperation::Gemm;
        arity = 2;
    } else if (operation == "gelu") {
        name.operation = KernelOperation::Gelu;
    } else if (operation == "add") {
        name.operation = KernelOperation::Add;
        arity = 2;
    } else if (operation == "flash_attention") {
        name.operation = KernelOperation::FlashAttention;
        arity = 3;
    } else if (operation == "cast" || operation == "rearrange") {
        name.operation = KernelOperation::Convert;
    } else if (auto function = codegen::place::kernel_function(operation)) {
        using codegen::graph::OperationKind;
        name.operation = KernelOperation::Function;
        arity = function->is<OperationKind::Binary>() || function->is<OperationKind::Join>() ? 2
                : function->is<OperationKind::LayerNormalization>() ? 3
                                                                    : 1;
        name.function = std::move(*function);
    } else {
        return std::nullopt;
    }
    std::vector<std::string> tail(form + 1, tokens.end());
    if (!tail.empty() && tail.back().starts_with("acc")) {
        const std::string accumulation = tail.back().substr(3);
        if (accumulation == "f16") {
            name.accumulation = codegen::mid::AccumulationPrecision::F16;
        } else if (accumulation == "f32") {
            name.accumulation = codegen::mid::AccumulationPrecision::F32;
        } else {
            return std::nullopt;
        }
        tail.pop_back();
    }
    const bool accumulates = name.operation == KernelOperation::Gemm || name.operation == KernelOperation::FlashAttention;
    if (accumulates != name.accumulation.has_value()) return std::nullopt;
    if (tail.size() != arity + 1) return std::nullopt;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const auto precision = parse_precision(tail[i]);
        if (!precision) return std::nullopt;
        if (i == 0) {
            name.output = *precision;
        } else {
            name.inputs.push_back(*precision);
        }
    }
    if (name.dense && (accumulates)) return std::nullopt;
    return name;
}

// ---------------------------------------------------------------------------------------------
// The routines at the symbol map's addresses.

enum class RoutineKind : std::uint8_t { Complete, Barrier, HostRun, RepeatCall, SampleCycle, Copy, CopyElement, Kernel, Unknown };

struct MachineRoutine {
    std::string name;
    RoutineKind kind = RoutineKind::Unknown;
    std::optional<KernelName> kernel;
};

MachineRoutine routine_of(const std::string& name) {
    using codegen::complete_symbol;
    if (name == codegen::complete_symbol) return {name, RoutineKind::Complete, {}};
    if (name == codegen::worker_barrier_symbol) return {name, RoutineKind::Barrier, {}};
    if (name == codegen::host_run_symbol) return {name, RoutineKind::HostRun, {}};
    if (name == codegen::repeat_call_symbol) return {name, RoutineKind::RepeatCall, {}};
    if (name == codegen::sample_cycle_symbol) return {name, RoutineKind::SampleCycle, {}};
    if (name == codegen::copy_symbol) return {name, RoutineKind::Copy, {}};
    if (name == codegen::copy_element_symbol) return {name, RoutineKind::CopyElement, {}};
    auto kernel = parse_kernel(name);
    return {name, kernel ? RoutineKind::Kernel : RoutineKind::Unknown, std::move(kernel)};
}

// ---------------------------------------------------------------------------------------------
// One tile.

struct Fault {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Fault>;

std::unexpected<Fault> fault(std::string message) { return std::unexpected(Fault{std::move(message)}); }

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

class Machine {
public:
    Machine(const MachineImage& image, const std::vector<codegen::sim::HostTensor>& inputs, const MachineOptions& options)
        : image_(image), inputs_(inputs), options_(options) {
        const auto& m = image.machine;
        const auto region = [](codegen::place::MemoryRegion r) { return Region{r.start, r.end()}; };
        code_ = region(m.code());
        rows_ = region(m.rows());
        data_ = region(m.data());
        routines_ = region(m.routines());
        for (const auto& [name, address] : image.symbols) routines_at_.emplace(address, routine_of(name));
    }

    std::expected<MachineRun, MachineFault> run() {
        if (auto loaded = load(); !loaded) return std::unexpected(*loaded.error());
        for (;;) {
            for (Tile& tile : tiles_) {
                if (tile.state != State::Running) continue;
                if (auto ran = advance(tile); !ran) return std::unexpected(MachineFault{tile.number, where_, ran.error().message});
            }
            const auto waiting = std::find_if(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.state == State::AtExchange; });
            if (waiting == tiles_.end()) break;
            if (auto exchanged = exchange(*waiting); !exchanged) return std::unexpected(exchanged.error());
        }
        return finish();
    }

private:
    // ------------------------------------------------------------------ loading
    std::expected<void, std::optional<MachineFault>> load() {
        const auto setup = [](std::uint16_t tile, std::string message) {
            return std::unexpected(std::optional<MachineFault>(MachineFault{tile, 0, std::move(message)}));
        };
        const auto& m = image_.machine;
        if (m.tile_memory % 4 != 0 || m.tile_memory < data_.end) return setup(0, "the machine description is not valid");
        if (inputs_.size() != image_.inputs.size()) {
            return setup(0, "the machine was given " + std::to_string(inputs_.size()) + " inputs for " +
                                std::to_string(image_.inputs.size()));
        }
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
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
            if (from.code.size() % 4 != 0 || from.code.empty() || from.code.size() > code_.end - code_.start) {
                return setup(tile.number, "the code of " + std::to_string(from.code.size()) + " bytes does not fit the code region in whole words");
            }
            if (from.rows.size() > rows_.end - rows_.start) return setup(tile.number, "the rows do not fit the row region");
            if (from.data.size() > data_.end - data_.start) return setup(tile.number, "the tables do not fit the data region");
            tile.memory.assign(m.tile_memory, false);
            tile.written.assign((std::uint64_t{m.tile_memory} + 63) / 64, true);
            const auto place = [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
                std::copy(bytes.begin(), bytes.end(), tile.memory.begin() + static_cast<std::ptrdiff_t>(at));
                tile.mark(at, bytes.size());
            };
            place(code_.start, from.code);
            place(rows_.start, from.rows);
            place(data_.start, from.data);
            tile.code.reserve(from.code.size() / 4);
            for (std::size_t w = 0; w < from.code.size(); w += 4) {
                const std::uint32_t word = from.code[w] | (std::uint32_t{from.code[w + 1]} << 8) |
                                           (std::uint32_t{from.code[w + 2]} << 16) | (std::uint32_t{from.code[w + 3]} << 24);
                tile.code.push_back(detail::decode(word));
            }
            tile.code_end = code_.start + from.code.size();
            tile.registers[regs::stack] = m.stack_address();
            tile.pc = static_cast<std::uint32_t>(code_.start);
        }
        for (std::size_t o = 0; o < image_.outputs.size(); ++o) {
            outputs_.push_back(codegen::sim::HostTensor{image_.outputs[o].shape, std::vector<double>(image_.outputs[o].shape.elements(), 0.0)});
            output_tiles_.emplace_back(image_.outputs[o].shape.elements(), no_tile);
        }
        return {};
    }

    // ------------------------------------------------------------------ words
    Result<> advance(Tile& tile) {
        for (;;) {
            where_ = tile.pc;
            if (tile.words >= options_.step_limit) {
                return fault("ran " + std::to_string(tile.words) + " words, the step budget, without completing (a runaway loop)");
            }
            if (tile.pc < code_.start || tile.pc >= tile.code_end || tile.pc % 4 != 0) {
                return fault("execution reached " + hex(tile.pc) + ", outside the tile's code");
            }
            const std::optional<Instruction>& decoded = tile.code[(tile.pc - code_.start) / 4];
            if (!decoded) return fault("the word is no instruction");
            ++tile.words;
            ++tile.cycles;
            const Instruction& in = *decoded;
            auto& r = tile.registers;
            std::uint32_t next = tile.pc + 4;
            switch (in.opcode) {
                case Opcode::Branch: {
                    const std::uint32_t target = r[in.target_register];
                    if (target >= code_.start && target < tile.code_end) {
                        next = target;
                        break;
                    }
                    const auto found = routines_at_.find(target);
                    if (found != routines_at_.end() && found->second.kind == RoutineKind::Complete) {
                        tile.state = State::Done;
                        return {};
                    }
                    return fault("a branch to " + hex(target) + ", which is neither code nor the completion routine");
                }
                case Opcode::PutSpecial:
                case Opcode::RawWord:
                    break;
                case Opcode::Setzi:
                    r[in.target_register] = in.immediate;
                    break;
                case Opcode::Add:
                    r[in.target_register] = r[in.source] + static_cast<std::uint32_t>(static_cast<std::int16_t>(
                                                               static_cast<std::uint16_t>(in.immediate)));
                    break;
                case Opcode::Brz:
                    if (r[in.target_register] == 0) next = in.immediate;
                    break;
                case Opcode::Shl:
                    r[in.target_register] = in.immediate < 32 ? r[in.source] << in.immediate : 0;
                    break;
                case Opcode::Call: {
                    r[in.target_register] = tile.pc + 4;
                    const std::uint32_t target = in.immediate;
                    if (target >= code_.start && target < tile.code_end) {
                        next = target;
                        break;
                    }
                    if (rows_.holds(target, row_bytes)) {
                        if ((target - rows_.start) % row_bytes != 0) return fault("a call into the middle of a row at " + hex(target));
                        tile.state = State::AtExchange;
                        tile.row = target;
                        tile.call_site = tile.pc;
                        tile.pc = r[in.target_register];
                        return {};
                    }
                    const auto found = routines_at_.find(target);
                    if (found == routines_at_.end()) return fault("a call to " + hex(target) + ", which is no routine");
                    if (found->second.kind == RoutineKind::Complete) {
                        tile.state = State::Done;
                        return {};
                    }
                    if (auto called = call(tile, found->second); !called) {
                        return fault(found->second.name + ": " + called.error().message);
                    }
                    next = r[in.target_register];
                    break;
                }
                case Opcode::Load:
                case Opcode::Store: {
                    const std::uint32_t target = r[in.source] + r[in.delta] + 4 * in.immediate;
                    if (target % 4 != 0) return fault("an access of " + hex(target) + ", which is not word aligned");
                    if (std::uint64_t{target} + 4 > tile.memory.size()) return fault("an access of " + hex(target) + ", outside the tile's memory");
                    if (in.opcode == Opcode::Load) {
                        if (auto missing = tile.unwritten(target, 4)) return fault(unwritten_text(tile, *missing));
                        r[in.target_register] = word_at(tile, target);
                    } else {
                        if (target < rows_.end) return fault("a store to " + hex(target) + ", into the routines, code or rows");
                        put_word(tile, target, r[in.target_register]);
                    }
                    break;
                }
            }
            tile.pc = next;
        }
    }

    static std::uint32_t word_at(const Tile& tile, std::uint64_t address) {
        const std::uint8_t* at = tile.memory.data() + address;
        return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[3]} << 24);
    }
    static void put_word(Tile& tile, std::uint64_t address, std::uint32_t word) {
        for (unsigned i = 0; i < 4; ++i) tile.memory[address + i] = static_cast<std::uint8_t>(word >> (8 * i));
        tile.mark(address, 4);
    }

    // What lies at an address of the tile, for messages.
    std::string at_text(const Tile& tile, std::uint64_t address) const {
        std::string text = hex(static_cast<std::uint32_t>(address));
        for (const PlacedShard& shard : image_.shards) {
            if (shard.tile == tile.number && address >= shard.address && address < shard.address + shard.bytes) {
                return text + " (" + shard.value + ", shard " + std::to_string(shard.shard) + " at " + hex(shard.address) + ")";
            }
        }
        return text;
    }
    std::string unwritten_text(const Tile& tile, std::uint64_t address) const {
        return "a read of " + at_text(tile, address) + ", which nothing has written since the tile was loaded";
    }

    // ------------------------------------------------------------------ memory for routines
    // Checks that [address, address + bytes) lies in the data region (and, to read it, was written).
    Result<> readable(const Tile& tile, std::uint64_t address, std::uint64_t bytes, const char* what) const {
        if (!data_.holds(address, bytes)) {
            return fault(std::string(what) + " of " + std::to_string(bytes) + " bytes at " + hex(static_cast<std::uint32_t>(address)) +
                         " lies outside the data region");
        }
        if (auto missing = tile.unwritten(address, bytes)) return fault(unwritten_text(tile, *missing));
        return {};
    }
    Result<> writable(std::uint64_t address, std::uint64_t bytes, const char* what) const {
        if (!data_.holds(address, bytes)) {
            return fault(std::string(what) + " of " + std::to_string(bytes) + " bytes at " + hex(static_cast<std::uint32_t>(address)) +
                         " lies outside the data region");
        }
        return {};
    }
    // A word of a table in the data region.
    Result<std::uint32_t> table_word(const Tile& tile, std::uint64_t address) const {
        if (auto ok = readable(tile, address, 4, "a table word"); !ok) return std::unexpected(ok.error());
        return word_at(tile, address);
    }

    // ------------------------------------------------------------------ routines
    Result<> call(Tile& tile, const MachineRoutine& routine) {
        auto& r = tile.registers;
        switch (routine.kind) {
            case RoutineKind::Complete:
            case RoutineKind::Barrier:
            case RoutineKind::RepeatCall:
                return {};
            case RoutineKind::Unknown:
                return fault("a call of a routine the machine does not have");
            case RoutineKind::SampleCycle: {
                const std::uint32_t at = r[regs::first_argument];
                if (auto ok = writable(at, 8, "a cycle sample"); !ok) return ok;
                put_word(tile, at, static_cast<std::uint32_t>(tile.cycles));
                put_word(tile, at + 4, static_cast<std::uint32_t>(tile.cycles >> 32));
                return {};
            }
            case RoutineKind::Copy: {
                const std::uint32_t to = r[2], from = r[3], bytes = r[4];
                if (auto ok = readable(tile, from, bytes, "the source"); !ok) return ok;
                if (auto ok = writable(to, bytes, "the destination"); !ok) return ok;
                std::memmove(tile.memory.data() + to, tile.memory.data() + from, bytes);
                tile.mark(to, bytes);
                tile.cycles += bytes;
                return {};
            }
            case RoutineKind::CopyElement: {
                const std::uint32_t to = r[2], table = r[3];
                const std::uint32_t slot = r[regs::stack];
                if (std::uint64_t{slot} + 4 > tile.memory.size() || slot % 4 != 0) return fault("the counter slot at " + hex(slot) + " lies outside the tile's memory");
                if (auto missing = tile.unwritten(slot, 4)) return fault(unwritten_text(tile, *missing));
                const std::uint32_t remaining = word_at(tile, slot);
                CODEGEN_EMULATOR_TRY(count, table_word(tile, table));
                CODEGEN_EMULATOR_TRY(bytes, table_word(tile, std::uint64_t{table} + 4));
                if (remaining == 0 || remaining > count) {
                    return fault("the loop's counter says " + std::to_string(remaining) + " passes remain, its element table at " +
                                 hex(table) + " holds " + std::to_string(count) + " elements");
                }
                CODEGEN_EMULATOR_TRY(from, table_word(tile, std::uint64_t{table} + 8 + 4 * std::uint64_t{count - remaining}));
                if (auto ok = readable(tile, from, bytes, "the element"); !ok) return ok;
                if (auto ok = writable(to, bytes, "the destination"); !ok) return ok;
                std::memmove(tile.memory.data() + to, tile.memory.data() + from, bytes);
                tile.mark(to, bytes);
                tile.cycles += bytes;
                return {};
            }
            case RoutineKind::HostRun:
                return host_run(tile);
            case RoutineKind::Kernel:
                return kernel(tile, *routine.kernel);
        }
        return {};
    }

    Result<> host_run(Tile& tile) {
        const auto& r = tile.registers;
        const std::uint32_t group = r[2];
        std::uint64_t table = r[3];
        for (std::uint32_t phase = 0; phase < group; ++phase) {
            CODEGEN_EMULATOR_TRY(direction, table_word(tile, table));
            CODEGEN_EMULATOR_TRY(index, table_word(tile, table + 4));
            CODEGEN_EMULATOR_TRY(shard, table_word(tile, table + 8));
            CODEGEN_EMULATOR_TRY(shard_bytes, table_word(tile, table + 12));
            CODEGEN_EMULATOR_TRY(element_bytes, table_word(tile, table + 16));
            CODEGEN_EMULATOR_TRY(runs, table_word(tile, table + 20));
            if (phase == 0 && shard != r[4]) {
                return fault("the phase's address " + hex(r[4]) + " is not its run table's shard " + hex(shard));
            }
            if (direction > 1) return fault("the run table at " + hex(static_cast<std::uint32_t>(table)) + " has direction " + std::to_string(direction));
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
                if (auto ok = writable(shard, shard_bytes, "the input's shard"); !ok) return ok;
                std::fill_n(tile.memory.begin() + shard, shard_bytes, std::uint8_t{0});
                tile.mark(shard, shard_bytes);
                tile.cycles += shard_bytes;
            }
            table += 24;
            const std::uint64_t elements = type.shape.elements();
            for (std::uint32_t run = 0; run < runs; ++run, table += 16) {
                CODEGEN_EMULATOR_TRY(address, table_word(tile, table));
                CODEGEN_EMULATOR_TRY(low, table_word(tile, table + 4));
                CODEGEN_EMULATOR_TRY(high, table_word(tile, table + 8));
                CODEGEN_EMULATOR_TRY(count, table_word(tile, table + 12));
                const std::uint64_t offset = (std::uint64_t{high} << 32) | low;
                if (offset > elements || count > elements - offset) {
                    return fault("a host run of " + std::to_string(count) + " elements from element " + std::to_string(offset) +
                                 " passes the end of " + type.name + "'s " + std::to_string(elements));
                }
                const std::uint64_t bytes = std::uint64_t{count} * element_bytes;
                if (!data_.holds(address, bytes) || address < shard || address + bytes > std::uint64_t{shard} + shard_bytes) {
                    return fault("a host run of " + std::to_string(bytes) + " bytes at " + hex(address) + " lies outside its shard at " + hex(shard));
                }
                tile.cycles += bytes;
                if (in) {
                    const auto& values = inputs_[index].data;
                    for (std::uint32_t e = 0; e < count; ++e) {
                        encode_element(type.precision, values[offset + e], tile.memory.data() + address + e * element_bytes);
                    }
                } else {
                    if (auto missing = tile.unwritten(address, bytes)) return fault(unwritten_text(tile, *missing));
                    auto& values = outputs_[index].data;
                    for (std::uint32_t e = 0; e < count; ++e) {
                        values[offset + e] = decode_element(type.precision, tile.memory.data() + address + e * element_bytes);
                        output_tiles_[index][offset + e] = tile.number;
                    }
                }
            }
        }
        return {};
    }

    // Reads an operand record of an argument block at `at`, advancing it.
    Result<Operand> operand(const Tile& tile, std::uint64_t& at) const {
        Operand operand;
        CODEGEN_EMULATOR_TRY(rank, table_word(tile, at));
        if (rank > max_rank) return fault("an operand of rank " + std::to_string(rank));
        at += 4;
        for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
            CODEGEN_EMULATOR_TRY(extent, table_word(tile, at));
            operand.shape.dimensions.push_back(extent);
        }
        CODEGEN_EMULATOR_TRY(views, table_word(tile, at));
        at += 4;
        if (views == 0) return fault("an operand without views");
        for (std::uint32_t v = 0; v < views; ++v) {
            View view;
            CODEGEN_EMULATOR_TRY(address, table_word(tile, at));
            view.address = address;
            at += 4;
            for (std::uint32_t a = 0; a < rank; ++a, at += 16) {
                CODEGEN_EMULATOR_TRY(start, table_word(tile, at));
                CODEGEN_EMULATOR_TRY(logical_end, table_word(tile, at + 4));
                CODEGEN_EMULATOR_TRY(physical_end, table_word(tile, at + 8));
                CODEGEN_EMULATOR_TRY(stride, table_word(tile, at + 12));
                if (start > logical_end || logical_end > physical_end) return fault("a view with a malformed extent on axis " + std::to_string(a));
                view.start.push_back(start);
                view.end.push_back(physical_end);
                view.stride.push_back(stride);
            }
            operand.views.push_back(std::move(view));
        }
        return operand;
    }

    // The bytes an element of a view's window lies at.
    static std::uint64_t element_address(const View& view, const std::uint32_t* position) {
        std::uint64_t address = view.address;
        for (std::size_t a = 0; a < view.start.size(); ++a) address += (position[a] - view.start[a]) * view.stride[a];
        return address;
    }

    // Checks that the whole window of a view lies in the data region; `read` checks it was written too.
    Result<> view_fits(const Tile& tile, const View& view, std::uint64_t element_bytes, bool read) const {
        std::uint64_t last = view.address;
        for (std::size_t a = 0; a < view.start.size(); ++a) {
            if (view.end[a] <= view.start[a]) return {};
            const std::uint64_t span = std::uint64_t{view.end[a] - 1 - view.start[a]} * view.stride[a];
            if (view.stride[a] > data_.end || span > data_.end) {
                return fault("a view from " + hex(view.address) + " whose axis " + std::to_string(a) + " reaches outside the data region");
            }
            last += span;
        }
        if (!data_.holds(view.address, 0) || !data_.holds(last, element_bytes)) {
            return fault("a view from " + hex(view.address) + " to " + hex(static_cast<std::uint32_t>(last)) +
                         " reaches outside the data region");
        }
        (void)tile;
        (void)read;
        return {};
    }

    // The operand's elements over `box`, each from the last of its views that holds it.
    Result<codegen::sim::KernelOperand> gather(const Tile& tile, const Operand& operand, const ElementBox& box,
                                               const Precision& precision, std::size_t input) const {
        codegen::sim::KernelOperand result{box, std::vector<double>(box.count(), 0.0)};
        std::vector<std::uint8_t> covered(result.values.size(), 0);
        const std::size_t rank = box.lo.size();
        const std::uint64_t bytes = precision.bytes();
        for (const View& view : operand.views) {
            if (auto ok = view_fits(tile, view, bytes, true); !ok) return std::unexpected(ok.error());
            ElementBox region{box.lo, box.hi};
            bool empty = false;
            for (std::size_t a = 0; a < rank; ++a) {
                region.lo[a] = std::max(box.lo[a], view.start[a]);
                region.hi[a] = std::min(box.hi[a], view.end[a]);
                empty = empty || region.lo[a] >= region.hi[a];
            }
            if (empty) continue;
            std::vector<std::uint32_t> position = region.lo;
            for (;;) {
                std::size_t at = 0;
                for (std::size_t a = 0; a < rank; ++a) at = at * (box.hi[a] - box.lo[a]) + (position[a] - box.lo[a]);
                const std::uint64_t address = element_address(view, position.data());
                if (auto missing = tile.unwritten(address, bytes)) {
                    return fault("input " + std::to_string(input) + ": " + unwritten_text(tile, *missing));
                }
                result.values[at] = decode_element(precision, tile.memory.data() + address);
                covered[at] = 1;
                bool next = false;
                for (std::size_t axis = rank; axis > 0 && !next;) {
                    --axis;
                    next = ++position[axis] < region.hi[axis];
                    if (!next) position[axis] = region.lo[axis];
                }
                if (!next) break;
            }
        }
        if (std::find(covered.begin(), covered.end(), 0) != covered.end()) {
            return fault("input " + std::to_string(input) + " reads an element none of its views holds");
        }
        return result;
    }

    Result<> kernel(Tile& tile, const KernelName& name) {
        const auto& r = tile.registers;
        const std::size_t inputs = name.inputs.size();
        codegen::sim::KernelRequest request;
        request.operation = name.operation;
        request.output_precision = name.output;
        request.accumulation = name.accumulation;
        request.function = name.function;
        std::vector<codegen::sim::KernelOperand> operands;
        if (name.dense) {
            const std::uint32_t count = r[regs::first_kernel_input + inputs];
            request.output_shape.dimensions = {count};
            request.output_box = ElementBox{{0}, {count}};
            for (std::size_t i = 0; i < inputs; ++i) {
                request.input_shapes.push_back(request.output_shape);
                const std::uint32_t address = r[regs::first_kernel_input + i];
                const std::uint64_t bytes = std::uint64_t{count} * name.inputs[i].bytes();
                if (auto ok = readable(tile, address, bytes, "an input"); !ok) return ok;
                codegen::sim::KernelOperand operand{request.output_box, std::vector<double>(count)};
                for (std::uint32_t e = 0; e < count; ++e) {
                    operand.values[e] = decode_element(name.inputs[i], tile.memory.data() + address + e * name.inputs[i].bytes());
                }
                operands.push_back(std::move(operand));
            }
            // A dense run is one vector of `count` elements for every operand; a kernel whose
            // function does not map such vectors onto one (a movement, a joining, a reduction) is
            // refused as the block form refuses shapes that do not fit.
            if (!shapes_fit(name, request.input_shapes, request.output_shape)) {
                return fault("the operands' shapes do not give the output's shape");
            }
            const std::uint32_t out = r[regs::first_argument];
            const std::uint64_t out_bytes = std::uint64_t{count} * name.output.bytes();
            if (auto ok = writable(out, out_bytes, "the output"); !ok) return ok;
            const std::vector<double> values = codegen::sim::compute_kernel(request, std::move(operands), nullptr);
            for (std::uint32_t e = 0; e < count; ++e) {
                encode_element(name.output, values[e], tile.memory.data() + out + e * name.output.bytes(), true);
            }
            tile.mark(out, out_bytes);
            tile.cycles += count;
            return {};
        }

        // The block form: the argument block describes every operand.
        const std::uint32_t block = r[regs::first_kernel_input + std::min<std::size_t>(inputs, 6)];
        std::uint64_t at = block;
        CODEGEN_EMULATOR_TRY(count, table_word(tile, at));
        at += 4;
        if (count != inputs) {
            return fault("the argument block at " + hex(block) + " describes " + std::to_string(count) + " inputs, the routine takes " +
                         std::to_string(inputs));
        }
        CODEGEN_EMULATOR_TRY(output, operand(tile, at));
        std::vector<Operand> in;
        for (std::size_t i = 0; i < inputs; ++i) {
            CODEGEN_EMULATOR_TRY(next, operand(tile, at));
            in.push_back(std::move(next));
        }
        if (output.views.size() != 1) return fault("the output has " + std::to_string(output.views.size()) + " views");
        if (r[regs::first_argument] != output.views.front().address) {
            return fault("register 2 holds " + hex(r[regs::first_argument]) + ", the argument block's output view lies at " +
                         hex(output.views.front().address));
        }
        for (std::size_t i = 0; i < std::min<std::size_t>(inputs, 6); ++i) {
            const std::uint32_t given = r[regs::first_kernel_input + i];
            if (given != in[i].views.front().address) {
                return fault("register " + std::to_string(regs::first_kernel_input + i) + " holds " + hex(given) +
                             ", the argument block's first view of input " + std::to_string(i) + " lies at " +
                             hex(in[i].views.front().address));
            }
        }
        // The operands must fit the kernel, as the simulator checks before it runs one.
        const View& out_view = output.views.front();
        if (out_view.start.size() != output.shape.rank()) return fault("the output's view and shape differ in rank");
        for (const Operand& operand : in) {
            for (const View& view : operand.views) {
                if (view.start.size() != operand.shape.rank()) return fault("an input's view and shape differ in rank");
            }
        }
        std::vector<TensorShape> shapes;
        for (const Operand& operand : in) shapes.push_back(operand.shape);
        if (!shapes_fit(name, shapes, output.shape)) return fault("the operands' shapes do not give the output's shape");
        request.output_shape = output.shape;
        request.output_box = ElementBox{out_view.start, out_view.end};
        request.input_shapes = shapes;
        if (name.operation == KernelOperation::Gemm) {
            request.inner_lo = UINT32_MAX;
            request.inner_hi = 0;
            for (const View& view : in[0].views) {
                request.inner_lo = std::min(request.inner_lo, view.start.back());
                request.inner_hi = std::max(request.inner_hi, view.end.back());
            }
        }
        const std::vector<ElementBox> reads = codegen::sim::kernel_reads(request);
        std::uint64_t work = request.output_box.count();
        for (std::size_t i = 0; i < inputs; ++i) {
            if (reads[i].count() > tile.memory.size()) return fault("input " + std::to_string(i) + " reads more elements than the tile holds");
            CODEGEN_EMULATOR_TRY(gathered, gather(tile, in[i], reads[i], name.inputs[i], i));
            operands.push_back(std::move(gathered));
        }
        if (auto ok = view_fits(tile, out_view, name.output.bytes(), false); !ok) return ok;
        if (request.output_box.count() > tile.memory.size()) return fault("the output view holds more elements than the tile");
        std::optional<std::vector<double>> previous;
        if (name.accumulate) {
            Operand out_operand{output.shape, {out_view}};
            CODEGEN_EMULATOR_TRY(before, gather(tile, out_operand, request.output_box, name.output, inputs));
            previous = std::move(before.values);
        }
        if (name.operation == KernelOperation::Gemm) work *= std::max<std::uint32_t>(1, request.inner_hi - request.inner_lo);
        const std::vector<double> values = codegen::sim::compute_kernel(request, std::move(operands), previous ? &*previous : nullptr);
        // Write the output's whole window, row-major.
        const std::size_t rank = out_view.start.size();
        const std::uint64_t bytes = name.output.bytes();
        if (!values.empty()) {
            std::vector<std::uint32_t> position = out_view.start;
            for (const double value : values) {
                const std::uint64_t address = element_address(out_view, position.data());
                encode_element(name.output, value, tile.memory.data() + address, true);
                tile.mark(address, bytes);
                for (std::size_t axis = rank; axis > 0;) {
                    --axis;
                    if (++position[axis] < out_view.end[axis]) break;
                    position[axis] = out_view.start[axis];
                }
            }
        }
        tile.cycles += work;
        return {};
    }

    static bool shapes_fit(const KernelName& name, const std::vector<TensorShape>& inputs, const TensorShape& output) {
        using codegen::graph::OperationKind;
        const KernelOperation operation = name.operation;
        if (operation == KernelOperation::Convert) return inputs.size() == 1 && inputs[0] == output;
        const OperationKind kind = operation == KernelOperation::Function ? *name.function
                                   : operation == KernelOperation::Gelu  ? OperationKind(OperationKind::Gelu{})
                                   : operation == KernelOperation::Add ? OperationKind(OperationKind::Add{})
                                   : operation == KernelOperation::FlashAttention
                                       ? OperationKind(OperationKind::FlashAttention{})
                                       : OperationKind(OperationKind::Gemm{});
        std::map<codegen::graph::ValueId, TensorShape> shapes;
        std::vector<codegen::graph::ValueId> ids;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            ids.emplace_back(static_cast<std::uint32_t>(i));
            shapes.emplace(ids.back(), inputs[i]);
        }
        const auto inferred = codegen::graph::infer_shape(kind, ids, shapes);
        if (!inferred || *inferred != output) return false;
        if (operation == KernelOperation::Function) return true;  // a reduction's input outranks its result
        const std::size_t least = operation == KernelOperation::Gemm || operation == KernelOperation::FlashAttention ? 2 : 0;
        for (const TensorShape& shape : inputs) {
            if (shape.rank() < least || shape.rank() > output.rank()) return false;
        }
        return true;
    }

    // ------------------------------------------------------------------ exchanges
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

    std::expected<void, MachineFault> exchange(const Tile& first) {
        const auto at = [](const Tile& tile, std::string message) {
            return std::unexpected(MachineFault{tile.number, tile.call_site, std::move(message)});
        };
        if (first.unwritten(first.row, row_bytes)) return at(first, "the row at " + hex(first.row) + " was never loaded");
        const std::uint32_t first_phase = word_at(first, first.row + 4);
        std::vector<Send> sends;
        std::vector<Receive> receives;
        for (Tile& tile : tiles_) {
            if (tile.state == State::Done) {
                return std::unexpected(MachineFault{tile.number, tile.pc, "the tile has completed while tile " + std::to_string(first.number) +
                                                                              " waits at exchange phase " + std::to_string(first_phase)});
            }
            if (tile.unwritten(tile.row, row_bytes)) return at(tile, "the row at " + hex(tile.row) + " was never loaded");
            const auto word = [&](unsigned w) { return word_at(tile, tile.row + 4 * w); };
            const std::uint32_t phase = word(1);
            if (phase != first_phase) {
                return at(tile, "the tile reaches exchange phase " + std::to_string(phase) + " while tile " + std::to_string(first.number) +
                                    " reaches exchange phase " + std::to_string(first_phase));
            }
            if (word(8) != tile.number && word(0) == active_row) {
                return at(tile, "the row at " + hex(tile.row) + " is tile " + std::to_string(word(8)) + "'s");
            }
            if (word(0) == inactive_row) continue;
            if (word(0) != active_row) return at(tile, "the row at " + hex(tile.row) + " starts with " + hex(word(0)) + ", no row word");
            auto moved = row_tables(tile, word(2), word(3), word(4), word(5), word(6), word(7), sends, receives);
            if (!moved) return at(tile, "the row at " + hex(tile.row) + ": " + moved.error().message);
        }
        // Every destination of a send must be a receive of the destination tile, and the other way round.
        std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>, std::vector<std::size_t>> open;
        for (std::size_t i = 0; i < receives.size(); ++i) {
            open[{receives[i].to, receives[i].from, receives[i].address, receives[i].bytes}].push_back(i);
        }
        for (const Send& send : sends) {
            auto found = open.find({send.to, send.from, send.address, static_cast<std::uint32_t>(send.bytes->size())});
            if (found == open.end() || found->second.empty()) {
                return at(tiles_[send.from], "exchange phase " + std::to_string(first_phase) + " sends " + std::to_string(send.bytes->size()) +
                                                 " bytes to tile " + std::to_string(send.to) + " at " + hex(send.address) +
                                                 ", which that tile does not receive");
            }
            receives[found->second.back()].matched = true;
            found->second.pop_back();
        }
        for (const Receive& receive : receives) {
            if (!receive.matched) {
                return at(tiles_[receive.to], "exchange phase " + std::to_string(first_phase) + " receives " + std::to_string(receive.bytes) +
                                                  " bytes from tile " + std::to_string(receive.from) + " at " + hex(receive.address) +
                                                  ", which that tile does not send");
            }
        }
        for (const Send& send : sends) {
            Tile& to = tiles_[send.to];
            std::copy(send.bytes->begin(), send.bytes->end(), to.memory.begin() + send.address);
            to.mark(send.address, send.bytes->size());
            to.cycles += send.bytes->size();
        }
        for (Tile& tile : tiles_) tile.state = State::Running;
        ++exchanges_;
        return {};
    }

    // Reads a tile's send and receive tables: every send's bytes (read now, before any is written).
    Result<> row_tables(Tile& tile, std::uint32_t send_entries, std::uint32_t send_table, std::uint32_t sent,
                        std::uint32_t receive_entries, std::uint32_t receive_table, std::uint32_t received,
                        std::vector<Send>& sends, std::vector<Receive>& receives) {
        std::uint64_t at = send_table;
        std::uint64_t sent_total = 0;
        for (std::uint32_t e = 0; e < send_entries; ++e) {
            CODEGEN_EMULATOR_TRY(rank, table_word(tile, at));
            if (rank > max_rank) return fault("a send of rank " + std::to_string(rank));
            CODEGEN_EMULATOR_TRY(source, table_word(tile, at + 4));
            CODEGEN_EMULATOR_TRY(element_bytes, table_word(tile, at + 8));
            at += 12;
            View view;
            view.address = source;
            std::uint64_t elements = 1;
            for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
                CODEGEN_EMULATOR_TRY(extent, table_word(tile, at));
                view.start.push_back(0);
                view.end.push_back(extent);
                elements *= extent;
            }
            for (std::uint32_t a = 0; a < rank; ++a, at += 4) {
                CODEGEN_EMULATOR_TRY(stride, table_word(tile, at));
                view.stride.push_back(stride);
            }
            CODEGEN_EMULATOR_TRY(destinations, table_word(tile, at));
            at += 4;
            const std::uint64_t bytes = elements * element_bytes;
            if (element_bytes == 0 || element_bytes > 4 || bytes > data_.end) return fault("a send of " + std::to_string(bytes) + " bytes");
            if (auto ok = view_fits(tile, view, element_bytes, true); !ok) return ok;
            auto shared = std::make_shared<std::vector<std::uint8_t>>();
            std::vector<std::uint8_t>& window = *shared;
            window.reserve(bytes);
            if (elements > 0) {
                std::vector<std::uint32_t> position(rank, 0);
                for (std::uint64_t n = 0; n < elements; ++n) {
                    const std::uint64_t address = element_address(view, position.data());
                    if (auto missing = tile.unwritten(address, element_bytes)) return fault("a send reads " + unwritten_text(tile, *missing).substr(7));
                    window.insert(window.end(), tile.memory.begin() + address, tile.memory.begin() + address + element_bytes);
                    for (std::size_t axis = rank; axis > 0;) {
                        --axis;
                        if (++position[axis] < view.end[axis]) break;
                        position[axis] = 0;
                    }
                }
            }
            for (std::uint32_t d = 0; d < destinations; ++d, at += 8) {
                CODEGEN_EMULATOR_TRY(to, table_word(tile, at));
                CODEGEN_EMULATOR_TRY(address, table_word(tile, at + 4));
                if (to >= tiles_.size()) return fault("a send to tile " + std::to_string(to) + ", which the machine does not have");
                if (!data_.holds(address, bytes)) return fault("a send of " + std::to_string(bytes) + " bytes to " + hex(address) + " on tile " + std::to_string(to) + " lies outside the data region");
                sends.push_back(Send{tile.number, static_cast<std::uint16_t>(to), address, shared});
                sent_total += bytes;
            }
        }
        at = receive_table;
        std::uint64_t received_total = 0;
        for (std::uint32_t e = 0; e < receive_entries; ++e, at += 12) {
            CODEGEN_EMULATOR_TRY(from, table_word(tile, at));
            CODEGEN_EMULATOR_TRY(address, table_word(tile, at + 4));
            CODEGEN_EMULATOR_TRY(bytes, table_word(tile, at + 8));
            if (from >= tiles_.size()) return fault("a receive from tile " + std::to_string(from) + ", which the machine does not have");
            receives.push_back(Receive{tile.number, static_cast<std::uint16_t>(from), address, bytes, false});
            received_total += bytes;
        }
        const auto saturated = [](std::uint64_t total) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)); };
        if (saturated(sent_total) != sent) {
            return fault("the row says " + std::to_string(sent) + " bytes are sent, its send table " + std::to_string(sent_total));
        }
        if (saturated(received_total) != received) {
            return fault("the row says " + std::to_string(received) + " bytes are received, its receive table " + std::to_string(received_total));
        }
        return {};
    }

    // ------------------------------------------------------------------ the end
    std::expected<MachineRun, MachineFault> finish() {
        MachineRun run;
        for (std::size_t o = 0; o < outputs_.size(); ++o) {
            const auto missing = std::find(output_tiles_[o].begin(), output_tiles_[o].end(), no_tile);
            if (missing != output_tiles_[o].end()) {
                return std::unexpected(MachineFault{0, 0, "element " + std::to_string(missing - output_tiles_[o].begin()) + " of output " +
                                                              std::to_string(o) + " was handed to the host by no tile"});
            }
        }
        run.outputs = std::move(outputs_);
        run.output_tiles = std::move(output_tiles_);
        run.exchanges = exchanges_;
        for (const Tile& tile : tiles_) {
            run.words += tile.words;
            run.cycles.push_back(tile.cycles);
        }
        return run;
    }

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
    std::uint32_t where_ = 0;
};

}  // namespace

std::string to_string(const MachineFault& fault) { return "tile " + std::to_string(fault.tile) + " at " + hex(fault.address) + ": " + fault.message; }

std::expected<MachineRun, MachineFault> run_machine(const MachineImage& image, const std::vector<codegen::sim::HostTensor>& inputs,
                                                    const MachineOptions& options) {
    return Machine(image, inputs, options).run();
}

}  // namespace vek_emulator
