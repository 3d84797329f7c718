// A presenter moves the pointer round after round in several meetings at once,
// on a pool of io threads. Each meeting has an observer whose client, the
// moment it reads a pointer notice, asks the server for the sync data and has
// a newcomer join the meeting and ask too; the observer's write does not return
// until both answers are in, which is the worst moment the client could pick.
// Whoever has seen an update, and whoever joins after that, must be given that
// update or a later one. And two attendees take over as presenter at once: the
// one everybody is told of last must be the one presenting. Meant for
// ThreadSanitizer as well (`make tsan`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::smartviewer {
namespace {

using namespace std::chrono_literals;
using httpClient::Request;
using httpClient::Response;

constexpr int kMeetings = 4;
constexpr int kRoundsPerMeeting = 250;  // 1,000 observed updates in all
constexpr int kIoThreads = 4;
constexpr auto kStepLimit = 10s;

// A pool of io threads that runs coroutines to completion on request.
class Pool {
public:
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    // Runs the task on the pool; false when it does not finish within the limit.
    bool Run(boost::asio::awaitable<void> task) {
        return Start(std::move(task)).wait_for(kStepLimit) == std::future_status::ready;
    }
    std::future<void> Start(boost::asio::awaitable<void> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

// A connection whose client reacts to each message as soon as it reads it.
class Client : public types::MemorySession {
public:
    using MemorySession::MemorySession;
    types::WriteResult Write(types::Message message) override {
        types::WriteResult r = MemorySession::Write(message);
        if (onRead) onRead(*message);
        return r;
    }
    using Session::Write;
    // Set before the connection is shared with other threads.
    std::function<void(const std::string&)> onRead;

    // The payload of the last message of the type written so far.
    std::optional<nlohmann::json> Last(const std::string& type) const {
        auto all = Written();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            auto j = nlohmann::json::parse(*it, nullptr, false);
            if (j.is_object() && j.value("type", "") == type) return j.value("payload", nlohmann::json::object());
        }
        return std::nullopt;
    }
};

// The pointer's x in a view state; -1 without one.
int pointerX(const std::optional<nlohmann::json>& state) {
    if (!state) return -1;
    auto p = nlohmann::json::json_pointer("/pointer/position/x");
    return state->contains(p) ? (*state)[p].get<int>() : -1;
}

// The messages are built outside the coroutines: g++ 12 miscompiles braced
// initialiser lists inside a coroutine body.
std::string message(const std::string& type, const nlohmann::json& payload) {
    return nlohmann::json{{"type", type}, {"payload", payload}}.dump();
}
std::string authMessage(const std::string& user) {
    return message("SEND_AUTH_INFO", {{"sessionId", "sid-" + user}, {"token", "t"}});
}
std::string joinMessage(const std::string& meeting) {
    return message("DocumentViewer/Meeting/SEND_MEETING_INFO", {{"module", "vw"}, {"id", meeting}});
}
std::string assignRequest() {
    return message("DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", nlohmann::json::object());
}
std::string syncRequest() { return message("DocumentViewer/Meeting/SEND_GET_SYNC_DATA", nlohmann::json::object()); }
std::string pointerAt(int x) {
    return message("PresenterPointer/SEND_CHANGE_POINTER_POSITION", {{"position", {{"x", x}, {"y", 0}}}});
}

class ViewState : public ::testing::Test {
protected:
    void SetUp() override {
        logger::ResetForTest();
        config::ResetForTest();
        config::Set("vodeCGIURL", "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi");
        httpClient::SetTransportsForTest(
            [](Request r) -> boost::asio::awaitable<Result<Response>> { co_return backEnd(r); }, {});
    }
    void TearDown() override {
        httpClient::SetTransportsForTest({}, {});
        config::ResetForTest();
    }

