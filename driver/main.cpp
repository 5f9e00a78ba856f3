// vekc: the command-line driver of the codegen pipeline.
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "vekc/commands.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const vekc::Outcome outcome = vekc::run_vekc(arguments, std::cin);
    // Everything was produced before anything is written, so a failing run prints only its error.
    const auto write = [](const std::string& text, std::FILE* stream) {
        return text.empty() || (std::fwrite(text.data(), 1, text.size(), stream) == text.size());
    };
    const bool printed = write(outcome.standard_output, stdout) && std::fflush(stdout) == 0;
    write(outcome.standard_error, stderr);
    if (!printed) {
        std::fputs("error: cannot write to standard output\n", stderr);
        return 1;
    }
    return outcome.status;
}
