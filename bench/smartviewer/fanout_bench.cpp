// Cost of one presenter message to a meeting of N attendees, without the network:
// ToMeeting alone, and the whole path of a pointer message (parse, validate,
// serialise once, queue to every attendee, store for late joiners).
#include <benchmark/benchmark.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"

namespace {

using namespace brindle;
using namespace brindle::smartviewer;

// A session whose queue only keeps the last message: the cost measured is the
// module's, not a recorder's.
class CountingSession : public types::Session {
public:
    std::string RemoteAddr() const override { return "127.0.0.1:1"; }
    std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
    types::WriteResult Write(types::Message m) override {
        last_ = std::move(m);
        ++count_;
        return types::WriteResult::Queued;
    }
    using Session::Write;
    void Close() override {}
    std::shared_ptr<types::Timer> AfterFunc(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    size_t Count() const { return count_; }
    const types::Message& Last() const { return last_; }

private:
    types::Message last_;
    size_t count_ = 0;
};

// One meeting "M1": a presenter and n attendees, registered as joins leave them.
std::vector<std::shared_ptr<CountingSession>> fillMeeting(Dataset& dataset, int attendees) {
    std::vector<std::shared_ptr<CountingSession>> sessions;
    Meeting& m = dataset.Meetings[{"vw", "M1"}];
    m.Module = "vw";
    m.Id = "M1";
    for (int i = 0; i <= attendees; ++i) {
        auto s = std::make_shared<CountingSession>();
        std::string user = "user" + std::to_string(i);
        SessionInformation& info = sessionInformation::Of(*s);
        info.User = SessionInformation::Login{"sid-" + user, "tok", user};
        info.Module = "vw";
        info.MeetingId = "M1";
        info.Position = i == 0 ? MeetingPosition::Presenter : MeetingPosition::Attendee;
        (i == 0 ? m.Presenters : m.Attendees)[user] = s;
        sessions.push_back(std::move(s));
    }
    return sessions;
}

void BM_ToMeetingFanOut(benchmark::State& state) {
    Dataset dataset;
    auto sessions = fillMeeting(dataset, static_cast<int>(state.range(0)));
    mapper::Map payload = {{"position", {{"x", 10.5}, {"y", 20.0}}}};
    for (auto _ : state) {
        ToMeeting(dataset, {"vw", "M1"}, Target::Attendee, "PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION", payload);
    }
    // Every attendee holds the very same buffer.
    bool shared = sessions[1]->Last() == sessions.back()->Last();
    state.counters["shared_buffer"] = shared ? 1 : 0;
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToMeetingFanOut)->Arg(10)->Arg(100)->Arg(1000);

void BM_PointerMessage(benchmark::State& state) {
    Dataset dataset;
    auto sessions = fillMeeting(dataset, static_cast<int>(state.range(0)));
    boost::asio::io_context io;
    const std::string message =
        R"({"type":"PresenterPointer/SEND_CHANGE_POINTER_POSITION","payload":{"position":{"x":10.5,"y":20}}})";
    for (auto _ : state) {
        boost::asio::co_spawn(io, OnMessage(dataset, sessions[0], message), boost::asio::detached);
        io.run();
        io.restart();
    }
    if (sessions.back()->Count() != static_cast<size_t>(state.iterations())) state.SkipWithError("a delivery is missing");
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointerMessage)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
