#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How many CPUs this process may use, and so how many io threads serve it: the
// CPUs of its affinity mask (taskset, a container's cpuset), or its cgroup CPU
// quota rounded up when that is smaller (a container's or a unit's CPU limit).
// Threads beyond that only take turns on the same CPUs.
//
//   IoThreads t = ChooseIoThreads(setting, ReadCpuLimits());
//   // t.count, and t.reason for the log: "CPU affinity allows 4 of 8 CPUs"
namespace brindle::common {

// The texts and counts the choice is made from.
struct CpuLimits {
    unsigned affinity = 0;  // CPUs in the affinity mask; 0: unknown
    unsigned online = 0;    // CPUs the machine has online; 0: unknown
    // cgroup v2: cpu.max ("<quota> <period>" or "max <period>") of the process's
    // cgroup and of each ancestor that has the file.
    std::vector<std::string> cpuMax;
    // cgroup v1: cpu.cfs_quota_us ("-1": none) and cpu.cfs_period_us, read alike.
    struct Cfs {
        std::string quota;
        std::string period;
    };
    std::vector<Cfs> cfs;
};

struct IoThreads {
    unsigned count = 1;
    std::string reason;  // for the start-up log, e.g. "cgroup CPU quota 2.5 CPUs"
};

// `setting` above 0 is the count ("set by ioThreads"); 0 chooses from the limits:
// the smaller of the affinity mask's CPUs and the lowest quota rounded up, at
// least 1. Texts that are not a quota (unreadable, "max", "-1", a period of 0)
// set no limit.
IoThreads ChooseIoThreads(int64_t setting, const CpuLimits& limits);

// The cgroup directories of the process, from the texts of /proc/self/mountinfo
// and /proc/self/cgroup; empty where the hierarchy is not mounted.
struct CgroupDirs {
    std::string v2;       // the unified hierarchy's directory of the process
    std::string v2Mount;  // where that hierarchy is mounted
    std::string v1;       // the v1 "cpu" controller's directory of the process
    std::string v1Mount;
};
CgroupDirs FindCgroupDirs(std::string_view mountinfo, std::string_view cgroup);

// This process's limits, read from the system.
CpuLimits ReadCpuLimits();

}  // namespace brindle::common
