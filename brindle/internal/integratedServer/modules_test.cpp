/*
 * Checks which module a connection gets for the subprotocols it offers, and that each module's
 * handlers carry the module's own index. Both tests construct a real IntegratedServer and read its
 * module list without calling Run, so no port is opened.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/integratedServer/modules.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::integratedServer {
namespace {

// Each row checks Offers for both protocols and then the choice of ModuleFor. The two rows that
// offer both protocols expect webmeeting whichever comes first, which pins list order over offer
// order.
TEST(ModuleChoice, FirstProtocolLineSplitAtCommasWithoutTrimming) {
    struct Case {
        std::string header;
        bool webMeeting;
        bool gpt;
        std::string_view module;  // the module the connection goes to
    };
    IntegratedServer server(HubSettings{});
    for (const Case& tc : std::vector<Case>{
             {"echo-protocol", true, false, "webmeeting"},
             {"gpt-collaboration-protocol", false, true, "gptcollaboration"},
             {"other, echo-protocol", false, false, "smartviewer"},
             {"other,echo-protocol", true, false, "webmeeting"},
             {"echo-protocol,gpt-collaboration-protocol", true, true, "webmeeting"},
             {"gpt-collaboration-protocol,echo-protocol", true, true, "webmeeting"},
             {" echo-protocol", false, false, "smartviewer"},
             {"", false, false, "smartviewer"},
         }) {
        types::MemorySession s("127.0.0.1:1", {{"Sec-WebSocket-Protocol", tc.header}});
        EXPECT_EQ(Offers(s, "echo-protocol"), tc.webMeeting) << tc.header;
        EXPECT_EQ(Offers(s, "gpt-collaboration-protocol"), tc.gpt) << tc.header;
        EXPECT_EQ(ModuleFor(server.Modules(), s).name, tc.module) << tc.header;
    }
    // A request without the header at all, unlike the row with an empty value: Offers returns
    // early and the fallback module takes the connection.
    types::MemorySession none;
    EXPECT_FALSE(Offers(none, "echo-protocol"));
    EXPECT_FALSE(Offers(none, "gpt-collaboration-protocol"));
    EXPECT_EQ(ModuleFor(server.Modules(), none).name, "smartviewer");
}

// Each module's handlers count for its own place in the list.
TEST(ModuleList, HandlersCountForTheirPlaceInTheList) {
    IntegratedServer server(HubSettings{});
    const auto& modules = server.Modules();
    ASSERT_EQ(modules.size(), 3u);
    for (size_t i = 0; i < modules.size(); ++i) {
        // A wrong index would count one module's connections under another's label in the metrics.
        EXPECT_EQ(modules[i].handlers.module, i) << modules[i].name;
        EXPECT_TRUE(modules[i].handlers.onConnect && modules[i].handlers.onMessage && modules[i].handlers.onDisconnect);
    }
}

}  // namespace
}  // namespace brindle::integratedServer
