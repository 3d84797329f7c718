// The WebSocket message budget as the real brindle binary reads it from
// redudev.conf: a client over it is closed with 1008, one within it is served.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brindle/cmd/brindle/testing/installation.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = brindle::integratedServer::testing;
using namespace std::chrono_literals;
using brindle::testing::Install;
using brindle::testing::listeningPort;
using brindle::testing::Outcome;

TEST(MessageBudget, SettingFromTheConfigurationClosesAClientOverIt) {
    Install in;
    const fs::path logDir = in.root() / "logs";
    in.writeConfig("LogDir=" + logDir.string() + "\nnodePort=0\nwsMessagesPerSecond=5\n");
    ws::Received end;
    Outcome o = in.run({}, logDir / "redudev.log", "listening on ", [&](pid_t) {
        auto port = listeningPort(logDir / "redudev.log");
        ASSERT_TRUE(port);
        auto [client, err] = ws::WsClient::Connect(*port, {.path = "/vode"});
        ASSERT_FALSE(err) << err.Text();
        // Twenty messages that the module only logs as not JSON.
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(client->SendText("not json"));
        end = client->Receive(5s);
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(end.kind, ws::Received::Kind::Closed) << end.data;
    EXPECT_EQ(end.closeCode, 1008);
    // The budget's five reached the module, the rest did not.
    const std::string errors = brindle::testing::slurp(logDir / "error.log");
    size_t handled = 0;
    for (size_t at = 0; (at = errors.find("json parse error: not json", at)) != std::string::npos; ++at) ++handled;
    EXPECT_GE(handled, 5u) << errors;
    EXPECT_LT(handled, 20u) << errors;
}

}  // namespace