    // The suite's web application: session "sid-<user>" is <user>; the
    // presenter of meeting <m> is "p-<m>".
    static Result<Response> backEnd(const Request& r) {
        auto param = [&](const std::string& name) {
            auto at = r.url.find("&" + name + "=");
            if (at == std::string::npos) at = r.url.find("?" + name + "=");
            if (at == std::string::npos) return std::string();
            at += name.size() + 2;
            return r.url.substr(at, r.url.find('&', at) - at);
        };
        if (param("cmd") == "svwrlogindetail") {
            std::string cookie = helper::HeaderValue(r.headers, "Cookie").value_or("");
            std::string user = cookie.substr(cookie.find("sid-") + 4);
            return {{200, {}, R"({"status":"ok","id":")" + user + R"(","user_type":"user"})"}, {}};
        }
        return {{200, {}, R"({"status":"ok","data_id":"D","presenter_id":"p-)" + param("id") +
                              R"(","current_status":"begin"})"}, {}};
    }

    // Connects, authenticates and joins the meeting.
    static boost::asio::awaitable<void> enter(Dataset& dataset, std::shared_ptr<Client> c, std::string user,
                                              std::string meeting) {
        co_await OnConnect(c);
        co_await OnMessage(dataset, c, authMessage(user));
        co_await OnMessage(dataset, c, joinMessage(meeting));
    }

    void fail(const std::string& what) {
        std::lock_guard lock(mu_);
        if (failures_.size() < 5) failures_.push_back(what);
        stop_ = true;
    }

    // What the observer's client does on reading the pointer at x.
    boost::asio::awaitable<void> react(std::shared_ptr<Client> observer, std::string meeting, int x) {
        co_await OnMessage(dataset_, observer, syncRequest());
        if (int got = pointerX(observer->Last("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA")); got < x) {
            fail(meeting + ": the observer read x=" + std::to_string(x) + ", its sync data then had x=" + std::to_string(got));
        }
        auto joiner = std::make_shared<Client>();
        co_await enter(dataset_, joiner, "j-" + meeting + "-" + std::to_string(x), meeting);
        if (int got = pointerX(joiner->Last("DocumentViewer/Meeting/RECEIVE_MEETING_INFO")); got < x) {
            fail(meeting + ": joined after x=" + std::to_string(x) + " was seen, given x=" + std::to_string(got));
        }
        co_await OnMessage(dataset_, joiner, syncRequest());
        if (int got = pointerX(joiner->Last("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA")); got < x) {
            fail(meeting + ": the joiner's sync data after x=" + std::to_string(x) + " had x=" + std::to_string(got));
        }
        joiner->Close();
        co_await OnDisconnect(dataset_, joiner);
    }

    void runMeeting(int index) {
        const std::string meeting = "M" + std::to_string(index);
        auto presenter = std::make_shared<Client>();
        auto observer = std::make_shared<Client>();
        observer->onRead = [this, weak = std::weak_ptr<Client>(observer), meeting](const std::string& text) {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (!j.is_object() || j.value("type", "") != "PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION") return;
            int x = j["payload"]["position"]["x"].get<int>();
            auto self = weak.lock();
            if (self && !clients_.Run(react(self, meeting, x))) fail(meeting + ": the reaction to x=" + std::to_string(x) + " did not finish");
        };
        if (!server_.Run(enter(dataset_, presenter, "p-" + meeting, meeting)) ||
            !server_.Run(enter(dataset_, observer, "o-" + meeting, meeting))) {
            fail(meeting + ": could not enter");
            return;
        }
        for (int x = 1; x <= kRoundsPerMeeting && !stop_; ++x) {
            if (!server_.Run(OnMessage(dataset_, presenter, pointerAt(x)))) {
                fail(meeting + ": the presenter's update x=" + std::to_string(x) + " did not finish");
            }
        }
        for (const auto& c : {presenter, observer}) {
            c->Close();
            server_.Run(OnDisconnect(dataset_, c));
        }
    }

