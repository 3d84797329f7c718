#include "brindle/pkg/logger/sanitize.hpp"

namespace brindle::logger {

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

namespace {

constexpr std::string_view kCutMark = "…(cut, ";

// A text that Cut already cut at this limit: its first bytes and the note.
bool alreadyCut(std::string_view text, size_t limit) {
    size_t mark = text.rfind(kCutMark);
    if (mark == std::string_view::npos || mark > limit) return false;
    std::string_view rest = text.substr(mark + kCutMark.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > 0 && rest.substr(digits) == " bytes)";
}

}  // namespace

std::string Cut(std::string_view text, size_t limit) {
    if (text.size() <= limit || alreadyCut(text, limit)) return std::string(text);
    size_t end = limit;
    // Step back over continuation bytes so that no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}{}{} bytes)", text.substr(0, end), kCutMark, text.size());
}

}  // namespace brindle::logger
