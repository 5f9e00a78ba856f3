// vekc check --machine and the whole machine: every example bit for bit with the simulator, loops
// run as loops, and compiled output that was damaged caught with the tile named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unistd.h>

#include "codegen/io/json.hpp"
#include "codegen/io/source.hpp"
#include "codegen/place/placement.hpp"
#include "codegen/sim/simulator.hpp"
#include "codegen/sim/tensor.hpp"
#include "in_process.hpp"
#include "vek_emulator/machine.hpp"
#include "vekc/machine_check.hpp"
#include "vekc/pipeline.hpp"

namespace vekc {
namespace {

using namespace codegen::io;

using testing_support::run;
using testing_support::slurp;

// Reads an example graph file whole, from the folder named by the VEKC_EXAMPLES macro, so each
// test compiles the same text the command line would.
std::string example(const std::string& name) { return slurp(std::string(VEKC_EXAMPLES) + "/" + name); }

// For each example and tile count, runs check on the file text given as standard input ("-") with
// --machine and JSON output. It then expects the simulator check to pass, the machine's outputs to
// be identical, and the machine to report the tile count it was given.
TEST(CheckMachine, EveryExampleMatchesTheSimulatorBitForBit) {
    // Tile counts are kept as text because they go straight into the argument list and are
    // compared with the report's number literal as written.
    std::vector<std::pair<std::string, std::vector<std::string>>> examples = {
        {"road.graph.json", {"1", "4", "16"}},
        {"layer_stack.graph.json", {"1", "4", "16"}},
        {"gelu.graph.json", {"1", "4"}},
    };
    // The transformer block's references take seconds and the layer stack's 64 tiles a few
    // hundred megabytes of tile memory: optimised builds only.
    if (!testing_support::address_sanitizer) {
        // Added only when not under the address sanitizer, for the time and memory reasons above;
        // layer_stack appears twice so its 64-tile run is separate.
        examples.push_back({"transformer_block.graph.json", {"1", "4", "16"}});
        examples.push_back({"layer_stack.graph.json", {"64"}});
    }
    for (const auto& [name, tile_counts] : examples) {
        const std::string file = example(name);
        for (const std::string& tiles : tile_counts) {
            // Names the example and tile count in any failure below, since one loop covers every
            // pair.
            SCOPED_TRACE(name + " on " + tiles + " tiles");
            const Outcome outcome = run({"check", "-", "--tiles", tiles, "--machine", "--format", "json"}, file);
            ASSERT_EQ(outcome.status, 0) << outcome.standard_output << outcome.standard_error;
            const auto document = parse_source(outcome.standard_output);
            ASSERT_TRUE(document) << outcome.standard_output;
            EXPECT_TRUE(document->find("check")->find("passed")->boolean());
            const Json* machine = document->find("machine");
            ASSERT_NE(machine, nullptr);
            EXPECT_TRUE(machine->find("identical")->boolean());
            // Compares the literal's text, so a report of 4 must print exactly "4" to match the
            // argument "4".
            EXPECT_EQ(machine->find("tiles")->number_literal(), tiles);
        }
    }
}

// Inputs in F8F143 of two scale exponents and in F32 are written by the host in their own bytes
// and read by the kernels that convert them: every conversion agrees with the simulator's.
TEST(CheckMachine, InputsOfEveryPrecisionMatchTheSimulatorBitForBit) {
    // x is F8F143 with scale exponent -3 and w with 1, so two different scales are converted; b is
    // an F32 [256] vector added to every row of y [64, 256] before the GELU.
    const std::string graph = R"({"tile_count": 4, "inputs": [
    {"name": "x", "kind": "Host", "shape": [64, 128], "format": {"precision": {"F8F143": {"scale_exponent": -3}}, "layout": "row_sharded"}},
    {"name": "w", "kind": "Parameter", "shape": [128, 256], "format": {"precision": {"F8F143": {"scale_exponent": 1}}, "layout": "row_sharded"}},
    {"name": "b", "kind": "Parameter", "shape": [256], "format": {"precision": "F32", "layout": "replicated"}}],
  "operations": [{"op": "gemm", "inputs": ["x", "w"], "result": "y"}, {"op": "add", "inputs": ["y", "b"], "result": "a"},
                 {"op": "gelu", "inputs": ["a"], "result": "z"}],
  "outputs": ["z"]})";
    // Only one and four tiles; the text report is read, so success is judged from the closing ",
    // identical: true } }" of its last line.
    for (const std::string_view tiles : {"1", "4"}) {
        const Outcome outcome = run({"check", "-", "--tiles", tiles, "--catalogue", "extended", "--machine"}, graph);
        EXPECT_EQ(outcome.status, 0) << tiles << " tiles: " << outcome.standard_error;
        EXPECT_TRUE(outcome.standard_output.ends_with(", identical: true } }\n")) << outcome.standard_output;
    }
}

