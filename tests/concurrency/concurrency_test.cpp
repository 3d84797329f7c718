// Each module behind the real listener while many clients connect, identify,
// send and leave at once (some with a close frame, some by dropping the
// connection), while the suite calls the module's HTTP entry, while silent
// connections are closed by the identification timer and while the back end
// answers some identifications late. Afterwards the registries must be empty.
// Meant for ThreadSanitizer above all (`make tsan`), which checks every access
// on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/httpClient/testing/testServer.hpp"
#include "brindle/internal/integratedServer/testing/testws.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using integratedServer::testing::ClientOptions;
using integratedServer::testing::HttpExchange;
using integratedServer::testing::Received;
using integratedServer::testing::TestServer;
using integratedServer::testing::WsClient;
using Kind = Received::Kind;

constexpr int kWorkers = 4;
constexpr int kRounds = 6;
// Longer than the modules' identification time limit (5 s).
constexpr auto kLateAnswer = 6000ms;

// Reads until a text holding `part` arrives; false when the connection ends or
// nothing comes within the time.
bool receiveUntil(WsClient& ws, const std::string& part, std::string* found = nullptr,
                  std::chrono::milliseconds within = 5s) {
    for (;;) {
        Received r = ws.Receive(within);
        if (r.kind != Kind::Text) return false;
        if (r.data.find(part) != std::string::npos) {
            if (found) *found = r.data;
            return true;
        }
    }
}

// The connection ends (a close frame or a dropped connection) within the time,
// after any number of texts; `part` must be among them when given.
bool endsAfter(WsClient& ws, const std::string& part, std::chrono::milliseconds within) {
    bool seen = part.empty();
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        Received r = ws.Receive(within);
        if (r.kind == Kind::Text) {
            seen = seen || r.data.find(part) != std::string::npos;
            continue;
        }
        return seen && (r.kind == Kind::Closed || r.kind == Kind::Error);
    }
    return false;
}

// Runs the workers (each with its index) and the side tasks together; the side
// tasks get a flag that turns true once every worker is done.
void runTogether(int workers, const std::function<void(int)>& worker,
                 const std::vector<std::function<void(const std::atomic<bool>&)>>& sides) {
    std::atomic<bool> done{false};
    std::vector<std::thread> sideThreads;
    for (const auto& side : sides) sideThreads.emplace_back([&side, &done] { side(done); });
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    done = true;
    for (auto& t : sideThreads) t.join();
}

