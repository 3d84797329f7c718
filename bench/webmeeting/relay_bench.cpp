// Cost of signalling without the network: one message through OnMessage (decode,
// dispatch, relay to the target, reply), in meetings of 8 participants, with
// other meetings around and, optionally, threads that run meetings of their own
// against the same registry. A churn benchmark measures connect (webhook answered
// at once) plus disconnect of one participant of a full meeting.
//
// Latency percentiles are of the handler's wall time per message, measured around
// each OnMessage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/httpClient/httpClient.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"

namespace {

using namespace brindle;
using namespace brindle::webmeeting;
using Clock = std::chrono::steady_clock;

constexpr int meetingSize = 8;

// A session that counts what it is given instead of recording it.
class CountingSession : public types::Session {
public:
    std::string RemoteAddr() const override { return "127.0.0.1:1"; }
    std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
    types::WriteResult Write(types::Message) override {
        count_.fetch_add(1, std::memory_order_relaxed);
        return types::WriteResult::Queued;
    }
    using Session::Write;
    void Close() override {}
    std::shared_ptr<types::Timer> AfterFunc(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    size_t Count() const { return count_.load(); }

private:
    std::atomic<size_t> count_{0};
};

void runTask(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
    io.restart();
}

void setUpModule() {
    static std::once_flag once;
    std::call_once(once, [] {
        iceserverConfig::Load();
        httpClient::SetTransportsForTest(
            [](httpClient::Request) -> boost::asio::awaitable<Result<httpClient::Response>> {
                httpClient::Response r;
                r.status = 200;
                r.body = R"({"allowed":true,"event_metadata":{"room":"r"}})";
                co_return Result<httpClient::Response>{r, {}};
            },
            {});
    });
}

std::string connectMessage(const std::string& meeting, int user, const char* role) {
    return R"({"action":"connect","connect_id":")" + meeting + R"(","user_id":"u)" + std::to_string(user) +
           R"(","role":")" + role + R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})";
}

struct Participant {
    std::shared_ptr<CountingSession> session;
    std::string clientID;
};

std::vector<Participant> fillMeeting(boost::asio::io_context& io, Dataset& dataset, const std::string& meeting) {
    std::vector<Participant> out;
    for (int i = 0; i < meetingSize; ++i) {
        auto s = std::make_shared<CountingSession>();
        runTask(io, OnMessage(dataset, s, connectMessage(meeting, i, i == 0 ? "chair" : "normal")));
        out.push_back({s, std::any_cast<std::string>(*s->Keys().Get("client_id"))});
    }
    return out;
}

// Realistic payloads: an SDP of about 2.5 kB and a candidate line.
const std::string& sdp() {
    static const std::string s = [] {
        std::string text = "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n";
        while (text.size() < 2500) text += "a=rtpmap:111 opus/48000/2\\r\\na=fmtp:111 minptime=10;useinbandfec=1\\r\\n";
        return text;
    }();
    return s;
}

std::string signal(int step, const std::string& target) {
    switch (step % 3) {
        case 0:
            return R"({"action":"offer","client_id":")" + target + R"(","data":{"type":"offer","sdp":")" + sdp() + R"("}})";
        case 1:
            return R"({"action":"answer","client_id":")" + target + R"(","data":{"type":"answer","sdp":")" + sdp() +
                   R"("}})";
        default:
            return R"({"action":"exchange_candidate","client_id":")" + target +
                   R"(","data":{"candidate":"candidate:842163049 1 udp 1677729535 192.0.2.7 46154 typ srflx raddr )"
                   R"(10.0.0.7 rport 46154 generation 0","sdpMid":"0","sdpMLineIndex":0}})";
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

Dataset& shared() {
    static Dataset d;
    return d;
}

// Each thread runs its own meeting of 8 in the shared registry (after range(0)
// other meetings were filled); every iteration relays one offer, answer or
// candidate between a rotating pair.
void BM_Signalling(benchmark::State& state) {
    setUpModule();
    Dataset& dataset = shared();
    boost::asio::io_context io;
    if (state.thread_index() == 0) {
        for (int64_t m = static_cast<int64_t>(dataset.Meetings.size()); m < state.range(0); ++m) {
            fillMeeting(io, dataset, "bg" + std::to_string(m));
        }
    }
    auto meeting = fillMeeting(io, dataset, "t" + std::to_string(state.thread_index()) + "-" +
                                                std::to_string(state.range(0)));
    std::vector<std::string> messages;
    for (int i = 0; i < meetingSize * 3; ++i) messages.push_back(signal(i, meeting[(i + 1) % meetingSize].clientID));
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    size_t i = 0;
    for (auto _ : state) {
        auto& from = meeting[i % meetingSize];
        auto start = Clock::now();
        runTask(io, OnMessage(dataset, from.session, messages[i % messages.size()]));
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ++i;
    }
    state.counters["relayed/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    // Per-thread percentiles, averaged over the threads (counters are summed otherwise).
    auto perThread = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgThreads); };
    state.counters["p50_us"] = perThread(percentile(latencies, 0.50));
    state.counters["p99_us"] = perThread(percentile(latencies, 0.99));
    state.counters["p999_us"] = perThread(percentile(latencies, 0.999));
    for (auto& p : meeting) runTask(io, OnDisconnect(dataset, p.session));
}
BENCHMARK(BM_Signalling)->Arg(0)->Arg(1000)->Threads(1)->Threads(4)->UseRealTime();

// One participant of a full meeting leaves and a new one joins (webhook answered
// at once, announcement to the meeting, destruction event on leaving).
void BM_ConnectDisconnectChurn(benchmark::State& state) {
    setUpModule();
    Dataset dataset;
    boost::asio::io_context io;
    auto meeting = fillMeeting(io, dataset, "churn");
    int user = meetingSize;
    size_t slot = 1;
    for (auto _ : state) {
        runTask(io, OnDisconnect(dataset, meeting[slot].session));
        auto s = std::make_shared<CountingSession>();
        runTask(io, OnConnect(s));
        runTask(io, OnMessage(dataset, s, connectMessage("churn", user++, "normal")));
        meeting[slot].session = s;
        slot = 1 + slot % (meetingSize - 1);
    }
    state.counters["churn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectDisconnectChurn);

}  // namespace

BENCHMARK_MAIN();
