#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "brindle/pkg/types/error.hpp"

// The process-wide configuration store: text keys to text values. Filled once
// during start-up (defaults, then redudev.conf, then derived values) and only
// read afterwards, from any task, without a lock.
namespace brindle::config {

// The value of the key, or the empty text when it was never set.
const std::string& Get(std::string_view key);
void Set(std::string_view key, std::string value);

// The whole text of a configuration file: a regular file of at most 1 MiB
// (files::ReadRegularFile).
Result<std::string> ReadFile(const std::string& path);

// Reads every setting line of the file over what the store holds.
Error Load(const std::string& path, std::string_view separators);

// Rewrites the value of one key in the file, leaving every other byte as it was.
// Does not touch the store.
Error Write(const std::string& path, std::string_view separators, std::string_view key, std::string_view value);

// The setting lines of a file's text, in file order (the reader behind Load).
void ForEachSetting(std::string_view text, std::string_view separators,
                    const std::function<void(std::string_view key, std::string_view value)>& fn);

// The file's text with the key rewritten (the rewriter behind Write).
std::string RewriteSetting(std::string_view text, std::string_view separators, std::string_view key,
                           std::string_view value);

// Forgets every value; for tests.
void ResetForTest();

}  // namespace brindle::config