// Waits (bounded) until the registry reads empty under its own lock.
template <class Dataset, class Empty>
bool drained(Dataset& dataset, Empty empty) {
    for (int i = 0; i < 500; ++i) {
        {
            std::shared_lock lock(dataset.Mutex);
            if (empty(dataset)) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string userOf(int worker, int round) { return "u" + std::to_string(worker) + "-" + std::to_string(round); }

// The back end has received a request that names `user` (in its cookie or body)
// within the time.
bool askedAbout(const testhttp::TestServer& backEnd, const std::string& user, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        for (const auto& r : backEnd.Requests()) {
            if (r.Header("Cookie").value_or("").find(user) != std::string::npos) return true;
            if (r.body.find(user) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Beside the churn: a connection that never identifies itself is closed by the
// identification timer; one whose back-end answer comes late (kLateAnswer) gets
// it and is accepted; one that leaves while its answer is on the way must be
// forgotten once the answer comes. `identify` sends the identification of a
// "late-..." user.
void lateAndSilent(const testhttp::TestServer& backEnd, const std::function<std::unique_ptr<WsClient>()>& open,
                   const std::function<void(WsClient&, const std::string&)>& identify, const std::string& accepted) {
    auto silent = open();
    auto waiting = open();
    identify(*waiting, "late-1");
    auto leaving = open();
    identify(*leaving, "late-2");
    EXPECT_TRUE(askedAbout(backEnd, "late-2", 5s));
    leaving.reset();
    EXPECT_TRUE(endsAfter(*silent, "AUTH_TIMEOUT", 10s));
    EXPECT_TRUE(receiveUntil(*waiting, accepted, nullptr, 10s));
    waiting->Close(1000, 2s);
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        config::ResetForTest();
        logger::ResetForTest();
    }
    void TearDown() override {
        if (server_) server_->Stop();
        config::ResetForTest();
    }
    void start(std::map<std::string, std::string> settings) {
        auto [server, err] = TestServer::Start({.config = std::move(settings)});
        ASSERT_FALSE(err) << err.Text();
        server_ = std::move(server);
    }
    std::unique_ptr<WsClient> connect(ClientOptions options) {
        auto [ws, err] = WsClient::Connect(server_->Port(), std::move(options));
        EXPECT_FALSE(err) << err.Text();
        return std::move(ws);
    }
    // Leaves with a close frame on even rounds, by dropping the connection on odd ones.
    static void leave(std::unique_ptr<WsClient>& ws, int round) {
        if (round % 2 == 0) ws->Close(1000, 2s);
        ws.reset();
    }

    std::unique_ptr<TestServer> server_;
};

// The suite's document-sharing program: "sid-<user>" belongs to <user>, alice
// presents M1; "late-..." users are confirmed only after the time limit.
testhttp::Reply documentSharing(const testhttp::RecordedRequest& r) {
    const std::string query = r.Query();
    const std::string cookie = r.Header("Cookie").value_or("");
    if (query.find("cmd=svwrlogindetail") != std::string::npos) {
        std::string user = cookie.substr(cookie.find("sid-") + 4);
        auto reply = testhttp::Reply::JSON(200, R"({"status":"ok","id":")" + user + R"(","user_type":"user"})");
        if (user.rfind("late", 0) == 0) reply.delay = kLateAnswer;
        return reply;
    }
    if (query.find("cmd=svwrmeetingdetail") != std::string::npos) {
        return testhttp::Reply::JSON(200, R"({"status":"ok","data_id":"D1","presenter_id":"alice","current_status":"begin"})");
    }
    return testhttp::Reply::JSON(200, R"({"status":"ok","list":{"item":[]}})");
}

TEST_F(Concurrency, DocumentSharingRegistryEmptiesAfterChurn) {
    testhttp::TestServer suite(documentSharing);
    start({{"vodeCGIURL", suite.URL("/cgi-bin/tvxa/tvxarsvwr.cgi")}});
    auto& dataset = server_->Server().smartviewerDataset;
    auto send = [](WsClient& ws, const std::string& type, const std::string& payload) {
        EXPECT_FALSE(ws.SendText(R"({"type":")" + type + R"(","payload":)" + payload + "}"));
    };
    auto login = [&](const std::string& user) {
        auto ws = connect({});
        send(*ws, "SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"tok"})");
        return ws;
    };
    const std::string meeting = R"({"module":"vw","id":"M1"})";

    auto attendee = [&](int worker) {
        for (int round = 0; round < kRounds; ++round) {
            auto ws = login(userOf(worker, round));
            ASSERT_TRUE(receiveUntil(*ws, "RECEIVE_AUTH_INFO"));
            send(*ws, "DocumentViewer/Meeting/SEND_MEETING_INFO", meeting);
            ASSERT_TRUE(receiveUntil(*ws, "RECEIVE_MEETING_INFO"));
            send(*ws, "FreehandMemo/SEND_ADD_FREEHAND_MEMO",
                 R"({"owner":{"id":"x","name":"X"},"module":"vw","dataId":"D1","id":"m","fabricData":"{}"})");
            leave(ws, round);
        }
    };
    // The presenter keeps moving the pointer and the pane while attendees come and go.
    auto presenter = [&](const std::atomic<bool>& done) {
        auto ws = login("alice");
        ASSERT_TRUE(receiveUntil(*ws, "RECEIVE_AUTH_INFO"));
        send(*ws, "DocumentViewer/Meeting/SEND_MEETING_INFO", meeting);
        for (int i = 0; !done; ++i) {
            send(*ws, "PresenterPointer/SEND_CHANGE_POINTER_POSITION",
                 R"({"position":{"x":)" + std::to_string(i) + R"(,"y":1}})");
            send(*ws, "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
                 R"({"scale":1,"fitMode":"page","position":{"x":0,"y":0},"fileNumber":1,"pageNumber":)" +
                     std::to_string(i) + R"(,"sharedResolution":{"width":1,"height":1}})");
            ws->Receive(5ms);
        }
        ws->Close(1000, 2s);
    };
    auto late = [&](const std::atomic<bool>&) {
        lateAndSilent(suite, [&] { return connect({}); },
                      [&](WsClient& ws, const std::string& user) {
                          send(ws, "SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"tok"})");
                      },
                      "RECEIVE_AUTH_INFO");
    };
    runTogether(kWorkers, attendee, {presenter, late});

    // The answer to the connection that left has been sent by now.
    EXPECT_TRUE(suite.WaitForAnswers());
    EXPECT_TRUE(drained(dataset, [](const auto& d) { return d.Connections.empty() && d.Meetings.empty(); }));
}

TEST_F(Concurrency, SignallingRegistryEmptiesAfterChurnWithApiCalls) {
    // The webhook admits everyone; "late" users only after the time limit.
    testhttp::TestServer webhook([](const testhttp::RecordedRequest& r) {
        auto reply = testhttp::Reply::JSON(200, R"({"allowed":true,"event_metadata":{}})");
        if (nlohmann::json::parse(r.body, nullptr, false).value("user_id", "").rfind("late", 0) == 0) {
            reply.delay = kLateAnswer;
        }
        return reply;
    });
    start({{"nodeWebhookURL", webhook.URL("/cgi-bin/tvxa/zvmtgrwebhook.cgi")}});
    auto& dataset = server_->Server().webmeetingDataset;
    const ClientOptions browser{.path = "/signaling", .protocols = {"echo-protocol"}};
    auto identify = [](WsClient& ws, const std::string& user, const std::string& role) {
        EXPECT_FALSE(ws.SendText(R"({"action":"connect","connect_id":"m1","user_id":")" + user + R"(","role":")" +
                                 role + R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})"));
    };

    std::mutex idsMutex;
    std::vector<std::string> clientIDs;
    auto participant = [&](int worker) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string user = userOf(worker, round);
            auto ws = connect(browser);
            identify(*ws, user, round % 3 == 0 ? "chair" : "normal");
            std::string notice;
            ASSERT_TRUE(receiveUntil(*ws, R"("SID_USER":")" + user + R"(")", &notice));
            std::string id = nlohmann::json::parse(notice, nullptr, false)["data"].value("client_id", "");
            {
                std::lock_guard lock(idsMutex);
                clientIDs.push_back(id);
            }
            EXPECT_FALSE(ws->SendText(R"({"action":"get_offerable_clients","taskID":"t"})"));
            EXPECT_FALSE(ws->SendText(R"({"action":"offer","client_id":"nobody","data":{}})"));
            // The suite may already have removed this participant; then the connection stays
            // open without answers.
            receiveUntil(*ws, R"("iceServers")");
            leave(ws, round);
        }
    };
    // The suite pushes to the meeting and removes participants meanwhile.
    auto suite = [&](const std::atomic<bool>& done) {
        for (size_t next = 0; !done; ++next) {
            std::string target = "PushMeeting", body = R"({"connect_id":"m1","data":{"n":1}})";
            {
                std::lock_guard lock(idsMutex);
                if (next % 2 == 1 && !clientIDs.empty()) {
                    target = "Disconnect";
                    body = R"({"connect_id":"m1","client_id":")" + clientIDs[next % clientIDs.size()] + R"("})";
                }
            }
            auto [reply, err] = HttpExchange(server_->Port(), "POST", "/api",
                                             {{"x-zuziv-target", target},
                                              {"Content-Type", "application/x-www-form-urlencoded"}},
                                             httpClient::QueryEscape(body));
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        }
    };
    auto late = [&](const std::atomic<bool>&) {
        lateAndSilent(webhook, [&] { return connect(browser); },
                      [&](WsClient& ws, const std::string& user) { identify(ws, user, "normal"); },
                      R"("result":"ok","type":"connect")");
    };
    runTogether(kWorkers, participant, {suite, late});

    EXPECT_TRUE(webhook.WaitForAnswers());
    EXPECT_TRUE(drained(dataset, [](const auto& d) { return d.Connections.empty() && d.Meetings.empty(); }));
}

TEST_F(Concurrency, AssistantRegistryEmptiesWhileAnswersAreDelivered) {
    // The suite confirms that "sid-<user>" belongs to <user> ("late-..." only after
    // the time limit) and stores every answer; the chat service answers at once.
    testhttp::TestServer suite([](const testhttp::RecordedRequest& r) {
        if (r.method != "GET") return testhttp::Reply::JSON(200, R"({"id":"answer","status":"ok"})");
        std::string cookie = r.Header("Cookie").value_or("");
        std::string user = cookie.substr(cookie.find("sid-") + 4);
        auto reply = testhttp::Reply::JSON(200, R"({"id":")" + user + R"(","status":"ok"})");
        if (user.rfind("late", 0) == 0) reply.delay = kLateAnswer;
        return reply;
    });
    testhttp::TestServer chat([](const testhttp::RecordedRequest&) {
        return testhttp::Reply::JSON(200, R"({"id":"c","object":"chat.completion","created":1,"choices":)"
                                          R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"4"}}]})");
    });
    start({{"nodeWebhookURL", suite.URL("/cgi-bin/tvxa/webhook.cgi")}});
    auto& dataset = server_->Server().gptcollaborationDataset;
    const ClientOptions page{.path = "/gpt-collaboration", .protocols = {"gpt-collaboration-protocol"}};
    auto identify = [](WsClient& ws, const std::string& user, const std::string& session) {
        EXPECT_FALSE(ws.SendText(R"({"action":"connect","user_id":")" + user + R"(","session_id":")" + session +
                                 R"("})"));
    };

    auto user = [&](int worker) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string user = "u" + std::to_string(worker);
            auto ws = connect(page);
            identify(*ws, user, "sid-" + user);
            ASSERT_TRUE(receiveUntil(*ws, R"({"status":"ok"})"));
            ws->Receive(20ms);
            leave(ws, round);
        }
    };
    auto conversations = [&](const std::atomic<bool>& done) {
        for (int i = 0; !done; ++i) {
            nlohmann::json doc = {{"data",
                                   {{"url", "http://127.0.0.1:9/unused.cgi"},
                                    {"session", "sid-u" + std::to_string(i % kWorkers)},
                                    {"token", "tok"},
                                    {"endpoint", chat.URL("/v1/chat/completions")},
                                    {"access_key", "key"},
                                    {"model", "m"},
                                    {"messages", {{{"from", "user"}, {"content", "2+2?"}}}}}}};
            auto [reply, err] = HttpExchange(server_->Port(), "POST", "/gpt-content-send", {},
                                             httpClient::QueryEscape(doc.dump()));
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
    };
    auto late = [&](const std::atomic<bool>&) {
        lateAndSilent(suite, [&] { return connect(page); },
                      [&](WsClient& ws, const std::string& user) { identify(ws, user, "sid-" + user); },
                      R"({"status":"ok"})");
    };
    runTogether(kWorkers, user, {conversations, late});

    EXPECT_TRUE(suite.WaitForAnswers());
    EXPECT_TRUE(drained(dataset, [](const auto& d) { return d.Connections.empty(); }));
}

}  // namespace
}  // namespace brindle
