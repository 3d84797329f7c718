/*
 * Creates a per-process directory under the system's temporary path on the first call; later calls
 * return the same path.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brindle::fuzz {

// A scratch directory of this process, removed at exit.
inline const std::filesystem::path& ScratchDir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("brindle-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        // std::atexit takes a plain function, so the lambda cannot capture d and builds the path
        // again from the same process id.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("brindle-fuzz-" + std::to_string(::getpid())),
                                        ec);
        });
        return d;
    }();
    return dir;
}

}  // namespace brindle::fuzz
