#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

// One client of the soak from connect to its ending, the way a browser page of
// the suite behaves, and the ways a page can go away.
namespace brindle::soak {

enum class Module { Vode, Signaling, Assistant };
enum class Ending {
    Clean,      // leaves with a close frame
    Abrupt,     // the socket goes away without a close frame (reset or plain FIN)
    Handshake,  // drops the connection during the HTTP upgrade
    Silent,     // joins, then never reads again, so pings go unanswered
    Idle,       // upgrades and never authenticates
};
inline constexpr int kModules = 3;
inline constexpr int kEndings = 5;

const char* Name(Module module);
const char* Name(Ending ending);

struct Plan {
    Module module = Module::Vode;
    Ending ending = Ending::Clean;
    int slot = 0;         // the client's place; its user id follows from it
    int meeting = 0;      // which meeting of its module it joins
    bool leader = false;  // presents (/vode) or chairs (/signaling)
    int variant = 0;      // picks among the ways of an ending
    std::chrono::milliseconds hold{0};  // how long it stays once joined
};

struct Target {
    uint16_t port = 0;
    std::chrono::milliseconds pongWait{3000};  // the server's pong deadline
};

// Empty when the client went through its plan as the ending expects, else the
// step that went wrong and why.
boost::asio::awaitable<std::string> Play(Target target, Plan plan);

}  // namespace brindle::soak
