/*
 * Works out how many io threads suit the CPUs this process may use. ReadCpuLimits gathers the
 * affinity mask, the online count and the cgroup quota texts, using FindCgroupDirs to locate the
 * process's directories and walking from there up to each mount. ChooseIoThreads then decides from
 * those values alone. Both it and FindCgroupDirs work purely on their arguments, and quota texts
 * stay unparsed until the choice is made.
 */
#include "brindle/internal/common/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "brindle/pkg/types/parseInt.hpp"
#include "brindle/pkg/types/text.hpp"

namespace brindle::common {
namespace {

namespace fs = std::filesystem;

// A quota in CPUs: quota over period, when both are whole numbers above 0.
std::optional<double> quotaOf(std::string_view quota, std::string_view period) {
    // The kernel's files end in a newline, hence the trimming. "250000" over "100000" gives 2.5;
    // "-1" parses but is not above 0, so it means no quota.
    auto q = types::ParseInt(types::TrimSpace(quota));
    auto p = types::ParseInt(types::TrimSpace(period));
    if (q.err || p.err || q.value <= 0 || p.value <= 0) return std::nullopt;
    return static_cast<double>(q.value) / static_cast<double>(p.value);
}

// The lowest quota of all, in CPUs.
std::optional<double> lowestQuota(const CpuLimits& limits) {
    std::optional<double> lowest;
    auto take = [&](std::optional<double> q) {
        // A missing quota leaves the lowest as it is, so "no limit" is not mistaken for 0.
        if (q && (!lowest || *q < *lowest)) lowest = q;
    };
    for (const auto& text : limits.cpuMax) {
        auto fields = types::Split(types::TrimSpace(text), ' ');
        if (fields.size() == 2) take(quotaOf(fields[0], fields[1]));
    }
    for (const auto& cfs : limits.cfs) take(quotaOf(cfs.quota, cfs.period));
    return lowest;
}

// Reads to the end of the stream without asking for the size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty text.
std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process's directory in a hierarchy: its cgroup path under the mount,
// without the part that the mount's root already names. A path outside the
// root (another cgroup namespace) leaves the mount itself.
std::string directoryIn(std::string_view mount, std::string_view root, std::string_view path) {
    // With root "/docker/abc", the path "/docker/abc/x" under mount "/m" becomes "/m/x". The root
    // "/" names nothing to cut off.
    if (root == "/") root = "";
    if (!path.starts_with(root)) return std::string(mount);
    path.remove_prefix(root.size());
    // Joining can double a slash or leave one at the end: "/m" and "/" give "/m//", normalised to
    // "/m/" and trimmed to "/m". upToMount compares paths with the mount, and a trailing slash
    // would make them differ.
    std::string dir = fs::path(std::string(mount) + "/" + std::string(path)).lexically_normal().string();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The directory and each of its ancestors up to the mount, each with the file.
template <class Read>
void upToMount(const std::string& dir, const std::string& mount, Read read) {
    if (dir.empty()) return;
    fs::path at(dir), top = fs::path(mount).lexically_normal();
    for (;;) {
        read(at);
        // Tested after the read, so the mount's own directory is read too. The parent checks end
        // the walk at the file system's root should the mount not be met.
        if (at == top || !at.has_parent_path() || at.parent_path() == at) return;
        at = at.parent_path();
    }
}

unsigned affinityCount() {
    // Sets beyond 1024 CPUs need a larger mask than cpu_set_t.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        // Saved at once, since later library calls may change errno.
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(count);
        if (err != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

IoThreads ChooseIoThreads(int64_t setting, const CpuLimits& limits) {
    // Capped before the cast; a larger setting would wrap to a small count.
    if (setting > 0) return {static_cast<unsigned>(std::min<int64_t>(setting, UINT32_MAX)), "set by ioThreads"};
    // An unknown count is filled in from the other one, and with neither known both become 1.
    const unsigned online = limits.online > 0 ? limits.online : std::max(limits.affinity, 1u);
    const unsigned affinity = limits.affinity > 0 ? limits.affinity : online;
    IoThreads chosen{affinity, fmt::format("CPU affinity allows {} of {} CPUs", affinity, online)};
    if (auto quota = lowestQuota(limits)) {
        const double whole = std::max(1.0, std::ceil(*quota));
        // Strictly below: a quota that rounds up to the affinity count keeps the affinity as the
        // reason. 2.5 CPUs against a mask of 8 gives 3 threads, while the reason shows the
        // unrounded 2.5.
        if (whole < affinity) chosen = {static_cast<unsigned>(whole), fmt::format("cgroup CPU quota {:g} CPUs", *quota)};
    }
    return chosen;
}

CgroupDirs FindCgroupDirs(std::string_view mountinfo, std::string_view cgroup) {
    CgroupDirs dirs;
    std::string v2Root, v1Root;
    // This loop must come first: the paths in the second text can only be placed once mounts and
    // roots are known.
    for (auto line : types::Split(mountinfo, '\n')) {
        auto fields = types::Split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields before the "-" varies, so the type, source and options are
        // counted from the dash, while root and mount point are counted from the start.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const auto options = types::Split(dash[3], ',');
        // The first mount of each kind wins; later ones are ignored.
        if (type == "cgroup2" && dirs.v2Mount.empty()) {
            dirs.v2Mount = fields[4];
            v2Root = fields[3];
        } else if (type == "cgroup" && dirs.v1Mount.empty() &&
                   std::find(options.begin(), options.end(), "cpu") != options.end()) {
            dirs.v1Mount = fields[4];
            v1Root = fields[3];
        }
    }
    for (auto line : types::Split(cgroup, '\n')) {
        // "<id>:<controllers>:<path>"; the unified hierarchy is "0::<path>".
        auto first = line.find(':');
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // Only the first two colons separate, so a path may hold more. The empty piece after the
        // last newline is dropped here.
        if (second == std::string_view::npos) continue;
        const auto controllers = types::Split(line.substr(first + 1, second - first - 1), ',');
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.front().empty()) {
            if (!dirs.v2Mount.empty()) dirs.v2 = directoryIn(dirs.v2Mount, v2Root, path);
        } else if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) {
            if (!dirs.v1Mount.empty()) dirs.v1 = directoryIn(dirs.v1Mount, v1Root, path);
        }
    }
    return dirs;
}

CpuLimits ReadCpuLimits() {
    CpuLimits limits;
    limits.affinity = affinityCount();
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes 0 for unknown.
    limits.online = online > 0 ? static_cast<unsigned>(online) : 0;
    const CgroupDirs dirs = FindCgroupDirs(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup"));
    // An ancestor's quota binds its descendants too, so each level's text is collected.
    upToMount(dirs.v2, dirs.v2Mount, [&](const fs::path& dir) {
        std::error_code ec;
        if (fs::exists(dir / "cpu.max", ec)) limits.cpuMax.push_back(readText(dir / "cpu.max"));
    });
    upToMount(dirs.v1, dirs.v1Mount, [&](const fs::path& dir) {
        std::error_code ec;
        if (fs::exists(dir / "cpu.cfs_quota_us", ec)) {
            limits.cfs.push_back({readText(dir / "cpu.cfs_quota_us"), readText(dir / "cpu.cfs_period_us")});
        }
    });
    return limits;
}

}  // namespace brindle::common