// Text output is the check's report followed by the machine's figures in one MachineCheckReport.
// The test also checks that --tile-memory applies only with --machine, and that option mistakes
// are usage errors.
TEST(CheckMachine, PrintsTheCheckThenTheMachineAndTakesTheMachinesOptions) {
    const std::string road = example("road.graph.json");
    const Outcome text = run({"check", "-", "--tiles", "4", "--machine"}, road);
    ASSERT_EQ(text.status, 0) << text.standard_error;
    EXPECT_TRUE(text.standard_output.starts_with("MachineCheckReport { check: CheckReport { outputs: ["));
    EXPECT_NE(text.standard_output.find(", machine: MachineFigures { tiles: 4, words: "), std::string::npos);
    EXPECT_TRUE(text.standard_output.ends_with(", identical: true } }\n")) << text.standard_output;

    // A machine too small for the program is a placement failure, as compile reports it.
    const Outcome small = run({"check", "-", "--tiles", "1", "--machine", "--tile-memory", "524288"}, road);
    // Status 1 marks an error found in the program or its compilation; usage mistakes below give
    // status 2 instead.
    EXPECT_EQ(small.status, 1);
    EXPECT_TRUE(small.standard_error.starts_with("error: place: TileMemoryExceeded")) << small.standard_error;

    // Each pair is an argument list and the exact message the driver prints after "vekc: ".
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> mistakes = {
        {{"tiles", "-", "--machine"}, "option --machine does not apply to command tiles"},
        {{"check", "-", "--machine", "--machine"}, "option --machine is given twice"},
        {{"check", "-", "--tile-memory", "4194304"}, "option --tile-memory does not apply to command check"},
    };
    for (const auto& [arguments, message] : mistakes) {
        const Outcome outcome = run(arguments, road);
        EXPECT_EQ(outcome.status, 2);
        // Usage errors print the message and then the help hint, and nothing else, on standard
        // error.
        EXPECT_EQ(outcome.standard_error, "vekc: " + message + "\nTry 'vekc --help' for more information.\n");
    }
}

// A graph file compiled in memory as check --machine compiles it.
struct Compiled {
    // The lowered program, whose input list also orders the tensors the machine is given.
    codegen::low::LowProgram program;
    // Per-tile step lists, searched by compute_step for the addresses and arguments a kernel was
    // placed with.
    codegen::place::Placement placement;
    // The bytes each tile is loaded with (code, rows, data) and the symbol table; the damage cases
    // change these in place.
    vek_emulator::MachineImage image;
    // Random inputs with seed 0, one per graph input of its full shape.
    codegen::sim::TensorMap inputs;
};

// Repeats check --machine's compilation in memory: plan the graph, lower it, place it on the
// invocation's default machine, then build the machine image. Each stage is only EXPECTed, so a
// failed stage is recorded as a test failure and the test goes on.
Compiled compiled(const std::string& name, std::uint16_t tiles) {
    Invocation invocation;
    invocation.command = "check";
    invocation.file = "-";
    invocation.tiles = tiles;
    const std::string source = example(name);
    auto planned = plan_graph_file(invocation, source);
    EXPECT_TRUE(planned);
    auto program = lower_planned_graph(*planned);
    EXPECT_TRUE(program);
    auto placement = codegen::place::place(*program, invocation.machine);
    EXPECT_TRUE(placement);
    auto image = vek_emulator::machine_image(*program, *placement);
    EXPECT_TRUE(image) << image.error();
    // Shapes come from the planned graph's inputs, the whole tensors as the host gives them.
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    for (const auto& input : planned->built.graph.inputs()) shapes.emplace_back(input.name, input.shape);
    return Compiled{std::move(*program), std::move(*placement), std::move(*image), codegen::sim::random_inputs(shapes, 0)};
}

