/*
 * Runs the module's message handlers in one process and one thread, without network or server.
 * Setup gives each test its own log directory and routes the HTTP client's requests to a
 * replaceable function that also records them. Sessions are kept in memory; sending to one or
 * closing it drives the real handler on a private io_context until no work is left, so a test can
 * check replies, recorded requests and logs right after the call. A second fixture starts from two
 * populated meetings with their queues and logs already emptied.
 */
#pragma once

// Test fixture of the module: loggers in a temporary directory, a recording
// webhook behind the back-end client, in-memory sessions and an io_context that
// runs the handlers and the tasks they start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::webmeeting::testing {

namespace fs = std::filesystem;
using types::MemorySession;

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter separates tests within one process and the process id separates test
        // processes running in parallel, so no two share log files.
        static std::atomic<int> seq{0};
        logger::ResetForTest();
        config::ResetForTest();
        dir_ = fs::temp_directory_path() / ("brindle-webmeeting-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(seq++));
        fs::remove_all(dir_);
        for (auto [name, file] : {std::pair{"error", "error.log"}, std::pair{"info", "redudev.log"},
                                  std::pair{"debug", "debug.log"}, std::pair{"ws", "websocket.log"}}) {
            ASSERT_FALSE(logger::CreateLogger(name, dir_.string(), file, "day", "14"));
        }
        config::Set("nodeWebhookURL", "http://localhost/cgi-bin/tvxa/zvmtgrwebhook.cgi");
        config::Set("__configPath", (dir_ / "redudev.conf").string());
        iceserverConfig::Load();
        // The lambda captures this, so TearDown must replace it before the fixture is destroyed.
        // It records the request before calling webhook, so a call that webhook answers with an
        // error is recorded too. webhook is looked up on each call, so a test may assign a new one
        // between messages.
        httpClient::SetTransportsForTest(
            [this](httpClient::Request r) -> boost::asio::awaitable<Result<httpClient::Response>> {
                webhookBodies.push_back(r.body);
                webhookRequests.push_back(r);
                co_return webhook(r);
            },
            {});
    }
    void TearDown() override {
        httpClient::SetTransportsForTest({}, {});
        logger::ResetForTest();
        config::ResetForTest();
        fs::remove_all(dir_);
    }

    // The messages of a log since the last clearLogs, time stamps cut off.
    std::vector<std::string> log(const std::string& file) const {
        std::ifstream in(dir_ / file);
        std::vector<std::string> out;
        // Counts lines, not bytes: with 3 skipped and 5 in the file, the last 2 are returned.
        size_t skip = skipped_.count(file) ? skipped_.at(file) : 0;
        for (std::string l; std::getline(in, l);) {
            if (skip > 0) {
                --skip;
                continue;
            }
            // Cuts after the first "] "; a line without it is kept whole.
            auto cut = l.find("] ");
            out.push_back(cut == std::string::npos ? l : l.substr(cut + 2));
        }
        return out;
    }
    std::string rawLog(const std::string& file) const {
        std::ifstream in(dir_ / file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lets log() forget what was written so far (the loggers keep their files open).
    void clearLogs() {
        for (const char* f : {"error.log", "redudev.log", "debug.log", "websocket.log"}) {
            // Zeroed first because log() applies the old skip: with 3 skipped and 5 lines in the
            // file it would return 2, and 2 would be stored instead of 5.
            skipped_[f] = 0;
            skipped_[f] = log(f).size();
        }
    }

    // Runs a coroutine and every task it starts to completion.
    void run(boost::asio::awaitable<void> task) {
        // run() returns once the context has no work left, which includes tasks the handler
        // posted. That leaves the context stopped, and without restart() the next call would
        // return at once without running anything.
        boost::asio::co_spawn(ctx_, std::move(task), boost::asio::detached);
        ctx_.run();
        ctx_.restart();
    }

    std::shared_ptr<MemorySession> newSession(std::string addr = "127.0.0.1:50000") {
        auto s = std::make_shared<MemorySession>(std::move(addr));
        run(OnConnect(s));
        return s;
    }
    void send(const std::shared_ptr<MemorySession>& s, const std::string& text) { run(OnMessage(dataset, s, text)); }
    void close(const std::shared_ptr<MemorySession>& s) {
        s->Close();
        run(OnDisconnect(dataset, s));
    }

    // A session that connected to the meeting with the webhook's approval; its
    // reply and first notice are taken.
    std::shared_ptr<MemorySession> join(const std::string& connectID, const std::string& userID,
                                        const std::string& role = "normal") {
        auto s = newSession();
        send(s, connectMessage(connectID, userID, role));
        s->Take();
        return s;
    }
    static std::string connectMessage(const std::string& connectID, const std::string& userID,
                                      const std::string& role) {
        // The metadata value is itself JSON text inside a JSON string, hence the backslashes,
        // which the raw literal keeps. The arguments are inserted unescaped, so they must not
        // contain quotes or backslashes.
        return R"({"action":"connect","connect_id":")" + connectID + R"(","user_id":")" + userID +
               R"(","role":")" + role + R"(","metadata":"{\"session\":\"s 1\",\"token\":\"t/2\"}"})";
    }
    static std::string clientIDOf(const MemorySession& s) {
        // Gives an empty string when the session has no client id yet.
        auto v = s.Keys().Get("client_id");
        return v ? std::any_cast<std::string>(*v) : std::string();
    }

    static httpClient::Response answer(int status, std::string body) {
        httpClient::Response r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

    Dataset dataset;
    std::function<Result<httpClient::Response>(const httpClient::Request&)> webhook =
        [](const httpClient::Request&) {
            return Result<httpClient::Response>{answer(200, R"({"allowed":true,"event_metadata":{"m":1}})"), {}};
        };
    std::vector<std::string> webhookBodies;
    std::vector<httpClient::Request> webhookRequests;
    fs::path dir_;

private:
    std::map<std::string, size_t> skipped_;
    // Declared after dataset and so destroyed before it: handlers still queued are dropped while
    // the dataset they refer to exists.
    boost::asio::io_context ctx_;
};

// Meeting "m": chair a, normals b and c; meeting "n": chair x. Their join
// messages are taken and the logs cleared.
class TwoMeetings : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        a = join("m", "ua", "chair");
        b = join("m", "ub", "normal");
        c = join("m", "uc", "normal");
        x = join("n", "ux", "chair");
        idA = clientIDOf(*a), idB = clientIDOf(*b), idC = clientIDOf(*c), idX = clientIDOf(*x);
        // join() empties only the session it returns, so whatever the joins of b and c queued for
        // a stays there until this second Take.
        for (auto* s : {&a, &b, &c, &x}) (*s)->Take();
        // Only the logs are reset; webhookBodies and webhookRequests keep what the joins recorded.
        clearLogs();
    }

    std::shared_ptr<MemorySession> a, b, c, x;
    std::string idA, idB, idC, idX;
};

}  // namespace brindle::webmeeting::testing
