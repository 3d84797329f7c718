#include "brindle/internal/httpClient/watch.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brindle/internal/common/common.hpp"
#include "brindle/pkg/config/config.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::httpClient {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultSlowWarn{10};

std::array<BackEndFigures, kBackEnds>& figures() {
    static auto* all = new std::array<BackEndFigures, kBackEnds>();  // requests may be out at exit
    return *all;
}

// Written at start-up (and by tests), read by every request.
std::atomic<int64_t> slowWarnSeconds{kDefaultSlowWarn.count()};

// One line on the general log once the request has waited `after`, unless it
// ends first (which cancels the timer).
std::shared_ptr<asio::steady_timer> warnWhenSlow(asio::any_io_executor exec, std::chrono::seconds after,
                                                 BackEnd backEnd, const std::string& method, const std::string& url) {
    auto timer = std::make_shared<asio::steady_timer>(exec, after);
    timer->async_wait([after, backEnd, method, url = RedactedURL(url)](boost::system::error_code ec) {
        if (ec) return;
        logger::Printf("info", "warning: {} request pending for more than {} s (still waiting): {} {}",
                       BackEndName(backEnd), after.count(), method, url);
    });
    return timer;
}

}  // namespace

std::string_view BackEndName(BackEnd backEnd) noexcept {
    switch (backEnd) {
        case BackEnd::Suite: return "suite";
        case BackEnd::Webhook: return "webhook";
        case BackEnd::Chat: break;
    }
    return "chat";
}

const BackEndFigures& Figures(BackEnd backEnd) noexcept { return figures()[static_cast<size_t>(backEnd)]; }

Result<std::chrono::seconds> SlowWarnSetting() {
    if (config::Get("backEndSlowWarnSeconds").empty()) return {kDefaultSlowWarn, {}};
    auto seconds = common::NumberSetting("backEndSlowWarnSeconds", 0, "a value of 0 or more");
    if (seconds.err) return {{}, seconds.err};
    return {std::chrono::seconds(seconds.value), {}};
}

Error SetUpSlowWarning() {
    auto [after, err] = SlowWarnSetting();
    if (err) return err;
    slowWarnSeconds.store(after.count(), std::memory_order_relaxed);
    return {};
}

asio::awaitable<Result<Response>> Watched(BackEnd backEnd, std::string method, std::string url,
                                          asio::awaitable<Result<Response>> send) {
    // Counted out however the request ends, an exception included.
    struct underWay {
        BackEndFigures& f;
        std::shared_ptr<asio::steady_timer> slow;
        Clock::time_point started = Clock::now();
        ~underWay() {
            f.latency.Observe(Clock::now() - started);
            f.inFlight.Sub();
            if (slow) slow->cancel();
        }
    };
    auto& f = figures()[static_cast<size_t>(backEnd)];
    const std::chrono::seconds slowAfter(slowWarnSeconds.load(std::memory_order_relaxed));
    std::shared_ptr<asio::steady_timer> slow;
    if (slowAfter.count() > 0) {
        slow = warnWhenSlow(co_await asio::this_coro::executor, slowAfter, backEnd, method, url);
    }
    f.inFlight.Add();
    underWay pending{f, std::move(slow)};
    Result<Response> result = co_await std::move(send);
    if (result.err || result.value.status >= 500) f.errors.Add();
    co_return result;
}

}  // namespace brindle::httpClient
