#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "brindle/pkg/types/error.hpp"

// Encodings of the module's wire texts.
namespace brindle::webmeeting::wire {

using Map = nlohmann::json;

// Decodes a JSON object; the text null counts as an empty object.
Result<Map> DecodeObject(std::string_view text);

// Compact JSON with sorted keys. Fails, instead of altering the text, when a
// string holds bytes that are not UTF-8.
Result<std::string> Marshal(const Map& value);

// An object written from already-serialised members, in the order given. Used
// where a record inside a map must keep its field order.
std::string WriteObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// A map whose members are written in ascending order of their names, some of
// them given as already-serialised JSON (records that keep their field order).
struct Object {
    Map Members = Map::object();
    std::map<std::string, std::string> Raw;

    bool Empty() const { return Members.empty() && Raw.empty(); }
};
Result<std::string> Marshal(const Object& object);

// Percent-encoding as a URL query component (space as "+").
std::string QueryEscape(std::string_view text);
// The reverse; a "%" without two hexadecimal digits after it is an error.
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace brindle::webmeeting::wire