// Reads the little-endian 32-bit word starting at byte `at`; bytes 01 02 03 04 give 0x04030201.
// `at + 4` must not pass the end.
std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
}
// Writes `value` as four little-endian bytes at `at`, the inverse of word.
void set_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds one code word: 0x19 in the top byte, `reg` in bits 20 to 23 and `value` in the low 20
// bits. For example, setzi(3, 0x100) is 0x19300100. A value of 2^20 or more would spill into the
// register bits.
constexpr std::uint32_t setzi(std::uint32_t reg, std::uint32_t value) { return 0x19000000U | reg << 20 | value; }

// Replaces the first code word equal to `from` (after word `after`) with `to`; its index.
std::size_t replace_word(vek_emulator::MachineTile& tile, std::uint32_t from, std::uint32_t to, std::size_t after = 0) {
    // Starts at byte after*4 and steps whole words. The index returned is a word index, not a byte
    // offset.
    for (std::size_t at = after * 4; at < tile.code.size(); at += 4) {
        if (word(tile.code, at) != from) continue;
        set_word(tile.code, at, to);
        return at / 4;
    }
    // When nothing matches, the test is failed here and 0 is returned, leaving the image
    // unchanged.
    ADD_FAILURE() << "no word " << std::hex << from << " on tile " << tile.tile;
    return 0;
}

// The first compute step of a tile whose routine's name holds `part`.
const codegen::ComputeStep& compute_step(const Compiled& c, std::uint16_t tile, const std::string& part) {
    // Scans the placement's step list for the tile, not the image, so the addresses and arguments
    // found are the ones the code was built with.
    for (const codegen::TileStep& step : c.placement.tiles[tile].program.steps) {
        const auto* compute = step.get_if<codegen::TileStep::Compute>();
        if (compute != nullptr && compute->step.symbol.find(part) != std::string::npos) return compute->step;
    }
    ADD_FAILURE() << "no " << part << " kernel on tile " << tile;
    // A default step gives callers a reference to use even when no kernel matched; the failure is
    // already recorded.
    static const codegen::ComputeStep none;
    return none;
}

// The first active row of a tile, as a byte offset into its rows.
std::size_t active_row(const vek_emulator::MachineTile& tile) {
    // Rows are read as 36-byte entries. A row counts as active when its first word is 0x40C00001
    // and its fifth word, the one the byte-count case cuts, is above zero.
    for (std::size_t at = 0; at + 36 <= tile.rows.size(); at += 36) {
        if (word(tile.rows, at) == 0x40C00001U && word(tile.rows, at + 16) > 0) return at;
    }
    ADD_FAILURE() << "no active row sending on tile " << tile.tile;
    return 0;
}

