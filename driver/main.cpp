// vekc: the command-line driver of the codegen pipeline.
#include <iostream>
#include <string_view>
#include <vector>

#include "vekc/commands.hpp"
#include "vekc/pipeline.hpp"

int main(int argc, char** argv) {
    // vekc writes whole blocks of its own; the streams need not keep in step with C stdio.
    std::ios::sync_with_stdio(false);
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    vekc::keep_programs_until_exit();
    vekc::warm_memory_for_lowerings();
    return vekc::run_vekc(arguments, std::cin, std::cout, std::cerr);
}
