/*
 * Gives tests a complete module in one thread: sessions in memory, a registry, canned HTTP answers
 * and log files in a temporary directory. A helper such as send() starts the module's coroutine on
 * the io_context and returns once no work is left, so its effects can be checked at once. HTTP
 * requests the module makes on the way end in answer(), which records them and lets a test's
 * script override the defaults. The derived helpers stack up: joined() uses login(), which uses
 * connect().
 */
#pragma once

// A scripted stand-in for the suite's web application and a registry driven
// through the module's entry points on an io_context, with the logs read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"
#include "brindle/pkg/types/memorySession.hpp"

namespace brindle::smartviewer::testing {

namespace fs = std::filesystem;
using httpClient::Request;
using httpClient::Response;

// The value of one query parameter of a recorded URL (first occurrence, raw).
inline std::string queryParam(const std::string& url, const std::string& name) {
    // A URL without a query, an absent name and an empty value all give an empty string.
    auto q = url.find('?');
    if (q == std::string::npos) return {};
    std::string query = url.substr(q + 1);
    size_t pos = 0;
    // For the query a=1&id=M1 and the name id, the first pair ends at 3 and the scan resumes at 4,
    // where id=M1 matches and gives M1. Without a match the last pair sets pos to one past the
    // size, which ends the loop.
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        // Matching at the start of the pair keeps id from being found inside data_id.
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::ResetForTest();
        config::ResetForTest();
        // The process ID keeps test programs running side by side out of each other's logs. Tests
        // of one process reuse the directory, hence the removal before use.
        dir_ = fs::temp_directory_path() / ("brindle-smartviewer-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        for (auto [name, file] : {std::pair{"error", "error.log"}, {"info", "redudev.log"}, {"ws", "websocket.log"},
                                  {"debug", "debug.log"}}) {
            ASSERT_FALSE(logger::CreateLogger(name, dir_.string(), file, "day", "14"));
        }
        config::Set("AllWebSocketLog", "on");
        config::Set("vodeCGIURL", "http://127.0.0.1:9/cgi-bin/tvxa/tvxarsvwr.cgi");
        // The function holds a pointer to this fixture, so TearDown has to take it out again
        // before the fixture is destroyed.
        httpClient::SetTransportsForTest(
            [this](Request r) -> boost::asio::awaitable<Result<Response>> { co_return answer(std::move(r)); }, {});
    }
    void TearDown() override {
        httpClient::SetTransportsForTest({}, {});
        logger::ResetForTest();
        fs::remove_all(dir_);
    }

    // The back end: a user's session ID is "sid-<user>"; guests are users named "guest...".
    Result<Response> answer(Request r) {
        // Recorded before any decision, so requests that end in a 404 are listed too.
        requests.push_back(r);
        std::string cmd = queryParam(r.url, "cmd");
        // A scripted command wins over the defaults below, including the two built-in ones.
        if (auto it = script.find(cmd); it != script.end()) return {it->second(r), {}};
        if (cmd == "svwrlogindetail") {
            std::string cookie = helper::HeaderValue(r.headers, "Cookie").value_or("");
            // Takes everything after the marker to the end of the header: sid-alice gives alice.
            // The session ID sent by login() is built to fit this.
            std::string user = cookie.substr(cookie.find("sid-") + 4);
            std::string type = user.rfind("guest", 0) == 0 ? "guest" : "user";
            return {{200, {}, R"({"status":"ok","id":")" + user + R"(","user_type":")" + type + R"("})"}, {}};
        }
        if (cmd == "svwrmeetingdetail") {
            // presenterId is read when the request arrives, so a test that wants another presenter
            // must set it before the join.
            return {{200, {}, R"({"status":"ok","data_id":"D1","presenter_id":")" + presenterId +
                                  R"(","current_status":"begin"})"}, {}};
        }
        return {{404, {}, ""}, {}};
    }

    // Runs one coroutine (and whatever it posts) to completion.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // The optional lets T lack a default constructor. Capturing by reference works because
        // run() does not return while the coroutine still has work, so both locals outlive it.
        std::optional<T> out;
        boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                              boost::asio::detached);
        io_.run();
        // An io_context that has run out of work counts as stopped; without the restart the next
        // run() would return at once and do nothing.
        io_.restart();
        return std::move(*out);
    }
    void run(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
        io_.run();
        io_.restart();
    }

    // The port only tells connections apart by their address; the session is not authenticated
    // yet.
    std::shared_ptr<types::MemorySession> connect(int port = 50000) {
        auto s = std::make_shared<types::MemorySession>("127.0.0.1:" + std::to_string(port));
        run(OnConnect(s));
        return s;
    }
    // The payload goes in unquoted and must be JSON text itself; sendRaw() is for messages that
    // should not have this shape.
    void send(const std::shared_ptr<types::MemorySession>& s, const std::string& type, const std::string& payload) {
        run(OnMessage(dataset, s, R"({"type":")" + type + R"(","payload":)" + payload + "}"));
    }
    void sendRaw(const std::shared_ptr<types::MemorySession>& s, const std::string& text) {
        run(OnMessage(dataset, s, text));
    }
    // An authenticated connection of the user, its reply already taken.
    std::shared_ptr<types::MemorySession> login(const std::string& user, int port = 50000) {
        auto s = connect(port);
        send(s, "SEND_AUTH_INFO", R"({"sessionId":"sid-)" + user + R"(","token":"tok"})");
        EXPECT_EQ(s->Take(), std::vector<std::string>{R"({"type":"RECEIVE_AUTH_INFO"})"});
        return s;
    }
    // An authenticated connection in the meeting, its replies taken.
    std::shared_ptr<types::MemorySession> joined(const std::string& user, const std::string& meeting = "M1",
                                                 int port = 50000) {
        auto s = login(user, port);
        send(s, "DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"vw","id":")" + meeting + R"("})");
        // Whatever the join produced is dropped unseen, so a test of the join reply has to send
        // the message itself.
        s->Take();
        return s;
    }
    void disconnect(const std::shared_ptr<types::MemorySession>& s) {
        s->Close();
        run(OnDisconnect(dataset, s));
    }

    // The messages of a log file, time stamps cut off.
    std::vector<std::string> lines(const std::string& file) {
        std::ifstream in(dir_ / file);
        std::vector<std::string> out;
        // Cuts at the first closing bracket followed by a space, so brackets in the message
        // survive, as in meeting: [M1] SyncInformation.
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(std::min(l.size(), l.find("] ") + 2)));
        return out;
    }
    std::string lastLine(const std::string& file) {
        auto l = lines(file);
        return l.empty() ? std::string() : l.back();
    }
    std::string allText(const std::string& file) {
        std::ifstream in(dir_ / file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Empties the log files between steps of one test.
    void clearLogs() {
        // Truncates the files instead of deleting them, so they stay in place for the loggers made
        // in SetUp.
        for (const auto& e : fs::directory_iterator(dir_)) std::ofstream(e.path(), std::ios::trunc);
    }

    // Shared by all sessions of a test; GoogleTest builds a new fixture, and so an empty registry,
    // for the next one.
    Dataset dataset;
    std::vector<Request> requests;
    // Keyed by the cmd query parameter; the function sees the full request and can vary its
    // answer.
    std::map<std::string, std::function<Response(const Request&)>> script;
    std::string presenterId = "alice";

private:
    boost::asio::io_context io_;
    fs::path dir_;
};

}  // namespace brindle::smartviewer::testing
