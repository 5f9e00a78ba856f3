// The whole machine timed: an example compiled in memory as vekc check --machine compiles it,
// then run on the machine (and, for comparison, simulated) several times; prints the figures.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "codegen/place/placement.hpp"
#include "codegen/sim/simulator.hpp"
#include "vek_emulator/machine.hpp"
#include "vekc/pipeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Gives a steady-clock duration as fractional milliseconds, so runs shorter than a millisecond
// keep their precision.
double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Plans and lowers the example as vekc check does, times placement plus image emission once, then
// times the machine and the simulator over `runs` runs, keeping the fastest of each. It returns 1
// at the first stage that fails and 0 after printing.
int time_example(const std::string& name, std::uint16_t tiles, int runs) {
    vekc::Invocation invocation;
    invocation.command = "check";
    invocation.file = std::string(CODEGEN_SOURCE_DIR) + "/examples/" + name;
    invocation.tiles = tiles;
    std::ifstream file(invocation.file);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto planned = vekc::plan_graph_file(invocation, text);
    // Each failure prints its message and yields 1 through the comma operator.
    if (!planned) return std::fprintf(stderr, "%s does not plan\n", name.c_str()), 1;
    auto program = vekc::lower_planned_graph(*planned);
    if (!program) return std::fprintf(stderr, "%s does not lower\n", name.c_str()), 1;
    // Timing starts after lowering, so compile_ms covers only placement and machine_image.
    const auto start_image = Clock::now();
    auto placement = codegen::place::place(*program, invocation.machine);
    if (!placement) return std::fprintf(stderr, "%s does not place\n", name.c_str()), 1;
    auto image = vek_emulator::machine_image(*program, *placement);
    if (!image) return std::fprintf(stderr, "%s: %s\n", name.c_str(), image.error().c_str()), 1;
    const double compile_ms = milliseconds(Clock::now() - start_image);
    std::vector<std::pair<std::string, codegen::graph::TensorShape>> shapes;
    std::vector<codegen::sim::HostTensor> inputs;
    for (const auto& input : image->inputs) shapes.emplace_back(input.name, input.shape);
    // Seed 0 makes the inputs the same on every invocation; the simulator takes them by name, the
    // machine as a vector in the image's input order.
    const codegen::sim::TensorMap tensors = codegen::sim::random_inputs(shapes, 0);
    for (const auto& [input, shape] : shapes) inputs.push_back(tensors.at(input));

    // Each minimum starts at 1e300 so the first run sets it; main passes at least one run, so
    // every printed figure was measured.
    double machine_best = 1e300;
    double machine_cpu_best = 1e300;
    double simulator_best = 1e300;
    std::uint64_t words = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        // Processor time is taken beside wall time; the two differ where the run waits or keeps
        // more than one thread busy.
        const std::clock_t cpu_start = std::clock();
        const auto result = vek_emulator::run_machine(*image, inputs);
        machine_cpu_best = std::min(machine_cpu_best, 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
        machine_best = std::min(machine_best, milliseconds(Clock::now() - start));
        // Both timings are recorded before the result is checked, so a failed run has already
        // updated the minima.
        if (!result) return std::fprintf(stderr, "%s: %s\n", name.c_str(), to_string(result.error()).c_str()), 1;
        words = result->words;
        const auto simulated_start = Clock::now();
        const auto simulated = codegen::sim::simulate(*program, tensors);
        simulator_best = std::min(simulator_best, milliseconds(Clock::now() - simulated_start));
        // A simulator failure returns 1 without a message.
        if (!simulated) return 1;
    }
    std::printf("%-24s %3u tiles: placement and emission %6.1f ms, machine %7.1f ms (CPU %7.1f ms, %llu words), "
                "simulator %7.1f ms\n",
                name.c_str(), tiles, compile_ms, machine_best, machine_cpu_best, static_cast<unsigned long long>(words),
                simulator_best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument, which the max raises to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int failed = 0;
    // Both examples always run; the OR of their 0 or 1 results makes the exit status 1 if either
    // fails.
    failed |= time_example("road.graph.json", 16, runs);
    failed |= time_example("layer_stack.graph.json", 64, runs);
    return failed;
}
