// iceservers.conf: the input is the file beside the configuration file; what
// browsers receive afterwards must be a JSON array.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/pkg/config/config.hpp"
#include "support/support.hpp"

using namespace brindle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs on the first input only; later inputs reuse these settings. The configuration path must
    // lie in the same scratch directory as the file written below.
    static const bool ready = [] {
        config::Set("__configPath", (fuzz::ScratchDir() / "redudev.conf").string());
        config::Set("iceServerHost", "turn.example");
        config::Set("iceServerCredential", "pw");
        return true;
    }();
    (void)ready;
    {
        // Truncation removes the previous input's bytes, and the enclosing block closes the
        // stream, so the data is flushed before Load runs.
        std::ofstream out(fuzz::ScratchDir() / "iceservers.conf", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    webmeeting::iceserverConfig::Load();
    // With exceptions off, malformed text yields a discarded value, which is not an array and so
    // traps below.
    auto list = nlohmann::json::parse(webmeeting::iceserverConfig::DataJSON(), nullptr, false);
    if (!list.is_array() || list.size() != webmeeting::iceserverConfig::Data().size()) __builtin_trap();
    return 0;
}
