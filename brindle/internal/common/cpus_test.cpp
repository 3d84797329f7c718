/*
 * Tables of made-up inputs drive the two functions that touch no system state, so the results do
 * not depend on the machine running the tests. One table feeds ChooseIoThreads with counts and
 * quota texts; the other feeds FindCgroupDirs with mountinfo and cgroup texts. Each failed check
 * prints the name of its row.
 */
#include "brindle/internal/common/cpus.hpp"

#include <gtest/gtest.h>

namespace brindle::common {
namespace {

// In the row with an ancestor chain, "max" drops out, 300000 over 100000 gives 3 and 600000 gives
// 6; the lowest, 3, is below the mask's 8 and wins. With 400000 against a mask of 2, the quota of
// 4 changes nothing.
TEST(Cpus, IoThreadsFollowTheAffinityMaskAndTheCgroupQuota) {
    using Cfs = CpuLimits::Cfs;
    struct Case {
        const char* name;
        // 0 leaves the choice to the limits. The row with 16 returns before they are looked at,
        // although its quota of 0.5 would give 1.
        int64_t setting;
        // Members a row leaves out keep their defaults: 0 for an unknown count, an empty list for
        // no quota.
        CpuLimits limits;
        unsigned count;
        // The count alone cannot tell which limit decided: 2 comes from the mask in "pinned" and
        // from the quota in "v1 quota", where 1.5 is rounded up.
        std::string reason;
    } cases[] = {
        {"no cgroup files", 0, {.affinity = 8, .online = 8}, 8, "CPU affinity allows 8 of 8 CPUs"},
        {"pinned", 0, {.affinity = 2, .online = 8}, 2, "CPU affinity allows 2 of 8 CPUs"},
        {"v2 without a quota", 0, {.affinity = 4, .online = 8, .cpuMax = {"max 100000\n"}}, 4,
         "CPU affinity allows 4 of 8 CPUs"},
        {"v2 quota rounded up", 0, {.affinity = 8, .online = 8, .cpuMax = {"250000 100000\n"}}, 3,
         "cgroup CPU quota 2.5 CPUs"},
        {"v2 quota under one CPU", 0, {.affinity = 8, .online = 8, .cpuMax = {"50000 100000\n"}}, 1,
         "cgroup CPU quota 0.5 CPUs"},
        {"quota above the affinity", 0, {.affinity = 2, .online = 8, .cpuMax = {"400000 100000\n"}}, 2,
         "CPU affinity allows 2 of 8 CPUs"},
        {"the lowest of the cgroup and its ancestors", 0,
         {.affinity = 8, .online = 8, .cpuMax = {"max 100000\n", "300000 100000\n", "600000 100000\n"}}, 3,
         "cgroup CPU quota 3 CPUs"},
        {"v1 without a quota", 0, {.affinity = 8, .online = 8, .cfs = {Cfs{"-1\n", "100000\n"}}}, 8,
         "CPU affinity allows 8 of 8 CPUs"},
        {"v1 quota", 0, {.affinity = 8, .online = 8, .cfs = {Cfs{"150000\n", "100000\n"}}}, 2,
         "cgroup CPU quota 1.5 CPUs"},
        {"v1 and v2: the smaller", 0,
         {.affinity = 8, .online = 8, .cpuMax = {"400000 100000"}, .cfs = {Cfs{"200000", "100000"}}}, 2,
         "cgroup CPU quota 2 CPUs"},
        {"unreadable texts set no limit", 0,
         {.affinity = 4, .online = 8, .cpuMax = {"", "garbage", "100000 0"}, .cfs = {Cfs{"", ""}}}, 4,
         "CPU affinity allows 4 of 8 CPUs"},
        {"mask unknown", 0, {.affinity = 0, .online = 6}, 6, "CPU affinity allows 6 of 6 CPUs"},
        {"nothing known", 0, {}, 1, "CPU affinity allows 1 of 1 CPUs"},
        {"the setting wins", 16, {.affinity = 2, .online = 8, .cpuMax = {"50000 100000"}}, 16, "set by ioThreads"},
    };
    for (const auto& c : cases) {
        auto chosen = ChooseIoThreads(c.setting, c.limits);
        EXPECT_EQ(chosen.count, c.count) << c.name;
        EXPECT_EQ(chosen.reason, c.reason) << c.name;
    }
}

TEST(Cpus, CgroupDirectoriesComeFromTheMountsAndTheProcessPaths) {
    // The tmpfs line matches neither kind. The cpuset line has type cgroup but no option that is
    // exactly "cpu", so it must not be taken for the v1 mount. "shared:9" is an optional field
    // that shifts the dash, and the comma in the cpu mount point has to survive.
    const std::string hybrid =
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    struct Case {
        const char* name;
        std::string mountinfo, cgroup;
        // In member order: v2, v2Mount, v1, v1Mount. The two "/docker/abc" rows expect the same
        // directory for different reasons: in one the root uses up the whole path, in the other
        // "/other" lies outside the root and falls back to the mount.
        CgroupDirs want;
    } cases[] = {
        {"unified only", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "0::/system.slice/tvxaws.service\n",
         {"/sys/fs/cgroup/system.slice/tvxaws.service", "/sys/fs/cgroup", "", ""}},
        {"hybrid", hybrid, "4:cpu,cpuacct:/user.slice\n3:cpuset:/\n0::/user.slice/s-1.scope\n",
         {"/sys/fs/cgroup/unified/user.slice/s-1.scope", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/cpu,cpuacct/user.slice",
          "/sys/fs/cgroup/cpu,cpuacct"}},
        {"own namespace: the root", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/\n",
         {"/sys/fs/cgroup", "/sys/fs/cgroup", "", ""}},
        {"mount of a sub-tree", "30 25 0:26 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         "2:cpu:/docker/abc\n", {"", "", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu"}},
        {"path outside the mount's root", "30 25 0:26 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         "2:cpu:/other\n", {"", "", "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu"}},
        {"nothing mounted", "", "0::/\n", {}},
    };
    for (const auto& c : cases) {
        auto dirs = FindCgroupDirs(c.mountinfo, c.cgroup);
        // All four members are compared in each row, so a hierarchy that is not mounted must also
        // stay empty.
        EXPECT_EQ(dirs.v2, c.want.v2) << c.name;
        EXPECT_EQ(dirs.v2Mount, c.want.v2Mount) << c.name;
        EXPECT_EQ(dirs.v1, c.want.v1) << c.name;
        EXPECT_EQ(dirs.v1Mount, c.want.v1Mount) << c.name;
    }
}

}  // namespace
}  // namespace brindle::common
