// Parsing the command line of vekc, and its help text.
#include "vekc/command_line.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

#include "vekc/commands.hpp"

namespace vekc {

namespace {

// Wraps a message as the UsageMistake alternative of CommandLine, which parse returns in place of
// an Invocation.
UsageMistake mistake(std::string message) { return UsageMistake{std::move(message)}; }

// The whole of `text` as an unsigned number of type T, or nothing.
template <class T>
std::optional<T> whole_number(std::string_view text) {
    T value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    // An empty value, as '--tiles=' leaves, is refused here like any other text that is not wholly
    // a number.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

// The whole of `text` as a finite number of at least 0, or nothing.
std::optional<double> tolerance_number(std::string_view text) {
    // from_chars reads 'inf' and 'nan' as numbers, so the isfinite test is what refuses them.
    // Negatives are refused after parsing, so '1e-3' gives 0.001 and '-1' gives nothing.
    double value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The text of one option as given. present is kept apart from value because '--format=' is present
// with an empty value, which each option's own check then reads or refuses.
struct OptionValue {
    std::string_view value;
    bool present = false;
};

// The options that set the machine of the commands that place, with the builder of each.
struct MachineOption {
    std::string_view name;
    std::string_view what;
    codegen::place::MachineDescription (codegen::place::MachineDescription::*with)(std::uint32_t) &&;
};
using codegen::place::MachineDescription;
constexpr std::array<MachineOption, 6> machine_options = {{
    {"--tile-memory", "tile memory", &MachineDescription::with_tile_memory},
    {"--routine-bytes", "routine region", &MachineDescription::with_routine_bytes},
    {"--code-bytes", "code region", &MachineDescription::with_code_bytes},
    {"--row-bytes", "row region", &MachineDescription::with_row_bytes},
    {"--stack-bytes", "stack", &MachineDescription::with_stack_bytes},
    {"--alignment", "alignment", &MachineDescription::with_alignment},
}};

// Parses one command line in two passes: a scan for help and version, then a walk that collects
// each option's raw text, followed by checks that turn those texts into an Invocation. next_ is
// shared by the walk and by take, which advances it past a separate value. failure_ carries the
// mistake a helper found, since the helpers only answer true, false or nothing.
class Parser {
public:
    explicit Parser(std::span<const std::string_view> arguments) : arguments_(arguments) {}

    CommandLine parse() {
        // Help and version win over anything before '--', even an unknown option or command: 'vekc
        // nosuch --bad --help' prints the help. Arguments after '--' are file names, so '--help'
        // there is not a request.
        for (const std::string_view argument : arguments_) {
            if (argument == "--") break;
            if (argument == "-h" || argument == "--help") return HelpRequest{};
            if (argument == "--version") return VersionRequest{};
        }
        std::vector<std::string_view> positional;
        OptionValue tiles;
        OptionValue format;
        OptionValue output;
        OptionValue catalogue;
        OptionValue precision;
        OptionValue seed;
        OptionValue inputs;
        OptionValue atol;
        OptionValue rtol;
        OptionValue max_memory;
        OptionValue max_steps;
        OptionValue exchange;
        OptionValue tile;
        // The machine's settings, in the order of MachineDescription's fields.
        std::array<OptionValue, machine_options.size()> machine;
        bool summary = false;
        bool machine_run = false;
        io::ModelOptions model;
        bool options_ended = false;
        // Repeats, missing values and unknown options stop the walk at once. The form of a value,
        // and whether its option applies to the command, are judged only after the walk, against
        // the command named.
        for (next_ = 0; next_ < arguments_.size();) {
            const std::string_view argument = arguments_[next_++];
            // A lone '-' is the file name for standard input, not an option. After '--' every
            // argument, dashed or not, is positional.
            if (options_ended || argument == "-" || !argument.starts_with('-')) {
                positional.push_back(argument);
            } else if (argument == "--") {
                options_ended = true;
            } else if (auto taken = take(argument, "--tiles", tiles); taken.has_value()) {
                if (!*taken) return failure_;
            } else if (auto taken_format = take(argument, "--format", format); taken_format.has_value()) {
                if (!*taken_format) return failure_;
            } else if (auto taken_output = take(argument, "--output", output); taken_output.has_value()) {
                if (!*taken_output) return failure_;
            } else if (auto taken_catalogue = take(argument, "--catalogue", catalogue); taken_catalogue.has_value()) {
                if (!*taken_catalogue) return failure_;
            } else if (auto taken_precision = take(argument, "--precision", precision); taken_precision.has_value()) {
                if (!*taken_precision) return failure_;
            } else if (auto taken_seed = take(argument, "--seed", seed); taken_seed.has_value()) {
                if (!*taken_seed) return failure_;
            } else if (auto taken_inputs = take(argument, "--inputs", inputs); taken_inputs.has_value()) {
                if (!*taken_inputs) return failure_;
            } else if (auto taken_atol = take(argument, "--atol", atol); taken_atol.has_value()) {
                if (!*taken_atol) return failure_;
            } else if (auto taken_rtol = take(argument, "--rtol", rtol); taken_rtol.has_value()) {
                if (!*taken_rtol) return failure_;
            } else if (auto taken_model = take_model_option(argument, model); taken_model.has_value()) {
                if (!*taken_model) return failure_;
            } else if (auto taken_memory = take(argument, "--max-memory", max_memory); taken_memory.has_value()) {
                if (!*taken_memory) return failure_;
            } else if (auto taken_steps = take(argument, "--max-steps", max_steps); taken_steps.has_value()) {
                if (!*taken_steps) return failure_;
            } else if (auto taken_exchange = take(argument, "--exchange", exchange); taken_exchange.has_value()) {
                if (!*taken_exchange) return failure_;
            } else if (auto taken_tile = take(argument, "--tile", tile); taken_tile.has_value()) {
                if (!*taken_tile) return failure_;
            } else if (auto taken_machine = take_machine_option(argument, machine); taken_machine.has_value()) {
                if (!*taken_machine) return failure_;
            } else if (argument == "--machine") {
                if (machine_run) return mistake("option --machine is given twice");
                machine_run = true;
            } else if (argument == "--summary") {
                if (summary) return mistake("option --summary is given twice");
                summary = true;
            } else if (argument.starts_with("-o")) {
                if (output.present) return mistake("option -o is given twice");
                output.present = true;
                if (argument.size() > 2) {
                    output.value = argument.substr(argument[2] == '=' ? 3 : 2);
                } else if (next_ < arguments_.size()) {
                    output.value = arguments_[next_++];
                } else {
                    return mistake("option -o needs a file name");
                }
            } else {
                // Any other dashed argument ends the parse here, including a known option that is
                // misspelt.
                return mistake("unknown option \"" + std::string(argument) + "\"");
            }
        }

        // The first positional names the command and the second its file; 'help' is accepted as a
        // command that needs no file.
        if (positional.empty()) return mistake("no command given");
        if (positional.front() == "help") return HelpRequest{};
        const Command* command = find_command(positional.front());
        if (command == nullptr) return mistake("unknown command \"" + std::string(positional.front()) + "\"");
        Invocation invocation;
        invocation.command = std::string(command->name);
        // The message names the missing operand from the command's table entry: a 'G' command
        // wants a graph file, and every other command a placed tile program file.
        if (positional.size() < 2) {
            return mistake("command " + invocation.command + " needs a " +
                           (command->operand == "G" ? "graph file" : "placed tile program file") +
                           " (or - for standard input)");
        }
        // A run takes one file, so the first extra positional is named in the message.
        if (positional.size() > 2) return mistake("unexpected argument \"" + std::string(positional[2]) + "\"");
        invocation.file = std::string(positional[1]);

        // 0 is a valid count here; whole_number bounds the count to 65535 by refusing anything
        // past std::uint16_t.
        if (tiles.present) {
            invocation.tiles = whole_number<std::uint16_t>(tiles.value);
            if (!invocation.tiles) {
                return mistake("invalid tile count \"" + std::string(tiles.value) +
                               "\": expected a whole number from 0 to 65535");
            }
        }
        // text is the default, so an explicit '--format text' leaves the invocation as it was.
        if (format.present) {
            if (format.value == "json") {
                invocation.format = OutputFormat::Json;
            } else if (format.value != "text") {
                return mistake("invalid format \"" + std::string(format.value) + "\": expected text or json");
            }
        }
        // -o is refused for commands whose table entry writes no bytes. An empty name, as '-o=' or
        // '--output=' gives, is refused even where -o applies.
        if (output.present) {
            if (!command->writes_bytes) return mistake("option -o does not apply to command " + invocation.command);
            if (output.value.empty()) return mistake("option -o needs a file name");
            invocation.output = std::string(output.value);
        }
        if (invocation.command == "compile" && !invocation.output) {
            return mistake("command compile needs -o DIR, the directory to write");
        }
        // Catalogue and precision apply only to commands whose operand is a graph file. An unknown
        // name is refused with the io library's own message.
        if (catalogue.present) {
            if (command->operand != "G") {
                return mistake("option --catalogue does not apply to command " + invocation.command);
            }
            invocation.catalogue = io::catalogue_named(catalogue.value);
            if (!invocation.catalogue) return mistake(io::invalid_catalogue(catalogue.value));
        }
        if (precision.present) {
            if (command->operand != "G") {
                return mistake("option --precision does not apply to command " + invocation.command);
            }
            invocation.precision = io::precision_policy_named(precision.value);
            if (!invocation.precision) return mistake(io::invalid_precision_policy(precision.value));
        }
        if (seed.present || inputs.present) {
            // When both options are given to another command, the message names --seed.
            const char* option = seed.present ? "--seed" : "--inputs";
            if (invocation.command != "check" && invocation.command != "run") {
                return mistake(std::string("option ") + option + " does not apply to command " + invocation.command);
            }
        }
        if (seed.present) {
            // The seed's range is the whole of std::uint64_t, 0 included.
            invocation.seed = whole_number<std::uint64_t>(seed.value);
            if (!invocation.seed) {
                return mistake("invalid seed \"" + std::string(seed.value) +
                               "\": expected a whole number from 0 to 18446744073709551615");
            }
        }
        if (inputs.present) {
            // Standard input already holds the graph whenever it is read, so '-' is refused for
            // the inputs even when the graph comes from a named file.
            if (inputs.value.empty() || inputs.value == "-") {
                return mistake("option --inputs needs a file name (standard input holds the graph)");
            }
            invocation.inputs = std::string(inputs.value);
        }
        // The rule holds the expected outputs of a test data set, which only a model file's
        // check has; anywhere else the option would be silently ignored.
        for (auto [option, slot, target] : {std::tuple{"--atol", &atol, &invocation.absolute_tolerance},
                                            std::tuple{"--rtol", &rtol, &invocation.relative_tolerance}}) {
            if (!slot->present) continue;
            if (invocation.command != "check") {
                return mistake(std::string("option ") + option + " does not apply to command " + invocation.command);
            }
            if (!io::is_model_file(invocation.file) || !inputs.present) {
                return mistake(std::string("option ") + option +
                               " holds expected outputs, which only a model file's ONNX test data set given with "
                               "--inputs DIR has");
            }
            *target = tolerance_number(slot->value);
            if (!*target) {
                return mistake("invalid tolerance \"" + std::string(slot->value) +
                               "\": expected a finite number of at least 0");
            }
        }
        // Any --shape or --input-format leaves model unlike the default. The message names --shape
        // when any shape was given, and --input-format otherwise.
        if (model != io::ModelOptions{}) {
            if (!io::is_model_file(invocation.file)) {
                return mistake(std::string(model.shapes.empty() ? "option --input-format" : "option --shape") +
                               " applies to model files (*.onnx) only");
            }
            invocation.model = std::move(model);
        }
        // --max-memory and --exchange apply to the same five commands; a budget of 0 bytes passes
        // here.
        if (max_memory.present) {
            if (invocation.command != "tiles" && invocation.command != "check" && invocation.command != "compile" &&
                invocation.command != "memory" && invocation.command != "report") {
                return mistake("option --max-memory does not apply to command " + invocation.command);
            }
            invocation.max_memory = whole_number<std::uint64_t>(max_memory.value);
            if (!invocation.max_memory) {
                return mistake("invalid memory budget \"" + std::string(max_memory.value) +
                               "\": expected a whole number of bytes");
            }
        }
        if (max_steps.present) {
            if (invocation.command != "check" && invocation.command != "run") {
                return mistake("option --max-steps does not apply to command " + invocation.command);
            }
            invocation.max_steps = whole_number<std::uint64_t>(max_steps.value);
            // Unlike --max-memory, a budget of 0 steps is refused, so the smallest budget is 1.
            if (!invocation.max_steps || *invocation.max_steps == 0) {
                return mistake("invalid step budget \"" + std::string(max_steps.value) +
                               "\": expected a whole number of steps from 1 to 18446744073709551615");
            }
        }
        if (exchange.present) {
            // The command is checked before the value, so an invalid exchange given to a command
            // it does not apply to is reported as the command mistake.
            if (invocation.command != "tiles" && invocation.command != "check" && invocation.command != "compile" &&
                invocation.command != "memory" && invocation.command != "report") {
                return mistake("option --exchange does not apply to command " + invocation.command);
            }
            if (exchange.value == "windows") {
                invocation.exchange = codegen::low::ExchangeMode::Windows;
            } else if (exchange.value != "design") {
                return mistake("invalid exchange \"" + std::string(exchange.value) + "\": expected design or windows");
            }
        } else if (io::is_model_file(invocation.file)) {
            // A model moves only what each tile reads; a graph file keeps the design's whole shards.
            invocation.exchange = codegen::low::ExchangeMode::Windows;
        }
        // --machine is settled before the machine options below, which apply to check only when it
        // is given. 'check --tile-memory 4096' alone is refused; with --machine added it is taken.
        if (machine_run) {
            if (invocation.command != "check") return mistake("option --machine does not apply to command " + invocation.command);
            invocation.machine_run = true;
        }
        // Each given setting is applied in machine_options order, calling that option's builder on
        // invocation.machine with the byte count. Settings not given leave the description as it
        // was.
        for (std::size_t i = 0; i < machine.size(); ++i) {
            if (!machine[i].present) continue;
            const MachineOption& option = machine_options[i];
            if (invocation.command != "compile" && invocation.command != "memory" && invocation.command != "report" &&
                !invocation.machine_run) {
                return mistake("option " + std::string(option.name) + " does not apply to command " + invocation.command);
            }
            // The limit is std::uint32_t, so '4294967296' is refused while '0' passes.
            const auto bytes = whole_number<std::uint32_t>(machine[i].value);
            if (!bytes) {
                return mistake("invalid " + std::string(option.what) + " \"" + std::string(machine[i].value) +
                               "\": expected a whole number from 0 to 4294967295");
            }
            // The builders are &&-qualified, so the description is moved into the call and the
            // description it returns is assigned back.
            invocation.machine = (std::move(invocation.machine).*option.with)(*bytes);
        }
        // --tile applies to report alone, and the tile number is not held to the tile count here.
        if (tile.present) {
            if (invocation.command != "report") return mistake("option --tile does not apply to command " + invocation.command);
            invocation.tile = whole_number<std::uint16_t>(tile.value);
            if (!invocation.tile) {
                return mistake("invalid tile \"" + std::string(tile.value) + "\": expected a whole number from 0 to 65535");
            }
        }
        // Whether --summary is allowed comes from each command's table entry, not from its name.
        if (summary) {
            if (!command->summarizes) return mistake("option --summary does not apply to command " + invocation.command);
            invocation.summary = true;
        }
        return invocation;
    }

private:
    // Takes `--name value` or `--name=value` into `slot`: nothing when `argument` is another
    // option, false (with failure_ set) for a missing value or a repeated option.
    std::optional<bool> take(std::string_view argument, std::string_view name, OptionValue& slot) {
        if (!argument.starts_with(name)) return std::nullopt;
        const std::string_view rest = argument.substr(name.size());
        if (!rest.empty() && rest.front() != '=') return std::nullopt;
        if (slot.present) {
            failure_ = mistake("option " + std::string(name) + " is given twice");
            return false;
        }
        slot.present = true;
        if (!rest.empty()) {
            slot.value = rest.substr(1);
        } else if (next_ < arguments_.size()) {
            // The next argument is taken as the value whatever it looks like, so '--output
            // --tiles' names a file '--tiles'.
            slot.value = arguments_[next_++];
        } else {
            failure_ = mistake("option " + std::string(name) + " needs a value");
            return false;
        }
        return true;
    }

    // Takes one of the machine's options into its slot.
    std::optional<bool> take_machine_option(std::string_view argument,
                                            std::array<OptionValue, machine_options.size()>& slots) {
        // The slot index follows machine_options, which keeps the parse's array aligned with the
        // builders applied later. A repeat of one machine option is refused by take through its
        // slot.
        for (std::size_t i = 0; i < machine_options.size(); ++i) {
            if (auto taken = take(argument, machine_options[i].name, slots[i]); taken.has_value()) return taken;
        }
        return std::nullopt;
    }

    // Takes `--shape` or `--input-format`, which may be given once per model input, into `model`.
    std::optional<bool> take_model_option(std::string_view argument, io::ModelOptions& model) {
        for (const auto& [name, add] : {std::pair{std::string_view("--shape"), &io::add_shape_option},
                                        std::pair{std::string_view("--input-format"), &io::add_format_option}}) {
            OptionValue value;
            auto taken = take(argument, name, value);
            if (!taken) continue;
            if (!*taken) return false;
            if (auto added = add(model, value.value); !added) {
                failure_ = mistake(std::move(added.error()));
                return false;
            }
            return true;
        }
        return std::nullopt;
    }

    // Views into the caller's arguments, which must outlive the parser; the file, output and
    // inputs names are copied into std::string in the Invocation.
    std::span<const std::string_view> arguments_;
    // Index of the next argument to read. The walk advances it, and so does take when it consumes
    // a separate value.
    std::size_t next_ = 0;
    // Set by a helper just before it returns false, and read only then.
    UsageMistake failure_;
};

}  // namespace

// A fresh Parser per call, so no cursor or failure carries over between command lines.
CommandLine parse_command_line(std::span<const std::string_view> arguments) { return Parser(arguments).parse(); }

std::string help_text() {
    std::string text =
        "usage: vekc <command> [options] FILE\n"
        "\n"
        "Runs the codegen pipeline on FILE up to one stage and prints its result.\n"
        "FILE is a graph file (*.graph.json, G below) or a placed tile program file\n"
        "(*.tile.json, T below); '-' reads standard input. A model file (*.onnx) may\n"
        "stand wherever a graph file does: it is imported into a compute graph first.\n"
        "\n"
        "commands:\n";
    // Each command's line pads '  NAME OPERAND' to at least 13 characters, and to two spaces past
    // it when longer, so the summaries begin in one column. A head of 9 characters gets four
    // spaces.
    for (const Command& command : commands()) {
        std::string head = "  " + std::string(command.name) + " " + std::string(command.operand);
        head.resize(std::max<std::size_t>(head.size() + 2, 13), ' ');
        text += head + std::string(command.summary) + "\n";
    }
    // 'run DIR' is written out by hand with the same 13-character head, since its operand is a
    // directory rather than a graph or tile file.
    text += "  run DIR    the outputs of the directory compile wrote, run on the whole\n"
            "             machine, as a tensor file\n";
    text +=
        "\n"
        "options:\n"
        "  --tiles N           the tile count, 0 to 65535 (default: the graph file's\n"
        "                      \"tile_count\")\n"
        "  --format text|json  the printed form (default: text)\n"
        "  --summary           tiles only: print the program's counts instead of it\n"
        "  --catalogue default|extended\n"
        "                      graph commands: the operator catalogue planning starts\n"
        "                      from; extended adds additions and attention whose\n"
        "                      broadcast operands are replicated (default: default for\n"
        "                      graph files, extended for model files; a graph file's\n"
        "                      \"operator_candidates\" replace either)\n"
        "  --precision model|any|f16|f8\n"
        "                      graph commands: how low planning may go in precision;\n"
        "                      model keeps every value at least at its element type's\n"
        "                      precision (a graph file's: its widest input format's),\n"
        "                      any lets the cost model choose, f16 and f8 allow down\n"
        "                      to that precision (default: any for graph files, model\n"
        "                      for model files)\n"
        "  --shape NAME=D0,D1,...\n"
        "                      model files: a fixed shape for input NAME, in place of\n"
        "                      its declared one (once per input)\n"
        "  --input-format NAME=PRECISION,LAYOUT\n"
        "                      model files: the format input NAME arrives in (default:\n"
        "                      its element type's precision, replicated); PRECISION is\n"
        "                      F32, F16 or F8F143:E, LAYOUT row_sharded, head_sharded,\n"
        "                      replicated, amp_output, amp_left:INNER or amp_right:INNER\n"
        "  --max-memory BYTES  tiles, check, compile, memory and report: refuse a lowering\n"
        "                      whose program would take more bytes (default: the memory\n"
        "                      available)\n"
        "  --max-steps N       check and run DIR: the most steps the run may take (one per\n"
        "                      element computed or moved, per instruction word on the\n"
        "                      machine; default 10000000000, about ten minutes): check\n"
        "                      refuses a graph whose evaluation would take more before it\n"
        "                      starts, the machine stops when it has taken that many\n"
        "  --exchange design|windows\n"
        "                      tiles, check, compile, memory and report: how lowering\n"
        "                      moves data between tiles; windows copies only the\n"
        "                      windows each tile reads (default: windows for model\n"
        "                      files, design, whole shards, for graph files)\n"
        "  -o FILE             emit: also write the generated bytes, raw, to FILE;\n"
        "                      compile: the directory to write (needed; missing, empty\n"
        "                      or holding a program compiled there before); report:\n"
        "                      the page's file (default: standard output). A file is\n"
        "                      replaced whole or not at all, and only a regular one\n"
        "                      is replaced\n"
        "  --tile T            report only: also show tile T's memory (the tile with the\n"
        "                      highest peak is always shown)\n"
        "  --machine           check only: also compile the program, run every tile's\n"
        "                      code on the whole machine and compare each output with\n"
        "                      the simulator's bit for bit; the machine options apply\n"
        "  --seed S            check and run DIR: the seed of the random inputs\n"
        "                      (default: 0)\n"
        "  --inputs FILE       check and run DIR: a tensor file, {\"NAME\": {\"shape\": [...],\n"
        "                      \"data\": [...]}}, with one tensor per graph input, or\n"
        "                      for a model file an ONNX test data set directory,\n"
        "                      whose outputs are also held to ONNX's tolerance\n"
        "  --atol A, --rtol R  check of a model file with a test data set: hold each\n"
        "                      output element to |simulated - expected| <= A + R *\n"
        "                      |expected| (default: ONNX's own, 1e-7 and 1e-3)\n"
        "  --tile-memory BYTES compile, memory, report and check --machine: the bytes of\n"
        "                      one tile's memory (default: 2097152); the data region\n"
        "                      grows with it\n"
        "  --routine-bytes, --code-bytes, --row-bytes, --stack-bytes BYTES\n"
        "                      compile, memory, report and check --machine: the\n"
        "                      routine, code and row regions from address 0 and the\n"
        "                      stack at the top (default: 16384, 262144, 131072 and\n"
        "                      1024)\n"
        "  --alignment BYTES   compile, memory, report and check --machine: the\n"
        "                      alignment of every shard (default: 8)\n"
        "  -h, --help          print this help and exit\n"
        "  --version           print the version and exit\n"
        "\n"
        "Exit status: 0 on success, 1 when the input or a stage fails (and for memory\n"
        "when a tile does not fit), 2 for a usage mistake. A failing run prints only\n"
        "its error: 'error: STAGE: TEXT' on standard error or, with --format json,\n"
        "{\"error\": {\"stage\": STAGE, \"text\": TEXT}} on standard output. STAGE is input (the file itself; TEXT names the place),\n"
        "import (a model that cannot be expressed as a compute graph), graph, plan,\n"
        "tiles, emit, run (the emulator, or a fault of the whole machine), check\n"
        "(numbers outside their tolerance, a fault the simulator found, or a machine\n"
        "output that differs from the simulator's), place (a program that does not\n"
        "fit the machine) or output (an -o file or directory that cannot be written).\n";
    return text;
}

}  // namespace vekc
