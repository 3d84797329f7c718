#pragma once

// Helpers for tests and benchmarks that run the real kelpcast binary.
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

struct RunResult {
    int exitStatus = -1;  // -1 when the process did not end normally
    std::string out;
    std::string err;
};

// Runs the kelpcast binary of this build. The environment is the test's own
// without any proxy, credential or endpoint variable, plus `env` (a value of
// nullopt leaves the variable unset).
RunResult RunKelpcast(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {});

// Writes a clean-up command that records its arguments (one a line) in
// `<its directory>/args`, what its standard input is in `<dir>/stdin`, prints
// to both outputs and exits with `exitStatus`.
void WriteRecordingCommand(const std::string& path, int exitStatus);

}  // namespace kelpcast::testing
