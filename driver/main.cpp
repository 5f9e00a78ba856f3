// vekc: the command-line driver of the codegen pipeline.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: vekc <command> [options] FILE\n"
    "\n"
    "commands:\n"
    "  plan G     print the mid-level graph of format planning\n"
    "  tiles G    print the low-level program of tile lowering\n"
    "  emit T     print the generated program of a placed tile program\n";

}  // namespace

int main(int argc, char** argv) {
    (void)argv;
    std::fputs(usage.data(), argc > 1 ? stdout : stderr);
    return argc > 1 ? 0 : 2;
}
