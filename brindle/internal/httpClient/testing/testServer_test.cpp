#include "brindle/internal/httpClient/testing/testServer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace brindle::testhttp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Writes raw bytes to the port and reads until the server closes or `until` was seen.
std::string exchange(tcp::socket& socket, const std::string& bytes, const std::string& until) {
    asio::write(socket, asio::buffer(bytes));
    std::string got;
    boost::system::error_code ec;
    std::array<char, 4096> data;
    while (got.find(until) == std::string::npos) {
        size_t n = socket.read_some(asio::buffer(data), ec);
        if (ec) break;
        got.append(data.data(), n);
    }
    return got;
}

tcp::socket connect(asio::io_context& io, uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

TEST(TestServer, RecordsRequestsAndAnswersThroughTheHandler) {
    TestServer server([](const RecordedRequest& r) {
        Reply reply = Reply::JSON(201, R"({"path":")" + r.Path() + "\"}");
        reply.headers.emplace_back("Set-Cookie", "a=b");
        return reply;
    });
    asio::io_context io;
    auto socket = connect(io, server.Port());
    std::string answer = exchange(socket,
                                  "POST /app.cgi?b=2&a=1 HTTP/1.1\r\nHost: x\r\nCookie: qzvSid=s%2F1\r\n"
                                  "Content-Length: 3\r\n\r\nabc"
                                  "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                  "/second\"}");
    EXPECT_NE(answer.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Set-Cookie: a=b\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"path":"/app.cgi"})"), std::string::npos) << answer;

    auto requests = server.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/app.cgi?b=2&a=1");
    EXPECT_EQ(requests[0].Query(), "b=2&a=1");
    EXPECT_EQ(requests[0].Header("cookie"), "qzvSid=s%2F1");
    EXPECT_EQ(requests[0].body, "abc");
    EXPECT_EQ(requests[1].Path(), "/second");
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(server.Connections(), 1u);
}

TEST(TestServer, ADelayedAnswerDoesNotHoldUpOtherConnections) {
    TestServer server([](const RecordedRequest& r) {
        Reply reply = Reply::Text(200, r.Path());
        if (r.Path() == "/slow") reply.delay = std::chrono::seconds(30);
        return reply;
    });
    asio::io_context io;
    auto slow = connect(io, server.Port());
    asio::write(slow, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    server.WaitForRequests(1);
    auto fast = connect(io, server.Port());
    std::string answer = exchange(fast, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "/fast");
    EXPECT_NE(answer.find("200 OK"), std::string::npos);
    server.Stop();  // ends the delayed exchange too
}

// Takes every free descriptor number below a lowered limit, for the life of the
// object, so that the next accept in this process fails.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowestFree = dup(0);
        taken_.push_back(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 8;
        setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd = dup(0); fd >= 0; fd = dup(0)) taken_.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST(TestServer, KeepsAcceptingAfterAnAcceptFailed) {
    TestServer server;
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());
    timeval wait{10, 0};  // a server that stopped accepting shows as no answer rather than a hang
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    {
        NoFreeDescriptors full;
        // The kernel completes the connection; the server's accept fails for want of a descriptor.
        client.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    asio::write(client, asio::buffer(std::string("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::array<char, 512> data;
    ssize_t n = ::recv(client.native_handle(), data.data(), data.size(), 0);  // bounded by SO_RCVTIMEO
    std::string answer = n > 0 ? std::string(data.data(), static_cast<size_t>(n)) : std::string();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
}

TEST(TestServer, TunnelsConnectRequests) {
    TestServer target([](const RecordedRequest&) { return Reply::Text(200, "through the tunnel"); });
    TestServer proxy({}, Options{.tunnel = true});
    asio::io_context io;
    auto socket = connect(io, proxy.Port());
    std::string established =
        exchange(socket,
                 "CONNECT " + target.HostPort() + " HTTP/1.1\r\nHost: " + target.HostPort() +
                     "\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
                 "\r\n\r\n");
    EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
    std::string answer = exchange(socket, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", "through the tunnel");
    EXPECT_NE(answer.find("through the tunnel"), std::string::npos);

    auto recorded = proxy.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "CONNECT");
    EXPECT_EQ(recorded[0].target, target.HostPort());
    EXPECT_EQ(recorded[0].Header("Proxy-Authorization"), "Basic dTpw");
    EXPECT_EQ(target.Requests().at(0).target, "/x");
}

}  // namespace
}  // namespace brindle::testhttp
