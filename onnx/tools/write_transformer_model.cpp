// Writes a transformer layer of any size as an exporter writes one (transformer_model.hpp), for
// measuring and checking layers of real models' sizes: the options set the sizes and the kind of
// layer, the last argument names the file.
#include <charconv>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "transformer_model.hpp"

namespace {

// Printed to stdout for -h or --help, and to stderr after every argument mistake.
constexpr std::string_view usage =
    "usage: write_transformer_model [options] FILE\n"
    "Writes a transformer layer model to FILE: input x [batch, tokens, width] (and, for an encoder,\n"
    "mask [batch, 1, tokens, tokens]), output y of x's shape.\n"
    "  --batch N, --tokens N, --width N, --heads N, --hidden N, --layers N\n"
    "                       sizes (defaults 2, 16, 64, 4, 128, 1; width a multiple of heads)\n"
    "  --causal             a decoder's causal mask instead of an encoder's mask input\n"
    "  --unmasked           an encoder without a mask input\n"
    "  --tanh-gelu          GELU in its tanh form (default: its erf form)\n"
    "  --spelled-out-normalization\n"
    "                       layer normalization as ReduceMean, Sub, Pow, ... (default: one node)\n"
    "A block of GPT-2 small's size: --batch 1 --tokens 128 --width 768 --heads 12 --hidden 3072\n"
    "--causal --tanh-gelu --spelled-out-normalization\n";

// Exit status 2 marks a bad command line, which keeps it apart from status 1 for a file that could
// not be written.
int mistake(std::string_view message) {
    std::cerr << "write_transformer_model: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using codegen::onnx::tools::TransformerOptions;
    TransformerOptions options;
    std::string file;
    // Pointers to members let one parsing loop serve all six size options; options.*field writes
    // whichever member the matched name selects.
    const std::pair<std::string_view, std::int64_t TransformerOptions::*> sizes[] = {
        {"--batch", &TransformerOptions::batch},   {"--tokens", &TransformerOptions::tokens},
        {"--width", &TransformerOptions::width},   {"--heads", &TransformerOptions::heads},
        {"--hidden", &TransformerOptions::hidden}, {"--layers", &TransformerOptions::layers}};
    // Options may come in any order, and the single argument that is not an option names the file.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << usage;
            return 0;
        }
        bool taken = false;
        // The names are distinct, so at most one entry matches a given argument.
        for (const auto& [name, field] : sizes) {
            if (argument != name) continue;
            if (i + 1 >= argc) return mistake("option " + std::string(name) + " needs a value");
            const std::string_view value = argv[++i];
            std::int64_t number = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
            // A value is rejected if from_chars fails, if characters are left over (e.g. "12x"),
            // or if it is outside 1 to 65536; "-3" parses but fails the lower bound, and "+3"
            // fails to parse.
            if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || number < 1 || number > 65536) {
                return mistake("invalid " + std::string(name) + " \"" + std::string(value) +
                               "\": expected a whole number from 1 to 65536");
            }
            options.*field = number;
            taken = true;
        }
        if (taken) continue;
        if (argument == "--causal") {
            options.causal = true;
        } else if (argument == "--unmasked") {
            options.masked = false;
        } else if (argument == "--tanh-gelu") {
            options.tanh_gelu = true;
        } else if (argument == "--spelled-out-normalization") {
            options.fused_normalization = false;
        } else if (argument.starts_with('-') || !file.empty()) {
            return mistake("unexpected argument \"" + std::string(argument) + "\"");
        } else {
            file = argument;
        }
    }
    if (file.empty()) return mistake("no file named");
    // Every head must get an equal share of the width: width 768 with 12 heads gives 64 per head,
    // while width 64 with 5 heads is refused.
    if (options.width % options.heads != 0) return mistake("the width must be a multiple of the heads");
    // Binary mode writes the serialized bytes without any newline translation.
    std::ofstream stream(file, std::ios::binary);
    stream << codegen::onnx::tools::transformer_model(options).bytes();
    stream.close();
    // Closing flushes the stream, so a failure to open, write or flush all show up in this single
    // check.
    if (!stream) {
        std::cerr << "write_transformer_model: cannot write " << file << "\n";
        return 1;
    }
    return 0;
}
