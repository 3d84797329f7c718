/*
 * Plays seeded random steps against one dataset and compares the registry with the test's own list
 * of peers after each of them. step picks an operation, then runs OnDisconnect for whatever has
 * closed; checkRegistry derives the live client ids from peers and looks for strangers in the
 * connections, role lists, states and user map. That order matters: between a close and its
 * OnDisconnect the registry may still name the closed connection.
 */
#include <random>
#include <set>

#include "brindle/internal/webmeeting/httpAPI.hpp"
#include "brindle/internal/webmeeting/testSupport.hpp"
#include "brindle/internal/webmeeting/wire.hpp"

// Random sequences of connects (approved and refused), replacements, removals by
// /api, WebRTC state changes, time-outs and closes; after every step no client id
// of a finished connection may remain anywhere in the registry.
namespace brindle::webmeeting {
namespace {

class Consistency : public testing::ModuleTest {
protected:
    struct Peer {
        std::shared_ptr<types::MemorySession> session;
        // Set once OnDisconnect has run, which is later than Closed(). Finished peers stay in the
        // list, so later steps also use ids that no longer exist.
        bool disconnected = false;
    };

    std::string pick(const std::vector<std::string>& from) { return from[rng() % from.size()]; }
    // Needs a non-empty list, which step ensures by connecting first. The reference may not
    // survive a push_back to peers.
    Peer& anyPeer() { return peers[rng() % peers.size()]; }

    void api(const std::string& target, const nlohmann::json& body) {
        std::string text = wire::QueryEscape(body.dump());
        helper::HttpRequest r{.method = "POST", .headers = {{"x-zuziv-target", target},
                                                            {"Content-Length", std::to_string(text.size())}},
                              .body = text};
        // The lambda holds references to r and dataset; as a temporary it lives until run has
        // returned.
        run([&]() -> boost::asio::awaitable<void> { co_await httpAPI::Action(dataset, r); }());
    }

    void step() {
        int op = static_cast<int>(rng() % 10);
        if (op <= 2 || peers.empty()) {
            // Read by the webhook lambda, so it has to be set before send.
            refuse = rng() % 5 == 0;
            auto s = newSession();
            // The order in which these three picks draw from rng is left to the compiler, so one
            // seed may give different sequences on different compilers.
            send(s, connectMessage(pick({"m1", "m2", "m3"}), pick({"u1", "u2", "u3", "u4", ""}),
                                   pick({"chair", "normal", "normal", "observer"})));
            if (rng() % 4 == 0) send(s, connectMessage("m1", "u9", "chair"));  // a second connect
            peers.push_back({s});
        } else if (op == 3) {
            Peer& p = anyPeer();
            if (!p.disconnected) p.session->Close();
        } else if (op == 4) {
            // The peer may have been refused or be gone already, in which case the ids sent are
            // empty or stale.
            Peer& p = anyPeer();
            api("Disconnect", {{"client_id", clientIDOf(*p.session)}, {"connect_id", connectOf(p)}});
        } else if (op == 5) {
            api("DisconnectMeeting", {{"connect_id", pick({"m1", "m2", "m3"})}});
        } else if (op == 6 || op == 7) {
            Peer& from = anyPeer();
            Peer& to = anyPeer();
            if (!from.disconnected) {
                send(from.session, nlohmann::json{{"action", op == 6 ? "webrtc_started" : "stop_webrtc"},
                                                  {"client_id", clientIDOf(*to.session)}}
                                       .dump());
            }
        } else if (op == 8) {
            anyPeer().session->FireTimers();
        } else {
            api("PushMeeting", {{"connect_id", pick({"m1", "m2", "m3"})}, {"data", {{"k", 1}}}});
        }
        // The hub runs the disconnect handler of every closed connection.
        for (auto& p : peers) {
            // All peers are looked at because a step can close others than the one it picked, as a
            // replacing connect does. The flag keeps the handler to one run per peer.
            if (p.session->Closed() && !p.disconnected) {
                run(OnDisconnect(dataset, p.session));
                p.disconnected = true;
            }
        }
        for (auto& p : peers) p.session->Take();
    }

    std::string connectOf(const Peer& p) {
        auto v = p.session->Keys().Get("connect_id");
        return v ? std::any_cast<std::string>(*v) : std::string();
    }

    void checkRegistry() {
        std::set<std::string> live;
        for (const auto& p : peers) {
            if (!p.disconnected && !clientIDOf(*p.session).empty()) live.insert(clientIDOf(*p.session));
        }
        auto isLive = [&](const std::string& id) { return live.count(id) == 1; };
        for (const auto& [id, connection] : dataset.Connections) {
            ASSERT_TRUE(isLive(id)) << id;
            ASSERT_EQ(clientIDOf(static_cast<const types::MemorySession&>(*connection.Session)), id);
        }
        for (const auto& [connectID, m] : dataset.Meetings) {
            std::set<std::string> statusIDs, users;
            for (const auto& id : m.Chair) ASSERT_TRUE(isLive(id)) << connectID;
            for (const auto& id : m.Normal) ASSERT_TRUE(isLive(id)) << connectID;
            for (const auto& s : m.WebRTCStatus) {
                ASSERT_TRUE(isLive(s.ID)) << connectID;
                statusIDs.insert(s.ID);
            }
            // A second pass, since an offer can be checked only once the ids of the whole status
            // list are known.
            for (const auto& s : m.WebRTCStatus) {
                for (const auto& [peer, state] : s.OfferTo) {
                    ASSERT_TRUE(statusIDs.count(peer)) << connectID;
                    ASSERT_NE(peer, s.ID);
                    ASSERT_TRUE(state == "ready" || state == "started");
                }
            }
            for (const auto& [id, user] : m.UserIDMap) {
                ASSERT_TRUE(isLive(id)) << connectID;
                // insert fails on a repeated user, the empty name included.
                ASSERT_TRUE(users.insert(user).second) << "two participants of user [" << user << "]";
            }
        }
    }

    std::mt19937 rng;
    std::vector<Peer> peers;
    bool refuse = false;
};

TEST_F(Consistency, NoDanglingClientIDAfterAnySequence) {
    webhook = [this](const httpClient::Request&) {
        return Result<httpClient::Response>{
            answer(200, refuse ? R"({"allowed":false,"reason":"NO"})" : R"({"allowed":true,"event_metadata":{}})"),
            {}};
    };
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        rng.seed(seed);
        peers.clear();
        for (int i = 0; i < 250; ++i) {
            step();
            checkRegistry();
            // An ASSERT in checkRegistry leaves only that function, so the loop has to stop itself
            // here.
            if (HasFatalFailure()) return;
        }
        for (auto& p : peers) {
            if (!p.disconnected) close(p.session);
        }
        // Each seed has to end with an empty registry, since the next starts with a new peers list
        // and would report leftovers as dangling.
        EXPECT_TRUE(dataset.Connections.empty());
        EXPECT_TRUE(dataset.Meetings.empty());
    }
}

}  // namespace
}  // namespace brindle::webmeeting