// Each case compiles a fresh image on four tiles, damages one thing, and runs check_on_machine.
// The error must hold the case's text and name the tile the case returns; how the tile is named
// depends on whether the check stage or the machine reported it.
TEST(WholeMachine, DamagedCompiledOutputIsCaughtWithTheTileNamed) {
    struct Case {
        std::string damage;
        std::string graph;
        // Damages the image and gives the tile the failure must name.
        std::function<std::uint16_t(Compiled&, vek_emulator::MachineOptions&)> apply;
        std::string expected;
    };
    // The data region's start on the default machine, used to turn an address held in a row into
    // an offset into a tile's data bytes.
    const std::uint32_t data_start = codegen::place::MachineDescription().data().start;
    const std::vector<Case> cases = {
        {"a kernel argument changed", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             // The register is 3 plus the number of input addresses: inputs are loaded from
             // register 3 up, so the first argument follows them. The setzi loading that argument
             // is found and its value raised by 4.
             const codegen::ComputeStep& step = compute_step(c, 1, "gemm_initialize");
             const std::uint32_t reg = 3 + static_cast<std::uint32_t>(step.input_addresses.size());
             replace_word(c.image.tiles[1], setzi(reg, step.arguments[0]), setzi(reg, step.arguments[0] + 4));
             return 1;
         },
         "vek_kernel_gemm_initialize_block_f16_f16_f16_accf32: "},
        {"a row's byte count cut", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             auto& rows = c.image.tiles[2].rows;
             const std::size_t row = active_row(c.image.tiles[2]);
             // Two bytes fewer than the row's count, so the sender and receiver no longer agree on
             // the transfer's size.
             set_word(rows, row + 16, word(rows, row + 16) - 2);
             return 2;
         },
         "bytes are sent, its send table"},
        {"a placed address shifted by one element", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             const codegen::ComputeStep& step = compute_step(c, 3, "gelu_dense_f16");
             // Two bytes on is one F16 element further, so the GELU reads shifted values and its
             // output differs, not its bounds.
             replace_word(c.image.tiles[3], setzi(3, step.input_addresses[0]), setzi(3, step.input_addresses[0] + 2));
             return 3;
         },
         "differs from the simulator's"},
        {"a dense call of a kernel that moves data", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             // A transpose of the GELU's operands, each a vector of the run's count: no such
             // vector transposes, so the run is refused before it reads anything.
             auto found = std::ranges::find_if(c.image.symbols, [](const auto& symbol) {
                 // The first symbol whose name starts with the dense GELU's prefix; the map's
                 // iteration order decides which one that is.
                 return symbol.first.starts_with("vek_kernel_gelu_dense_");
             });
             if (found == c.image.symbols.end()) {
                 ADD_FAILURE() << "no dense GELU";
                 return 0;
             }
             // Extracting the node lets the key be renamed in place, so the same routine address
             // is now filed under the transpose's name.
             auto node = c.image.symbols.extract(found);
             node.key() = "vek_kernel_movement_transpose_axes_1_0_dense_f16_f16";
             c.image.symbols.insert(std::move(node));
             // Tile 0 is the tile the failure must name for this case.
             return 0;
         },
         "the operands' shapes do not give the output's shape"},
        {"a loop count changed in the code", "layer_stack.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             // The repeat step's counter: its slot reserved below register 11, then set to the count.
             auto& code = c.image.tiles[0].code;
             // Looks for 0x22BBFFF8 followed by a setzi into register 0; the mask keeps the opcode
             // and register bits. Adding 1 raises the count in the low bits by one pass.
             for (std::size_t at = 0; at + 8 <= code.size(); at += 4) {
                 if (word(code, at) == 0x22BBFFF8U && (word(code, at + 4) & 0xFFF00000U) == 0x19000000U) {
                     set_word(code, at + 4, word(code, at + 4) + 1);
                     return 0;
                 }
             }
             ADD_FAILURE() << "no loop on tile 0";
             return 0;
         },
         "passes remain, its element table"},
        {"a read of memory never written", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             const codegen::ComputeStep& step = compute_step(c, 2, "gelu_dense_f16");
             // 0xF0000 is an address the case expects no step to have written, so the failure is a
             // read of uninitialised memory rather than a wrong value.
             replace_word(c.image.tiles[2], setzi(3, step.input_addresses[0]), setzi(3, 0xF0000));
             return 2;
         },
         "a read of 0x000F0000, which nothing has written since the tile was loaded"},
        {"a kernel reading outside the data region", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             const codegen::ComputeStep& step = compute_step(c, 0, "gelu_dense_f16");
             // 0x100 lies below the data region; the expected message gives the input's 8192 bytes
             // and the new address.
             replace_word(c.image.tiles[0], setzi(3, step.input_addresses[0]), setzi(3, 0x100));
             return 0;
         },
         "an input of 8192 bytes at 0x00000100 lies outside the data region"},
        {"a store into the routines", "layer_stack.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             // The counter's store through register 11 made a store through register 15, which holds 0.
             replace_word(c.image.tiles[1], 0x4FB0F000U, 0x4FF0F000U);
             // Tile 1 is named because its code was changed.
             return 1;
         },
         "a store to 0x00000000, into the routines, code or rows"},
        {"an unmatched transfer", "road.graph.json",
         [data_start](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             // Finds the first row on tile 1 with the same first word and a nonzero sixth word.
             // Its seventh word is a data address, and data_start turns that into a byte offset.
             // The entry there is read as a sender tile and a second word, which is raised by 8.
             auto& tile = c.image.tiles[1];
             for (std::size_t at = 0; at + 36 <= tile.rows.size(); at += 36) {
                 if (word(tile.rows, at) != 0x40C00001U || word(tile.rows, at + 20) == 0) continue;
                 const std::size_t entry = word(tile.rows, at + 24) - data_start;
                 set_word(tile.data, entry + 4, word(tile.data, entry + 4) + 8);
                 // The sender is returned because the failure is reported from its side: it sends
                 // what tile 1 no longer receives.
                 return static_cast<std::uint16_t>(word(tile.data, entry));  // the sender
             }
             ADD_FAILURE() << "no receive on tile 1";
             return 0;
         },
         "which that tile does not receive"},
        {"tiles at different exchanges", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             auto& rows = c.image.tiles[3].rows;
             // The second word of tile 3's first row is raised by 1000, so tile 3 waits at a
             // different exchange than tile 0.
             set_word(rows, 4, word(rows, 4) + 1000);
             return 3;
         },
         "while tile 0 reaches exchange phase"},
        {"a call of an address that is no routine", "road.graph.json",
         [](Compiled& c, vek_emulator::MachineOptions&) -> std::uint16_t {
             auto& code = c.image.tiles[2].code;
             for (std::size_t at = 0; at < code.size(); at += 4) {
                 // Takes the first word whose top byte is 0x18. It keeps the top 13 bits and puts
                 // 0x3FF0 / 4 = 0xFFC, a word index, in the low 19 bits, which the message reports
                 // as byte address 0x3FF0.
                 if ((word(code, at) >> 24) != 0x18) continue;
                 set_word(code, at, (word(code, at) & 0xFFF80000U) | (0x3FF0 / 4));
                 return 2;
             }
             // When no such word exists, 0 is returned without a failure here; only the expected
             // text then fails to match.
             return 0;
         },
         "a call to 0x00003FF0, which is no routine"},
        {"a runaway loop", "road.graph.json",
         [](Compiled&, vek_emulator::MachineOptions& options) -> std::uint16_t {
             // Nothing in the image changes: twenty steps are too few for the road example to
             // finish, so the budget alone stops it.
             options.step_limit = 20;
             return 0;
         },
         "the run has taken 20 steps, its budget, without completing"},
    };
    // A case gets a fresh compile and default options, so damage from one case never reaches the
    // next.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.damage);
        Compiled c = compiled(test.graph, 4);
        vek_emulator::MachineOptions options;
        const std::uint16_t tile = test.apply(c, options);
        const auto checked = check_on_machine(c.image, c.program, c.inputs, options);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().text.find(test.expected), std::string::npos) << checked.error().text;
        // A check-stage error names the tile as "by tile N"; a machine error gives "the machine:
        // tile N at 0x" followed by the address.
        const std::string named = checked.error().stage == Stage::check ? "by tile " + std::to_string(tile)
                                                                        : "the machine: tile " + std::to_string(tile) + " at 0x";
        EXPECT_NE(checked.error().text.find(named), std::string::npos) << checked.error().text;
    }
}

