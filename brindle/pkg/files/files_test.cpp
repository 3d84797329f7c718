#include "brindle/pkg/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brindle::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReadRegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("brindle-files-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a-directory");
        ASSERT_EQ(::mkfifo((dir_ / "a-fifo").c_str(), 0600), 0) << std::strerror(errno);
        write("over-the-bound", std::string(kMaxFileBytes + 1, 'x'));
        write("at-the-bound", std::string(kMaxFileBytes, 'x'));
        write("good.pem", "-----BEGIN CERTIFICATE-----\n");
        fs::create_symlink("/dev/zero", dir_ / "link-to-zero");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Reads on a thread of its own and waits for it at most 5 s, so that a reader
    // that blocks fails its case instead of hanging the test. A reader stuck
    // opening a FIFO is then let go: the FIFO is opened for writing and closed.
    std::optional<Result<std::string>> readWithin5s(const std::string& path) {
        std::packaged_task<Result<std::string>()> task([path] { return ReadRegularFile(path); });
        auto result = task.get_future();
        std::thread reader(std::move(task));
        const bool returned = result.wait_for(5s) == std::future_status::ready;
        if (!returned) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        reader.join();
        if (!returned) return std::nullopt;
        return result.get();
    }

    fs::path dir_;
};

// What a setting may name, and what the reader makes of it.
TEST_F(ReadRegularFileTest, OnlyRegularFilesWithinTheBoundAreRead) {
    auto at = [&](const char* name) { return (dir_ / name).string(); };
    struct Case {
        std::string path;
        std::string error;  // empty: read
        size_t size = 0;    // bytes read, when read
        int sysErrno = 0;
    } cases[] = {
        {at("a-fifo"), at("a-fifo") + " is a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero is a character device, not a regular file"},
        {at("link-to-zero"), at("link-to-zero") + " is a character device, not a regular file"},
        {at("a-directory"), at("a-directory") + " is a directory, not a regular file"},
        {at("over-the-bound"), at("over-the-bound") + " is larger than 1 MiB", 0, EFBIG},
        {at("missing"), "open " + at("missing") + ": No such file or directory", 0, ENOENT},
        {at("at-the-bound"), "", kMaxFileBytes},
        {at("good.pem"), "", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = readWithin5s(c.path);
        ASSERT_TRUE(read.has_value()) << "the read blocked";
        EXPECT_EQ(read->err.Text(), c.error);
        EXPECT_EQ(read->err.SysErrno(), c.sysErrno);
        EXPECT_EQ(read->value.size(), c.error.empty() ? c.size : 0);
    }
}

}  // namespace
}  // namespace brindle::files
