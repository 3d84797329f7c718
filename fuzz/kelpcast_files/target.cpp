// kelpcast's input files: the input holds a token file and, after a line
// "---", the message file written for every language the token file names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "pushFiles.hpp"
#include "support/scratch.hpp"

namespace {

// The stream closes on return, so a reader called next sees the whole content; an older file at
// the path is replaced.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // For "A\n---\nB" cut is 1 and the message text starts at 6, past the five separator
    // characters. Without a separator the whole input is the token text and the message is empty.
    size_t cut = input.find("\n---\n");
    std::string tokenText = input.substr(0, cut);
    std::string messageText = cut == std::string::npos ? std::string() : input.substr(cut + 5);

    std::string tokenPath = (brindle::fuzz::ScratchDir() / "push_tokens.json").string();
    writeFile(tokenPath, tokenText);
    kelpcast::PushToken tokens;
    if (kelpcast::getJsonToken(tokenPath, tokens)) return 0;
    for (const auto& [lang, list] : tokens.Token) {
        (void)list;
        // A slash could lead out of the scratch directory, and a NUL would cut the path short in
        // remove. Such names are still given to the reader, just without a file.
        bool writable = lang.size() < 64 && lang.find('/') == std::string::npos && lang.find('\0') == std::string::npos;
        std::string path = kelpcast::messageFilePath(tokenPath, lang);
        if (writable) writeFile(path, messageText);
        kelpcast::PushData message;
        kelpcast::getJsonMessage(tokenPath, lang, message);
        // Removing the file keeps one input's messages from being found by the next.
        if (writable && path != tokenPath) std::remove(path.c_str());
    }
    return 0;
}
