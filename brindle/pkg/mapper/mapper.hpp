#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindle/pkg/types/error.hpp"
#include "brindle/pkg/types/session.hpp"

// Typed access to decoded JSON messages and to a session's key store, with the
// fixed error texts that reach logs and clients.
namespace brindle::mapper {

using Map = nlohmann::json;  // a decoded JSON object; numbers are doubles

// Every getter: "key [k] is not present." when missing, a type error otherwise.
Result<std::string> GetStringFromMap(std::string_view key, const Map& m);
Result<double> GetNumberFromMap(std::string_view key, const Map& m);
Result<bool> GetBooleanFromMap(std::string_view key, const Map& m);
// The nested map or list itself (a reference into `m`), or null with the error.
Result<Map*> GetMapFromMap(std::string_view key, Map& m);
Result<Map*> GetArrayFromMap(std::string_view key, Map& m);
Result<const Map*> GetMapFromMap(std::string_view key, const Map& m);
Result<const Map*> GetArrayFromMap(std::string_view key, const Map& m);
Result<std::string> GetStringFromSession(std::string_view key, const Session& s);
// The getters' error for a missing key; also what a module's typed per-connection
// field reports when it is read before it was set, named by its key.
Error NotPresent(std::string_view key);

// The name of a decoded value's type as the map error shows it:
// text, number, boolean, list, map or null.
std::string TypeName(const Map& v);

// How deep objects and arrays may nest in a JSON text from outside. Real messages
// nest a few levels; the bound keeps every recursive walk of a decoded value
// (copy, print, mask, write) far from the end of a thread's stack.
inline constexpr size_t kMaxDepth = 256;

// Decodes a JSON text; every number becomes a double, as the messages define.
// A text that nests deeper than `maxDepth` is refused as invalid, and the parse
// stops at the first level too deep instead of reading on.
Result<Map> Unmarshal(std::string_view text, size_t maxDepth = kMaxDepth);

// Writes compact JSON, object members in ascending order of their names and
// integral numbers without a fraction.
std::string Marshal(const Map& v);

}  // namespace brindle::mapper
