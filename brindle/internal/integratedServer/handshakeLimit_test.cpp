// TLS handshakes under way stay within their bounds, in all and per address, as
// the server's own counts show; connections over them wait for a slot and are
// served once handshakes end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/internal/common/testing/testCerts.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace brindle::integratedServer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    for (auto deadline = Clock::now() + bound; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (condition()) return true;
    }
    return condition();
}

TEST(HandshakeLimit, HandshakesUnderWayStayWithinTheirBoundsAndTheRestWaitsForASlot) {
    auto dir = std::filesystem::temp_directory_path() / ("brindle-handshakelimit-" + std::to_string(::getpid()));
    auto [pki, perr] = common::testing::MakeTestPKI(dir);
    ASSERT_FALSE(perr) << perr.Text();
    HubSettings hub;
    hub.maxHandshakes = 3;
    hub.maxHandshakesPerAddress = 2;
    auto [server, err] = testing::TestServer::Start(
        {.hub = hub, .config = {{"nodeSSLCert", pki.serverCert}, {"nodeSSLKey", pki.serverKey}}});
    ASSERT_FALSE(err) << err.Text();
    auto& limits = server->Server().limits;
    auto seen = [&](size_t handshakes, size_t waiting) {
        return waitFor([&] {
            auto s = limits.Stats();
            return s.handshakes == handshakes && s.handshakesWaiting == waiting;
        });
    };

    struct Step {
        const char* from;
        size_t peers;
        size_t handshakes;  // under way afterwards
        size_t waiting;     // waiting for a slot afterwards
    };
    const std::vector<Step> steps{
        {"127.0.0.1", 6, 2, 4},  // the address's bound
        {"127.0.0.2", 6, 3, 9},  // the whole bound: one slot left to the second address
    };
    std::vector<int> silent;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.from);
        for (size_t i = 0; i < step.peers; ++i) silent.push_back(testing::ConnectFrom(step.from, server->Port()));
        EXPECT_TRUE(seen(step.handshakes, step.waiting))
            << limits.Stats().handshakes << " under way, " << limits.Stats().handshakesWaiting << " waiting";
    }

    // A real client waits in line, and is served once the silent peers go.
    auto reply = std::async(std::launch::async, [&] {
        return testing::HttpExchange(server->Port(), "GET", "/nothing", {}, {}, pki.caCert, 20s);
    });
    EXPECT_TRUE(seen(3, 10));
    for (int fd : silent) ::close(fd);
    auto [answer, herr] = reply.get();
    ASSERT_FALSE(herr) << herr.Text();
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(seen(0, 0));
    EXPECT_EQ(limits.Stats().handshakesPeak, 3u);
    server.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindle::integratedServer
