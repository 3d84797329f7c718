#include "brindle/pkg/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "brindle/pkg/files/files.hpp"

namespace brindle::config {
namespace {

std::map<std::string, std::string, std::less<>>& store() {
    static std::map<std::string, std::string, std::less<>> values;
    return values;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isWord(unsigned char c) { return std::isalnum(c) || c == '_'; }

// Length of the UTF-8 sequence at the start of s; an invalid one counts as one byte.
size_t runeLength(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    if (n > s.size()) return 1;
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
    }
    return n;
}

// Trims white space, Unicode spaces included, from both ends of a value.
std::string_view trimSpace(std::string_view v) {
    static const std::string_view spaces[] = {
        " ",  "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
        "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
        "\xe2\x81\x9f", "\xe3\x80\x80"};
    bool changed = true;
    while (changed && !v.empty()) {
        changed = false;
        for (auto sp : spaces) {
            if (v.starts_with(sp)) {
                v.remove_prefix(sp.size());
                changed = true;
            }
            if (v.ends_with(sp)) {
                v.remove_suffix(sp.size());
                changed = true;
            }
        }
    }
    return v;
}

// Calls fn with each line of the text (without its line feed).
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        fn(start, text.substr(start, end - start));
        if (end == text.size()) break;
        start = end + 1;
    }
}

}  // namespace

const std::string& Get(std::string_view key) {
    static const std::string empty;
    auto& s = store();
    auto it = s.find(key);
    return it == s.end() ? empty : it->second;
}

void Set(std::string_view key, std::string value) { store()[std::string(key)] = std::move(value); }

void ResetForTest() { store().clear(); }

// A setting line: a first character that is neither '#' nor white space, one or
// more word characters, one or more separators, then a value of one or more
// characters up to the first white space. Anything behind the value is ignored.
void ForEachSetting(std::string_view text, std::string_view separators,
                    const std::function<void(std::string_view, std::string_view)>& fn) {
    auto isSep = [&](char c) { return separators.find(c) != std::string_view::npos; };
    forEachLine(text, [&](size_t, std::string_view line) {
        if (line.empty() || line[0] == '#' || isSpace(static_cast<unsigned char>(line[0]))) return;
        size_t i = runeLength(line);
        size_t wordStart = i;
        while (i < line.size() && isWord(static_cast<unsigned char>(line[i]))) ++i;
        if (i == wordStart) return;
        std::string_view key = line.substr(0, i);
        size_t sepStart = i;
        while (i < line.size() && isSep(line[i])) ++i;
        size_t seps = i - sepStart;
        if (seps == 0) return;
        size_t valStart = i;
        while (i < line.size() && !isSpace(static_cast<unsigned char>(line[i]))) ++i;
        std::string_view value = line.substr(valStart, i - valStart);
        if (value.empty()) {
            // The separator run gives its last character back to the value.
            if (seps < 2) return;
            value = line.substr(valStart - 1, 1);
        }
        fn(key, trimSpace(value));
    });
}

std::string RewriteSetting(std::string_view text, std::string_view separators, std::string_view key,
                           std::string_view value) {
    auto isSep = [&](char c) { return separators.find(c) != std::string_view::npos; };
    std::string out;
    out.reserve(text.size() + value.size());
    bool matched = false;
    size_t copied = 0;
    forEachLine(text, [&](size_t offset, std::string_view line) {
        if (!line.starts_with(key)) return;
        size_t i = key.size();
        size_t sepStart = i;
        while (i < line.size() && isSep(line[i])) ++i;
        size_t seps = i - sepStart;
        if (seps == 0) return;
        size_t restEnd = i;
        while (restEnd < line.size() && line[restEnd] != '#') ++restEnd;
        size_t keep = i;
        if (restEnd == i) {
            // Nothing to replace unless the separator run can give one back.
            if (seps < 2) return;
            keep = i - 1;
            restEnd = i;
        }
        out.append(text.substr(copied, offset + keep - copied));
        out.append(value);
        copied = offset + restEnd;
        matched = true;
    });
    if (!matched) {
        std::string appended(text);
        appended.push_back('\n');
        appended.append(key);
        if (!separators.empty()) appended.push_back(separators.front());
        appended.append(value);
        return appended;
    }
    out.append(text.substr(copied));
    return out;
}

Result<std::string> ReadFile(const std::string& path) { return files::ReadRegularFile(path); }

Error Load(const std::string& path, std::string_view separators) {
    auto [text, err] = ReadFile(path);
    if (err) return err;
    ForEachSetting(text, separators, [](std::string_view k, std::string_view v) { Set(k, std::string(v)); });
    return {};
}

Error Write(const std::string& path, std::string_view separators, std::string_view key, std::string_view value) {
    auto [text, err] = ReadFile(path);
    if (err) return err;
    std::string updated = RewriteSetting(text, separators, key, value);
    // The read refused anything but a regular file; should the path have become a
    // FIFO since, O_NONBLOCK makes the open fail (ENXIO) instead of waiting for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        int e = errno;
        return Error("open " + path + ": " + std::strerror(e), e);
    }
    size_t done = 0;
    while (done < updated.size()) {
        ssize_t n = ::write(fd, updated.data() + done, updated.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Error("write " + path + ": " + std::strerror(e), e);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        int e = errno;
        return Error("close " + path + ": " + std::strerror(e), e);
    }
    return {};
}

}  // namespace brindle::config