    Dataset dataset_;
    Pool server_{kIoThreads};
    Pool clients_{kIoThreads};
    std::mutex mu_;  // guards failures_
    std::vector<std::string> failures_;
    std::atomic<bool> stop_{false};
};

TEST_F(ViewState, WhoeverSawAnUpdateOrJoinedAfterItIsGivenItOrLater) {
    std::vector<std::thread> meetings;
    for (int i = 0; i < kMeetings; ++i) meetings.emplace_back([this, i] { runMeeting(i); });
    for (auto& t : meetings) t.join();
    std::lock_guard lock(mu_);
    EXPECT_TRUE(failures_.empty()) << ::testing::PrintToString(failures_);
    std::shared_lock registry(dataset_.Mutex);
    EXPECT_TRUE(dataset_.Meetings.empty());
    EXPECT_TRUE(dataset_.Connections.empty());
}

// Two attendees take over as presenter at the same moment, round after round,
// and the former presenter takes the role back: everybody must have been told
// last of the one who presents.
TEST_F(ViewState, EverybodyIsToldLastOfThePresenterWhenTwoTakeOverAtOnce) {
    constexpr int kRounds = 200;
    const std::string meeting = "H";
    struct Member {
        std::string user;
        std::shared_ptr<Client> client = std::make_shared<Client>();
        std::mutex mu;  // guards what the client has been told
        int told = 0;
        std::string last;
    };
    std::vector<std::unique_ptr<Member>> members;
    for (const char* user : {"p-H", "a", "b", "o"}) {
        auto m = std::make_unique<Member>();
        m->user = user;
        m->client->onRead = [m = m.get()](const std::string& text) {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (!j.is_object() || j.value("type", "") != "DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER") return;
            std::lock_guard lock(m->mu);
            ++m->told;
            m->last = j["payload"].value("presenterId", "");
        };
        ASSERT_TRUE(server_.Run(enter(dataset_, m->client, user, meeting)));
        members.push_back(std::move(m));
    }
    Member& former = *members[0];
    Member& a = *members[1];
    Member& b = *members[2];

    int announced = 0;
    // Waits until every member has been told of every hand-over so far; then
    // each must have been told last of the registry's one presenter.
    auto check = [&](int round) {
        const auto until = std::chrono::steady_clock::now() + kStepLimit;
        std::string presenter;
        {
            std::shared_lock lock(dataset_.Mutex);
            const Meeting& m = dataset_.Meetings.at({"vw", meeting});
            if (m.Presenters.size() != 1) {
                return fail("round " + std::to_string(round) + ": presenters: " + std::to_string(m.Presenters.size()));
            }
            presenter = m.Presenters.begin()->first;
        }
        for (auto& m : members) {
            for (;;) {
                std::unique_lock lock(m->mu);
                if (m->told >= announced) {
                    if (m->last != presenter) {
                        fail("round " + std::to_string(round) + ": " + m->user + " was told last of " + m->last +
                             ", the presenter is " + presenter);
                    }
                    break;
                }
                lock.unlock();
                if (std::chrono::steady_clock::now() > until) return fail(m->user + " was not told of every hand-over");
                std::this_thread::sleep_for(1ms);
            }
        }
    };
    for (int round = 0; round < kRounds && !stop_; ++round) {
        Member& first = round % 2 == 0 ? a : b;
        Member& second = round % 2 == 0 ? b : a;
        auto one = server_.Start(OnMessage(dataset_, first.client, assignRequest()));
        auto other = server_.Start(OnMessage(dataset_, second.client, assignRequest()));
        if (one.wait_for(kStepLimit) != std::future_status::ready ||
            other.wait_for(kStepLimit) != std::future_status::ready) {
            fail("round " + std::to_string(round) + ": a take-over did not finish");
            break;
        }
        announced += 2;
        check(round);
        if (!server_.Run(OnMessage(dataset_, former.client, assignRequest()))) fail("the role was not taken back");
        announced += 1;
        check(round);
    }
    for (auto& m : members) {
        m->client->Close();
        server_.Run(OnDisconnect(dataset_, m->client));
    }
    std::lock_guard lock(mu_);
    EXPECT_TRUE(failures_.empty()) << ::testing::PrintToString(failures_);
}

}  // namespace
}  // namespace brindle::smartviewer
