#pragma once

#include <string>
#include <string_view>
#include <vector>

// Settings that the server would silently ignore: a mistyped key, blanks around
// "=", a certificate without its key. Each gives one warning line; none of them
// stops start-up.
namespace brindle::execution {

// The keys that redudev.conf may set.
const std::vector<std::string_view>& KnownKeys();

// Warnings about the lines of a configuration file's text, in file order.
std::vector<std::string> FileWarnings(std::string_view text);

// Warnings about the effective settings (read from the configuration store).
std::vector<std::string> SettingWarnings();

}  // namespace brindle::execution
