// The memory budget: the figures of the machine, the process's limits and its control group, and the refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "vekc/memory_guard.hpp"

namespace vekc {
namespace {

TEST(MemoryGuard, TheAvailableMemoryIsReadFromItsLineInKilobytes) {
    const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
        {"MemTotal:       32000000 kB\nMemFree:  100 kB\nMemAvailable:   18677500 kB\n", std::uint64_t{18677500} * 1024},
        {"MemAvailable: 0 kB\n", 0u},
        {"MemTotal: 100 kB\n", std::nullopt},
        {"XMemAvailable: 100 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"MemAvailable: 100 MB\n", std::nullopt},
        {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
        {"MemAvailable: 18014398509481984 kB\n", 18446744073709551615u},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(meminfo_available(text), bytes) << text;
}

TEST(MemoryGuard, AProgramOverItsBudgetIsATilesFailure) {
    EXPECT_TRUE(check_memory_budget(codegen::low::predict_program_size(codegen::mid::MidGraph{}, 4), 0).has_value());
    codegen::mid::MidGraph one_value;
    one_value.values.resize(1);
    const auto refused = check_memory_budget(codegen::low::predict_program_size(one_value, 4), 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, codegen::io::Stage::tiles);
    EXPECT_TRUE(refused.error().text.starts_with("the lowered program would take ")) << refused.error().text;
    EXPECT_TRUE(refused.error().text.ends_with(" bytes (4 shards, 0 views), more than the memory budget of 10 bytes"))
        << refused.error().text;
}

TEST(MemoryGuard, ProcessFiguresAreReadFromTheirLinesWithTabs) {
    const std::string status = "Name:\tvekc\nVmPeak:\t    4000 kB\nVmSize:\t    3892 kB\nVmData:\t     424 kB\n";
    EXPECT_EQ(kilobytes_figure(status, "VmSize"), std::uint64_t{3892} * 1024);
    EXPECT_EQ(kilobytes_figure(status, "VmData"), std::uint64_t{424} * 1024);
    EXPECT_EQ(kilobytes_figure(status, "VmStk"), std::nullopt);
    EXPECT_EQ(kilobytes_figure(status, "Vm"), std::nullopt);
}

TEST(MemoryGuard, ControlGroupFoldersAreFoundFromTheGroupAndItsMounts) {
    const std::string unified_mount = "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
    const std::string hybrid_mounts =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string container_mount = "600 500 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n";
    const auto v2 = [](std::string path) { return CgroupFolder{std::move(path), true}; };
    const auto v1 = [](std::string path) { return CgroupFolder{std::move(path), false}; };
    const std::vector<std::tuple<std::string, std::string, std::vector<CgroupFolder>>> cases = {
        {"0::/user.slice/app.scope\n", unified_mount,
         {v2("/sys/fs/cgroup/user.slice/app.scope"), v2("/sys/fs/cgroup/user.slice"), v2("/sys/fs/cgroup")}},
        {"0::/\n", unified_mount, {v2("/sys/fs/cgroup")}},
        {"9:name=systemd:/\n4:memory:/jobs/42\n1:cpu:/\n0::/\n", hybrid_mounts,
         {v2("/sys/fs/cgroup/unified"), v1("/sys/fs/cgroup/memory/jobs/42"), v1("/sys/fs/cgroup/memory/jobs"),
          v1("/sys/fs/cgroup/memory")}},
        {"4:cpu,memory:/a\n", hybrid_mounts, {v1("/sys/fs/cgroup/memory/a"), v1("/sys/fs/cgroup/memory")}},
        // A mount of part of the hierarchy: paths below its root are found, others are not.
        {"0::/docker/abc/job\n", container_mount, {v2("/sys/fs/cgroup/job"), v2("/sys/fs/cgroup")}},
        {"0::/docker/abc\n", container_mount, {v2("/sys/fs/cgroup")}},
        {"0::/docker/abcd\n", container_mount, {}},
        {"0::/other\n", container_mount, {}},
        {"0::/a\n", "", {}},
        {"", unified_mount, {}},
        {"0::relative\n", unified_mount, {}},
        {"garbage\n", "garbage - without fields\n", {}},
    };
    for (const auto& [cgroup, mountinfo, folders] : cases) {
        EXPECT_EQ(cgroup_folders(cgroup, mountinfo), folders) << cgroup << mountinfo;
    }
}

TEST(MemoryGuard, ControlGroupRoomIsTheLeastLimitLessWhatCannotBeReclaimed) {
    const std::filesystem::path root =
        std::filesystem::path(testing::TempDir()) / ("vekc_cgroup_" + std::to_string(::getpid()));
    const auto write = [&](const std::string& file, const std::string& text) {
        std::filesystem::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    // The job itself has no limit; its parent leaves 1000000 - (500000 - 100000 inactive file
    // pages); the machine slice (v1) leaves a little more.
    write("job/memory.max", "max\n");
    write("job/memory.current", "300000\n");
    write("memory.max", "1000000\n");
    write("memory.current", "500000\n");
    write("memory.stat", "anon 350000\nfile 150000\ninactive_file 100000\n");
    write("v1/memory.limit_in_bytes", "800000\n");
    write("v1/memory.usage_in_bytes", "90000\n");
    write("v1/memory.stat", "inactive_file 5\ntotal_inactive_file 0\n");
    write("unlimited/memory.limit_in_bytes", "9223372036854771712\n");
    write("full/memory.max", "1000\n");
    write("full/memory.current", "4096\n");
    const auto at = [&](const std::string& folder, bool unified) {
        return CgroupFolder{(root / folder).string(), unified};
    };
    EXPECT_EQ(cgroup_room({at("job", true), at("", true)}), 600000u);
    EXPECT_EQ(cgroup_room({at("job", true), at("", true), at("v1", false)}), 600000u);
    EXPECT_EQ(cgroup_room({at("v1", false)}), 710000u);
    EXPECT_EQ(cgroup_room({at("unlimited", false)}), 9223372036854771712u);
    EXPECT_EQ(cgroup_room({at("full", true), at("", true)}), 0u);
    EXPECT_EQ(cgroup_room({at("job", true), at("missing", true)}), std::nullopt);
    EXPECT_EQ(cgroup_room({}), std::nullopt);
    std::filesystem::remove_all(root);
}

TEST(MemoryGuard, TheBudgetIsTheLeastLimitPresent) {
    EXPECT_EQ(MemoryLimits{}.least(), std::nullopt);
    EXPECT_EQ((MemoryLimits{5, std::nullopt, std::nullopt, std::nullopt}.least()), 5u);
    EXPECT_EQ((MemoryLimits{5, 7, 3, 9}.least()), 3u);
    EXPECT_EQ((MemoryLimits{std::nullopt, std::nullopt, std::nullopt, 0}.least()), 0u);
    EXPECT_EQ((MemoryLimits{100, 40, std::nullopt, 60}.least()), 40u);
}

}  // namespace
}  // namespace vekc
