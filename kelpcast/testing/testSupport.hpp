#pragma once

// Helpers for tests and benchmarks that run the real kelpcast binary.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelpcast::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);  // empty when absent
bool Exists(const std::string& path);

// Waits (bounded) until `condition` holds; false when it never did.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

struct RunResult {
    int exitStatus = -1;  // -1 when the process did not end normally
    bool timedOut = false;  // killed at the deadline
    std::string out;
    std::string err;
};

// Runs the kelpcast binary of this build. The environment is the test's own
// without any proxy, credential or endpoint variable, plus `env` (a value of
// nullopt leaves the variable unset). A run still going at `deadline` is
// killed, so that a run that hangs fails its test instead of blocking it.
RunResult RunKelpcast(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      std::chrono::milliseconds deadline = std::chrono::minutes(2));

// Writes a clean-up command that records its arguments (one a line) in
// `<its directory>/args`, what its standard input is in `<dir>/stdin`, prints
// to both outputs and exits with `exitStatus`.
void WriteRecordingCommand(const std::string& path, int exitStatus);

}  // namespace kelpcast::testing
