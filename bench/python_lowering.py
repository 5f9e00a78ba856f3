#!/usr/bin/python3
"""Tile lowering of the road graph called from Python, against the same calls from C++.

Usage: python_lowering.py [--tiles N] [--rounds R] [--runs K] [--cpp PATH]
With PYTHONPATH naming the folder of the built module and PATH (--cpp) the road_lowering program
of the same build, each of R rounds times K calls of lower_to_tiles from C++ (in that program)
and then K from Python, so that both sides share whatever else the machine is doing. Prints each
side's fastest and median time of one call. Each side makes one untimed call first, and the
program is freed outside the timed part.
"""

import argparse
import subprocess
import time

from codegen import graph, low, mid


def planned_road(tiles):
    g = graph.ComputeGraph()
    x = g.host_input("x", [64, 128])
    w = g.parameter("w", [128, 256])
    g.set_outputs([g.gelu(g.gemm(x, w))])
    rows = mid.TensorFormat(mid.Precision.F16, mid.Layout.row_sharded(tiles))
    config = mid.LoweringConfig(tiles).with_input(x, rows).with_input(w, rows)
    return mid.lower(g, config, mid.ToyCostModel())


def report(side, tiles, shards, times):
    ordered = sorted(times)
    print(f"{side:7} road graph, {tiles} tiles, {shards} shards, {len(times)} calls: "
          f"fastest {ordered[0]:.3f} ms, median {ordered[len(ordered) // 2]:.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpp", help="the road_lowering program that times the C++ calls")
    options = parser.parse_args()

    planned = planned_road(options.tiles)
    config = low.LowLoweringConfig(options.tiles)
    python_times, cpp_times = [], []
    shards = 0
    low.lower_to_tiles(planned, config)  # untimed, as the C++ side's first call
    for _ in range(options.rounds):
        if options.cpp:
            output = subprocess.run([options.cpp, str(options.tiles), str(options.runs)], check=True,
                                    capture_output=True, text=True).stdout
            times_line = next(line for line in output.splitlines() if line.startswith("times_ms:"))
            cpp_times += [float(t) for t in times_line.split()[1:]]
        for _ in range(options.runs):
            start = time.perf_counter()
            program = low.lower_to_tiles(planned, config)
            stop = time.perf_counter()
            shards = len(program.shards)
            del program
            python_times.append((stop - start) * 1000)
    if cpp_times:
        report("C++", options.tiles, shards, cpp_times)
    report("Python", options.tiles, shards, python_times)


if __name__ == "__main__":
    main()
