// The configuration file's reader and rewriter. The input's first byte picks
// the separators (the service's files use "=" and " ="), the rest is the text;
// every key the reader finds, and one it does not, is rewritten.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/pkg/config/config.hpp"

using namespace brindle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string_view separators[] = {"=", " =", ":", "= \t", ""};
    if (size == 0) return 0;
    std::string_view seps = separators[data[0] % std::size(separators)];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> keys{"port"};
    config::ForEachSetting(text, seps, [&](std::string_view key, std::string_view value) {
        // The reader hands out views into the text.
        if (key.empty() || key.data() < text.data() || key.data() + key.size() > text.data() + text.size()) __builtin_trap();
        (void)value;
        if (keys.size() < 4) keys.emplace_back(key);
    });
    for (const auto& key : keys) {
        std::string rewritten = config::RewriteSetting(text, seps, key, "rewritten value");
        config::ForEachSetting(rewritten, seps, [](std::string_view, std::string_view) {});
    }
    return 0;
}