// Whatever the loaded bytes say, the machine ends with outputs or a fault, never a crash: words of
// the code, the rows and the tables changed at random, one at a time.
TEST(WholeMachine, RandomlyChangedWordsEndInAResultOrAFault) {
    // The program's input order decides the order of the tensors run_machine takes.
    const Compiled original = compiled("road.graph.json", 4);
    std::vector<codegen::sim::HostTensor> inputs;
    for (const auto& input : original.program.inputs) inputs.push_back(original.inputs.at(input.name));
    vek_emulator::MachineOptions options;
    options.step_limit = 100'000;
    // A fixed seed makes the same 300 (or 60) changes on every run, so a failure can be repeated.
    std::mt19937_64 random(20261213);
    std::size_t faults = 0;
    // Fewer under the sanitizers, which slow every run many times.
    const int changes = testing_support::address_sanitizer ? 60 : 300;
    for (int change = 0; change < changes; ++change) {
        vek_emulator::MachineImage image = original.image;
        // Each image starts as a copy of the compiled one, so only one word differs from it at a
        // time.
        vek_emulator::MachineTile& tile = image.tiles[random() % image.tiles.size()];
        // The calls to random() run in order: code on one in three, then rows or data each on half
        // of the rest, so each part is chosen a third of the time.
        std::vector<std::uint8_t>& bytes = random() % 3 == 0 ? tile.code : random() % 2 == 0 ? tile.rows : tile.data;
        if (bytes.size() < 4) continue;
        // A word-aligned offset. A part shorter than a word is skipped above, since the modulus
        // would be zero.
        const std::size_t at = 4 * (random() % (bytes.size() / 4));
        // Half the changes write a whole random word; the other half flip one bit of the word
        // already there.
        const std::uint32_t value = random() % 2 == 0 ? static_cast<std::uint32_t>(random())
                                                      : word(bytes, at) ^ (1U << (random() % 32));
        set_word(bytes, at, value);
        const auto run = vek_emulator::run_machine(image, inputs, options);
        if (!run) {
            ++faults;
            // A fault must name a tile that exists.
            EXPECT_EQ(run.error().tile < image.tiles.size(), true) << to_string(run.error());
        }
    }
    // Most changes are caught; the rest change numbers only (or bytes nothing reads).
    EXPECT_GT(faults, static_cast<std::size_t>(changes / 3));
}

