// The process's memory as Linux reports it, for the benchmarks' counters.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace codegen::bench {

// A field of /proc/self/status in bytes (VmHWM: the peak resident set, VmRSS: the current one),
// or 0 where unknown.
inline std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
}

inline std::uint64_t peak_resident_bytes() { return status_bytes("VmHWM:"); }
inline std::uint64_t resident_bytes() { return status_bytes("VmRSS:"); }

// Lets the peak resident set of one benchmark start from what the process holds now.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace codegen::bench
