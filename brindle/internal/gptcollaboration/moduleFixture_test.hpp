#pragma once

// What the module's tests share: log files in a scratch directory, the suite and
// the chat service as scripted peers behind the outbound clients' test seam, and
// an io_context that drives the handlers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/httpClient/backEnd.hpp"
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::gptcollaboration::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using httpClient::Request;
using httpClient::Response;
using MemorySession = brindle::types::MemorySession;

// Credentials that no log line may ever show.
inline const std::string kSession = "SID-secret/4f2a+x";
inline const std::string kToken = "TOKENsecret9b1c";
inline const std::string kKey = "KEYsecret77aa";

inline Result<Response> answer(int status, std::string body) {
    return {Response{.status = status, .headers = {}, .body = std::move(body)}, {}};
}

// A stand-in for a server the module calls: records every request and answers
// from its script, after an optional delay.
struct Peer {
    std::vector<Request> requests;
    std::function<Result<Response>(const Request&)> script;
    std::chrono::milliseconds delay{0};
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::ResetForTest();
        config::ResetForTest();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("brindle-gpt-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        for (const char* name : {"error", "ws", "debug"}) {
            ASSERT_FALSE(logger::CreateLogger(name, dir_.string(), std::string(name) + ".log", "day", "14"));
        }
        config::Set("AllWebSocketLog", "on");
        resetPeers();
        httpClient::SetTransportsForTest(transport(suite), transport(chat));
    }

    // The suite and the chat service as most tests want them.
    void resetPeers() {
        config::Set("nodeWebhookURL", "http://127.0.0.1:8080/cgi-bin/tvxa/webhook.cgi");
        // The suite knows one live session per user; it stores every answer as "answer-1".
        sessions = {{"u1", kSession}};
        suite.requests.clear();
        chat.requests.clear();
        suite.script = [this](const Request& r) {
            if (r.method == "GET") {
                for (const auto& [user, sid] : sessions) {
                    if (r.headers == helper::Headers{{"Cookie", "qzvSid=" + httpClient::QueryEscape(sid)}}) {
                        return answer(200, R"({"id":")" + user + R"(","status":"ok"})");
                    }
                }
                return answer(200, R"({"status":"ng"})");
            }
            return answer(200, R"({"id":"answer-1","status":"ok"})");
        };
        chat.script = [](const Request&) {
            return answer(200, R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,)"
                               R"("model":"gpt-4o","usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7},)"
                               R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)"
                               R"("content":"Hello there"}}]})");
        };
    }

    void TearDown() override {
        httpClient::SetTransportsForTest({}, {});
        // Every log line written in the test, whatever it was, keeps the credentials masked.
        std::string logs = allLogs();
        for (const auto& secret : {kSession, kToken, kKey, httpClient::QueryEscape(kSession)}) {
            EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in the logs:\n" << logs;
        }
        logger::ResetForTest();
        config::ResetForTest();
        fs::remove_all(dir_);
    }

    httpClient::Transport transport(Peer& peer) {
        return [&peer](Request request) -> asio::awaitable<Result<Response>> {
            peer.requests.push_back(request);
            if (peer.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, peer.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return peer.script(request);
        };
    }

    // Runs the coroutine, and everything it started, to the end.
    template <class T>
    T run(asio::awaitable<T> task) {
        T out{};
        asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out = std::move(value);
        });
        io.restart();
        io.run();
        return out;
    }
    void run(asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.restart();
        io.run();
    }

    std::shared_ptr<MemorySession> newPage(int port = 50000) {
        auto page = std::make_shared<MemorySession>("127.0.0.1:" + std::to_string(port));
        run(OnConnect(page));
        return page;
    }

    void send(const std::shared_ptr<MemorySession>& page, const std::string& text) {
        run(OnMessage(dataset, page, text));
    }

    std::string connectMessage(const std::string& user, const std::string& session) {
        return R"({"action":"connect","user_id":")" + user + R"(","session_id":")" + session + R"("})";
    }

    // The messages of a log file, time stamps cut off.
    std::vector<std::string> lines(const std::string& logger) {
        std::ifstream in(dir_ / (logger + ".log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
        return out;
    }

    std::string allLogs() {
        std::string out;
        if (!fs::exists(dir_)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out += ss.str();
        }
        return out;
    }

    asio::io_context io;
    Dataset dataset;
    Peer suite;
    Peer chat;
    std::map<std::string, std::string> sessions;  // user id to the live session the suite confirms

private:
    fs::path dir_;
};

}  // namespace brindle::gptcollaboration::testing