// The largest repeat count on tile 0 must exceed one, so the body has to run more than once.
TEST(WholeMachine, ARepeatRunsItsBodyThroughTheLoopCode) {
    const Compiled c = compiled("layer_stack.graph.json", 4);
    std::uint32_t passes = 0;
    for (const codegen::TileStep& step : c.placement.tiles[0].program.steps) {
        if (const auto* repeat = step.get_if<codegen::TileStep::Repeat>()) passes = std::max(passes, repeat->step.count);
    }
    ASSERT_GT(passes, 1U);
    // figures->words counts the code words executed on every tile; it can exceed the code's size
    // only if some words ran again.
    const auto figures = check_on_machine(c.image, c.program, c.inputs);
    ASSERT_TRUE(figures) << figures.error().text;
    std::uint64_t code_words = 0;
    for (const vek_emulator::MachineTile& tile : c.image.tiles) code_words += tile.code.size() / 4;
    // Every word of the code once is fewer than what ran: the body's words ran once per pass.
    EXPECT_GT(figures->words, code_words);
}

}  // namespace
}  // namespace vekc

namespace vekc {
namespace {

// A folder in the test's temporary folder, removed with the object.
struct TempFolder {
    // Named with the process id and the test's own name, so concurrent test processes and
    // different tests never share a folder.
    std::filesystem::path path;
    explicit TempFolder(const std::string& name)
        : path(std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "_" + name)) {
        // Cleared at construction too, so leftovers from an earlier run that stopped early do not
        // mix in.
        std::filesystem::remove_all(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// Compiles road on four tiles into a folder, runs the folder with seed 3, and compares output 0
// element by element with the simulator on inputs made from the same seed.
TEST(RunDirectory, RunsWhatCompileWroteAndPrintsTheSimulatorsOutputs) {
    TempFolder folder("road4");
    const std::string directory = folder.path.string();
    ASSERT_EQ(run({"compile", "-", "--tiles", "4", "-o", directory}, example("road.graph.json")).status, 0);
    const Outcome outcome = run({"run", directory, "--seed", "3"}, "");
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;

    const Compiled c = compiled("road.graph.json", 4);
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    for (const auto& input : c.program.inputs) {
        // Each input's shape is taken from its first shard's tensor type, so the random inputs
        // must match the ones run makes with --seed 3.
        shapes.emplace_back(input.name, c.program.shards[input.shards.front().index()].tensor_type->shape);
    }
    const auto simulated = codegen::sim::simulate(c.program, codegen::sim::random_inputs(shapes, 3));
    ASSERT_TRUE(simulated);
    const auto document = parse_source(outcome.standard_output);
    ASSERT_TRUE(document) << outcome.standard_output;
    const Json* output = document->find("output 0");
    ASSERT_NE(output, nullptr);
    const auto& data = output->find("data")->array();
    ASSERT_EQ(data.size(), simulated->outputs[0].data.size());
    for (std::size_t e = 0; e < data.size(); ++e) {
        // The printed literal must read back as exactly the simulator's value, not merely close to
        // it.
        ASSERT_EQ(std::strtod(data[e].number_literal().c_str(), nullptr), simulated->outputs[0].data[e]) << e;
    }
}

// A loop of a billion iterations: check refuses it at once, and the machine stops at its budget
// instead of running for hours.
TEST(RunDirectory, ARunTooLongToWaitForStopsAtItsStepBudget) {
    // A repeat of a billion passes, each subtracting b from the carried x on two tiles.
    const std::string loop = R"({"tile_count": 2, "inputs": [
        {"name": "x", "kind": "Host", "shape": [4, 4], "format": {"precision": "F32", "layout": "row_sharded"}},
        {"name": "b", "kind": "Host", "shape": [4, 4], "format": {"precision": "F32", "layout": "row_sharded"}}],
      "operations": [{"op": "repeat", "count": 1000000000, "carried": ["x"], "invariants": ["b"], "iterated": [],
        "arguments": ["h", "c"], "body": [{"op": "sub", "inputs": ["h", "c"], "result": "h2"}], "yields": ["h2"],
        "results": ["out"]}], "outputs": ["out"]})";
    const Outcome refused = run({"check", "-"}, loop);
    EXPECT_EQ(refused.status, 1);
    // The estimate is 3456 steps per pass times 1e9 passes, which exceeds the default budget of
    // 1e10.
    EXPECT_EQ(refused.standard_error,
              "error: check: the check would take about 3456000000000 steps, more than the budget of 10000000000: the "
              "loop OperationId(1) runs 1000000000 times and takes most of them; raise the budget with --max-steps\n");
    // Raising the budget to 1e11 still refuses, and the message names the new budget.
    EXPECT_NE(run({"check", "-", "--max-steps", "100000000000"}, loop).standard_error.find("budget of 100000000000:"),
              std::string::npos);
    const std::string road = example("road.graph.json");
    TempFolder folder("budget");
    const std::string directory = folder.path.string();
    // compile accepts the loop whatever its count; only check and run apply a step budget.
    ASSERT_EQ(run({"compile", "-", "--tiles", "2", "-o", directory}, loop).status, 0);
    const Outcome stopped = run({"run", directory, "--max-steps", "100000"}, "");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.standard_error.find("the run has taken 100000 steps, its budget, without completing"),
              std::string::npos)
        << stopped.standard_error;
    // A budget of zero, one that is not a number, and the option on a command that does not take
    // it are all usage errors, status 2.
    for (const std::vector<std::string_view>& mistake :
         {std::vector<std::string_view>{"check", "-", "--max-steps", "0"}, {"check", "-", "--max-steps", "many"},
          {"tiles", "-", "--max-steps", "10"}}) {
        EXPECT_EQ(run(mistake, road).status, 2) << mistake[2];
    }
}

