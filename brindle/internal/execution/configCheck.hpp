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

// A value that start-up accepts but that cannot work as written: a nodePort that
// is no decimal number (the system picks a port), a URL that does not parse
// (nodeWebhookURL, vodeCGIURL, redudevURL), a FileRetentionPeriod below 0.
struct ValueWarning {
    std::string key;
    std::string text;  // names the key and shows the value (printable, credentials masked)
};
std::vector<ValueWarning> ValueWarnings();

}  // namespace brindle::execution
