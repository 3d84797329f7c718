#pragma once

// What the fuzz targets share: a way to drive a coroutine and everything it
// starts to its end, the split of one input into the messages of a few
// connections, and the log files of a run kept in a scratch directory.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/pkg/logger/logger.hpp"
#include "support/scratch.hpp"

namespace brindle::fuzz {

// Runs the coroutine and every task it posts. An exception that escapes a
// handler is a fault: it is thrown again so that the run stops on it.
inline void RunToEnd(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
}

// One message of the input and the connection (0 .. connections-1) that sends it.
struct Step {
    size_t connection;
    std::string text;
};

// The input is read as lines; a line's first byte picks the connection that
// sends the rest of the line ('0' the first, '1' the second, ...).
inline std::vector<Step> Steps(const uint8_t* data, size_t size, size_t connections) {
    std::vector<Step> out;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        out.push_back({static_cast<unsigned char>(line[0]) % connections, std::string(line.substr(1))});
    }
    return out;
}

// The first line of the input and the rest after it.
inline std::pair<std::string, std::string> HeadAndBody(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t end = text.find('\n');
    if (end == std::string::npos) return {text, {}};
    return {text.substr(0, end), text.substr(end + 1)};
}

// Every logger the modules write to, into the scratch directory, so that what
// formats log lines runs too. Long runs keep the files small by truncating them.
inline void CreateLoggers() {
    for (const char* name : {"error", "info", "ws", "http", "debug"}) {
        logger::CreateLogger(name, ScratchDir().string(), std::string(name) + ".log", "day", "1");
    }
}
inline void TruncateLogs() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ScratchDir(), ec)) {
        if (e.path().extension() == ".log") std::filesystem::resize_file(e.path(), 0, ec);
    }
}

}  // namespace brindle::fuzz