TEST(RunDirectory, TakesATensorFileAndNamesWhatIsMissingOrWrong) {
    TempFolder folder("gelu1");
    const std::string directory = folder.path.string();
    ASSERT_EQ(run({"compile", "-", "--tiles", "1", "-o", directory}, example("gelu.graph.json")).status, 0);

    // One input of the example's shape, every element 0.5: GELU(0.5) in F16.
    const auto types = parse_source(slurp(directory + "/host.json"));
    // The compiled folder's host.json gives the input's name and shape.
    ASSERT_TRUE(types);
    const Json& input = types->find("inputs")->array().front();
    std::string shape = "[";
    std::uint64_t elements = 1;
    for (const Json& extent : input.find("shape")->array()) {
        // Builds the shape text without its closing bracket; the write below adds it. For [64,
        // 128], shape becomes "[64, 128" and elements 8192.
        shape += (shape.size() > 1 ? ", " : "") + extent.number_literal();
        elements *= std::stoull(extent.number_literal());
    }
    std::string data = "[";
    for (std::uint64_t e = 0; e < elements; ++e) data += e ? ", 0.5" : "0.5";
    const std::string inputs_path = (folder.path / "inputs.json").string();
    // Writes one object keyed by the input's name, holding its shape and a data array of 0.5s.
    std::ofstream(inputs_path) << "{\"" << input.find("name")->string() << "\": {\"shape\": " << shape
                               << "], \"data\": " << data << "]}}";
    const Outcome outcome = run({"run", directory, "--inputs", inputs_path}, "");
    ASSERT_EQ(outcome.status, 0) << outcome.standard_error;
    EXPECT_NE(outcome.standard_output.find("\"data\": [0.345703125, 0.345703125"), std::string::npos)
        << outcome.standard_output.substr(0, 200);

    // Removing one tile's rows file makes run fail as an input error (status 1) naming that path.
    std::filesystem::remove(folder.path / "tile-0.rows");
    const Outcome missing = run({"run", directory}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.standard_error,
              "error: input: cannot open \"" + (folder.path / "tile-0.rows").string() + "\": No such file or directory\n");

    // A single tile file given with --seed is a usage error, since --inputs, --seed and
    // --max-steps need a compiled folder.
    const Outcome tile_file = run({"run", std::string(VEKC_EXAMPLES) + "/tile7.tile.json", "--seed", "1"}, "");
    EXPECT_EQ(tile_file.status, 2);
    EXPECT_EQ(tile_file.standard_error, "vekc: options --inputs, --seed and --max-steps of command run need a compiled directory\n"
                                        "Try 'vekc --help' for more information.\n");
}

}  // namespace
}  // namespace vekc
