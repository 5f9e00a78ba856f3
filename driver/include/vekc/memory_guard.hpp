// The memory budget of a lowering: refused before anything is allocated when it would not fit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/io/failure.hpp"
#include "codegen/low/program_size.hpp"

namespace vekc {

namespace io = codegen::io;

// What each limit on this process's memory leaves it now, in bytes; a limit that is not set, or
// cannot be read, is nothing. Batch systems and containers bound a process by its limits or its
// control group rather than by the machine, and a lowering that runs into any of them is stopped
// (an allocation fails, or the kernel ends the process), so the budget is the least of them.
struct MemoryLimits {
    // The memory the machine has available (MemAvailable of /proc/meminfo).
    std::optional<std::uint64_t> machine;
    // The address-space limit (RLIMIT_AS, `ulimit -v`) less the address space in use (VmSize).
    std::optional<std::uint64_t> address_space;
    // The data limit (RLIMIT_DATA, `ulimit -d`) less the private writable memory in use (VmData).
    std::optional<std::uint64_t> data;
    // The least that the memory limit of the process's control group, or of a group above it,
    // leaves above that group's usage (cgroup v2 memory.max and memory.current, v1
    // memory.limit_in_bytes and memory.usage_in_bytes).
    std::optional<std::uint64_t> control_group;

    // The least of the figures present, or nothing when none is.
    std::optional<std::uint64_t> least() const;

    friend bool operator==(const MemoryLimits&, const MemoryLimits&) = default;
};

// The limits of this process as the system gives them now.
MemoryLimits memory_limits();

// The bytes this process may still take: memory_limits().least().
std::optional<std::uint64_t> available_memory();

// The figure of a `KEY: N kB` line of a /proc text (meminfo, status), in bytes, or nothing when
// the text holds no such line.
std::optional<std::uint64_t> kilobytes_figure(std::string_view text, std::string_view key);

// The MemAvailable figure of a /proc/meminfo text, in bytes, or nothing when it holds none.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// A control group's folder and the names of its limit and usage files.
struct CgroupFolder {
    std::string path;
    // cgroup v2: memory.max and memory.current; v1: memory.limit_in_bytes and memory.usage_in_bytes.
    bool unified = true;

    friend bool operator==(const CgroupFolder&, const CgroupFolder&) = default;
};

// The folders of the process's memory control group and of every group above it, the nearest
// first, found from the texts of /proc/self/cgroup and /proc/self/mountinfo: the cgroup v2
// hierarchy where one is mounted, and the v1 memory controller's where it is mounted.
std::vector<CgroupFolder> cgroup_folders(std::string_view cgroup, std::string_view mountinfo);

// What the limits of `folders` leave, as MemoryLimits::control_group: a limit file holding "max",
// or a folder whose files cannot be read, sets no limit.
std::optional<std::uint64_t> cgroup_room(const std::vector<CgroupFolder>& folders);

// Refuses, as a `tiles` failure naming both figures, a lowering whose predicted program (`size`,
// from codegen::low::predict_program_size) takes more than `budget` bytes.
std::expected<void, io::Failure> check_memory_budget(const codegen::low::ProgramSize& size, std::uint64_t budget);

}  // namespace vekc
