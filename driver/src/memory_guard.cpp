// The memory budget of a lowering: the least that the machine, the process's limits and its
// control group leave.
#include "vekc/memory_guard.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vekc {

namespace {

// The whole of a small text file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return text;
}

// The whole number at the start of `text`, and the rest of the text after it.
std::optional<std::pair<std::uint64_t, std::string_view>> leading_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc()) return std::nullopt;
    return std::pair{value, std::string_view(parsed.ptr, text.data() + text.size())};
}

// The rest of the line of `text` that starts with `key`, or nothing.
std::optional<std::string_view> line_after(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(key)) return line.substr(key.size());
        at = end + 1;
    }
    return std::nullopt;
}

// A limit file's value (a number of bytes and a newline), or nothing for "max" and anything else.
std::optional<std::uint64_t> bytes_in(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto number = leading_number(*text);
    if (!number || (!number->second.empty() && number->second != "\n")) return std::nullopt;
    return number->first;
}

// The `KEY N` figure of a memory.stat text, or nothing.
std::optional<std::uint64_t> stat_figure(std::string_view text, std::string_view key) {
    const auto rest = line_after(text, std::string(key) + " ");
    if (!rest) return std::nullopt;
    const auto number = leading_number(*rest);
    if (!number || !number->second.empty()) return std::nullopt;
    return number->first;
}

// The field of a /proc/self/mountinfo line: its mount root and point, file system type and super
// options.
struct Mount {
    std::string_view root;
    std::string_view point;
    std::string_view type;
    std::string_view options;
};

std::optional<Mount> mount_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) return std::nullopt;
    return Mount{fields[3], fields[4], separator[1], separator[3]};
}

bool lists(std::string_view list, std::string_view item) {
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(at, end - at) == item) return true;
        at = end + 1;
    }
    return false;
}

// The folders of group `path` and every group above it, under a hierarchy mounted at `mount`.
void add_folders(std::vector<CgroupFolder>& folders, std::string_view path, const Mount& mount, bool unified) {
    std::string_view relative;
    if (mount.root == "/") {
        relative = path;
    } else if (path == mount.root) {
        relative = "/";
    } else if (path.starts_with(mount.root) && path.substr(mount.root.size()).starts_with('/')) {
        relative = path.substr(mount.root.size());
    } else {
        return;  // The group lies outside what is mounted: its files cannot be found.
    }
    if (!relative.starts_with('/')) return;
    while (relative.size() > 1) {
        folders.push_back(CgroupFolder{std::string(mount.point) + std::string(relative), unified});
        relative = relative.substr(0, std::max<std::size_t>(relative.rfind('/'), 1));
    }
    folders.push_back(CgroupFolder{std::string(mount.point), unified});
}

std::optional<std::uint64_t> least_of(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// What a process limit leaves above the figure `key` of /proc/self/status, or nothing without one.
std::optional<std::uint64_t> limit_room(int resource, const std::optional<std::string>& status, std::string_view key) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t used = status ? kilobytes_figure(*status, key).value_or(0) : 0;
    const std::uint64_t allowed = limit.rlim_cur;
    return allowed > used ? allowed - used : 0;
}

}  // namespace

std::optional<std::uint64_t> kilobytes_figure(std::string_view text, std::string_view key) {
    const auto rest = line_after(text, std::string(key) + ":");
    if (!rest) return std::nullopt;
    const std::size_t at = rest->find_first_not_of(" \t");
    if (at == std::string_view::npos) return std::nullopt;
    const auto number = leading_number(rest->substr(at));
    if (!number || !number->second.starts_with(" kB")) return std::nullopt;
    if (number->first > UINT64_MAX / 1024) return UINT64_MAX;
    return number->first * 1024;
}

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
    return kilobytes_figure(meminfo, "MemAvailable");
}

std::vector<CgroupFolder> cgroup_folders(std::string_view cgroup, std::string_view mountinfo) {
    std::optional<std::string_view> unified_path;
    std::optional<std::string_view> memory_path;
    for (std::size_t at = 0; at < cgroup.size();) {
        std::size_t end = cgroup.find('\n', at);
        if (end == std::string_view::npos) end = cgroup.size();
        const std::string_view line = cgroup.substr(at, end - at);
        at = end + 1;
        // hierarchy:controllers:path
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            unified_path = path;
        } else if (lists(controllers, "memory")) {
            memory_path = path;
        }
    }
    std::optional<Mount> unified_mount;
    std::optional<Mount> memory_mount;
    for (std::size_t at = 0; at < mountinfo.size();) {
        std::size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) end = mountinfo.size();
        const auto mount = mount_of(mountinfo.substr(at, end - at));
        at = end + 1;
        if (!mount) continue;
        if (mount->type == "cgroup2" && !unified_mount) unified_mount = mount;
        if (mount->type == "cgroup" && lists(mount->options, "memory") && !memory_mount) memory_mount = mount;
    }
    std::vector<CgroupFolder> folders;
    if (unified_path && unified_mount) add_folders(folders, *unified_path, *unified_mount, true);
    if (memory_path && memory_mount) add_folders(folders, *memory_path, *memory_mount, false);
    return folders;
}

std::optional<std::uint64_t> cgroup_room(const std::vector<CgroupFolder>& folders) {
    std::optional<std::uint64_t> room;
    for (const CgroupFolder& folder : folders) {
        const auto limit = bytes_in(read_text(folder.path + (folder.unified ? "/memory.max" : "/memory.limit_in_bytes")));
        if (!limit) continue;
        // The group's usage counts the file cache, which the kernel takes back before it stops a
        // process; what it cannot take back is the usage less the inactive file pages.
        std::uint64_t used =
            bytes_in(read_text(folder.path + (folder.unified ? "/memory.current" : "/memory.usage_in_bytes"))).value_or(0);
        if (const auto stat = read_text(folder.path + "/memory.stat")) {
            const std::uint64_t cache = stat_figure(*stat, folder.unified ? "inactive_file" : "total_inactive_file").value_or(0);
            used = used > cache ? used - cache : 0;
        }
        room = least_of(room, *limit > used ? *limit - used : 0);
    }
    return room;
}

std::optional<std::uint64_t> MemoryLimits::least() const {
    return least_of(least_of(machine, address_space), least_of(data, control_group));
}

MemoryLimits memory_limits() {
    MemoryLimits limits;
    if (const auto meminfo = read_text("/proc/meminfo")) limits.machine = meminfo_available(*meminfo);
    const auto status = read_text("/proc/self/status");
    limits.address_space = limit_room(RLIMIT_AS, status, "VmSize");
    limits.data = limit_room(RLIMIT_DATA, status, "VmData");
    const auto cgroup = read_text("/proc/self/cgroup");
    const auto mountinfo = read_text("/proc/self/mountinfo");
    if (cgroup && mountinfo) limits.control_group = cgroup_room(cgroup_folders(*cgroup, *mountinfo));
    return limits;
}

std::optional<std::uint64_t> available_memory() { return memory_limits().least(); }

std::expected<void, io::Failure> check_memory_budget(const codegen::low::ProgramSize& size, std::uint64_t budget) {
    if (size.bytes <= budget) return {};
    return std::unexpected(io::Failure{
        io::Stage::tiles, "the lowered program would take " + std::to_string(size.bytes) + " bytes (" +
                              std::to_string(size.shards) + " shards, " + std::to_string(size.views) +
                              " views), more than the memory budget of " + std::to_string(budget) + " bytes"});
}

}  // namespace vekc
