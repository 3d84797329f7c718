/*
 * Turns decoded values and member maps into the text shown in the logs. The functions only read
 * their arguments and take no lock, so a caller that passes parts of a live meeting must hold
 * Dataset::Mutex.
 */
#include "brindle/internal/smartviewer/dataset.hpp"

namespace brindle::smartviewer {
namespace {

// Appends to one string while recursing, so nested values need no temporaries. Example:
// {"b":[2,"x"],"a":null} becomes "map[a:<nil> b:[2 x]]".
void appendValue(std::string& out, const mapper::Map& v) {
    switch (v.type()) {
        case mapper::Map::value_t::object: {
            out += "map[";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
                if (!first) out.push_back(' ');
                first = false;
                out += it.key();
                out.push_back(':');
                appendValue(out, it.value());
            }
            out.push_back(']');
            break;
        }
        case mapper::Map::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(' ');
                first = false;
                appendValue(out, e);
            }
            out.push_back(']');
            break;
        }
        case mapper::Map::value_t::string:
            out += v.get_ref<const std::string&>();
            break;
        case mapper::Map::value_t::null:
            out += "<nil>";
            break;
        default:  // numbers and booleans read as their JSON text
            out += mapper::Marshal(v);
    }
}

}  // namespace

std::string FormatValue(const mapper::Map& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

std::string FormatMembers(const std::map<std::string, SessionPtr>& members) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [userId, session] : members) {
        if (!first) out.push_back(' ');
        first = false;
        // A null connection is printed with an empty address instead of being dereferenced, so the
        // user still shows up in the list.
        out += userId + ":{RemoteAddr:" + (session ? session->RemoteAddr() : std::string()) + "}";
    }
    out.push_back(']');
    return out;
}

}  // namespace brindle::smartviewer
