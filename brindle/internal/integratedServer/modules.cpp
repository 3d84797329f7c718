/*
 * Builds the server's list of module descriptors and picks the module that a WebSocket connection
 * belongs to. Each entry function wraps one registry of the server in callables that hold it by
 * reference, so the descriptors must not outlive the IntegratedServer they were built from.
 * ServerModules runs the entry functions in list order and marks each result's handlers with its
 * place. ModuleFor goes through that same list, asking Offers about each subprotocol, so the order
 * decides both the numbering and which module wins when a request offers several.
 */
#include "brindle/internal/integratedServer/modules.hpp"

#include <array>
#include <shared_mutex>

#include "brindle/internal/gptcollaboration/http.hpp"
#include "brindle/internal/gptcollaboration/shared.hpp"
#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/internal/integratedServer/integratedServer.hpp"
#include "brindle/internal/smartviewer/shared.hpp"
#include "brindle/internal/smartviewer/websocketAPI.hpp"
#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/iceserverConfig.hpp"
#include "brindle/internal/webmeeting/shared.hpp"
#include "brindle/internal/webmeeting/websocketAPI.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::integratedServer {
namespace {

// The coroutine takes the session by value, so its frame keeps the session alive until the handler
// has it. The log line has to come before the move, which leaves session empty.
boost::asio::awaitable<void> connected(boost::asio::awaitable<void> (*onConnect)(SessionPtr), SessionPtr session) {
    logger::Printf("ws", "Connected. RemoteAddr: [{}], UserAgent: [{}]", session->RemoteAddr(),
                   session->Header("User-Agent").value_or("unknown"));
    co_await onConnect(std::move(session));
}

// The dataset stays a reference across the co_await, so the registry has to exist until the last
// disconnect handler is over.
template <class Dataset>
boost::asio::awaitable<void> disconnected(boost::asio::awaitable<void> (*onDisconnect)(Dataset&, SessionPtr),
                                          Dataset& dataset, SessionPtr session) {
    logger::Printf("ws", "Disconnected. RemoteAddr: [{}]", session->RemoteAddr());
    co_await onDisconnect(dataset, std::move(session));
}

// A module's handlers around its registry, with the hub's connect and disconnect lines.
template <class Dataset>
Handlers moduleHandlers(Dataset& dataset, boost::asio::awaitable<void> (*onConnect)(SessionPtr),
                        boost::asio::awaitable<void> (*onMessage)(Dataset&, SessionPtr, std::string),
                        boost::asio::awaitable<void> (*onDisconnect)(Dataset&, SessionPtr)) {
    // These lambdas are plain functions that return another coroutine's awaitable, not coroutines
    // themselves. The function pointers are passed on by value and dataset refers to the registry,
    // so a running handler needs nothing from the closure that started it.
    return Handlers{
        [onConnect](SessionPtr s) { return connected(onConnect, std::move(s)); },
        [onDisconnect, &dataset](SessionPtr s) { return disconnected(onDisconnect, dataset, std::move(s)); },
        [onMessage, &dataset](SessionPtr s, std::string m) { return onMessage(dataset, std::move(s), std::move(m)); },
    };
}

// The registry's lock taken shared, for a count.
template <class Dataset>
std::function<size_t()> meetingsOf(Dataset& dataset) {
    // The lock is held just for the size and released on return, so the count may be out of date
    // by the time the caller uses it.
    return [&dataset] {
        std::shared_lock lock(dataset.Mutex);
        return dataset.Meetings.size();
    };
}

// Leaves subprotocol empty, which makes this module the fallback of ModuleFor. The callables not
// named here stay empty, and calling an empty std::function throws, so a caller tests them first.
ModuleDescriptor smartviewerModule(IntegratedServer& server) {
    auto& dataset = server.smartviewerDataset;
    return {
        .name = "smartviewer",
        .upgradePaths = {"/vode"},
        .handlers = moduleHandlers(dataset, smartviewer::OnConnect, smartviewer::OnMessage, smartviewer::OnDisconnect),
        .meetings = meetingsOf(dataset),
        .joinCluster = [&dataset](const auto& node) { smartviewer::ShareMeetings(dataset, node); },
    };
}

// The start step drops what Load returns, so its result cannot reach the caller or hold up the
// start.
ModuleDescriptor webmeetingModule(IntegratedServer& server) {
    auto& dataset = server.webmeetingDataset;
    return {
        .name = "webmeeting",
        .subprotocol = "echo-protocol",
        .upgradePaths = {"/signaling"},
        .guardedPaths = {"/api"},
        .handlers = moduleHandlers(dataset, webmeeting::OnConnect, webmeeting::OnMessage, webmeeting::OnDisconnect),
        .routes = [&dataset](helper::Routes& routes) { webmeeting::SetUpHttpRouter(routes, dataset); },
        .meetings = meetingsOf(dataset),
        .start = [] { (void)webmeeting::iceserverConfig::Load(); },
        .joinCluster = [&dataset](const auto& node) { webmeeting::ShareMeetings(dataset, node); },
    };
}

// Sets no meetings callable, so the module gets no brindle_meetings sample. The work that a
// graceful stop waits for is counted in the registry's Relays, apart from the connections.
ModuleDescriptor gptcollaborationModule(IntegratedServer& server) {
    auto& dataset = server.gptcollaborationDataset;
    return {
        .name = "gptcollaboration",
        .subprotocol = "gpt-collaboration-protocol",
        .upgradePaths = {"/gpt-collaboration"},
        .guardedPaths = {"/gpt-content-send"},
        .handlers = moduleHandlers(dataset, gptcollaboration::OnConnect, gptcollaboration::OnMessage,
                                   gptcollaboration::OnDisconnect),
        .routes = [&dataset](helper::Routes& routes) { gptcollaboration::SetUpHttpRouter(routes, dataset); },
        .joinCluster = [&dataset](const auto& node) { gptcollaboration::SharePages(dataset, node); },
        .pending = [&dataset] { return dataset.Relays.Count(); },
        .waitUntilDone = [&dataset](auto deadline) { return dataset.Relays.WaitUntilNone(deadline); },
    };
}

// The list itself: a module is added here, with its entry function above.
constexpr std::array kModuleEntries{smartviewerModule, webmeetingModule, gptcollaborationModule};
// A module's place in this array is also its index in the hub's figures, which the metrics page
// reads by that index, so the bound is checked at compile time.
static_assert(kModuleEntries.size() <= kMaxModules, "the hub counts no more modules");

}  // namespace

std::vector<ModuleDescriptor> ServerModules(IntegratedServer& server) {
    std::vector<ModuleDescriptor> modules;
    for (auto entry : kModuleEntries) {
        modules.push_back(entry(server));
        // Taken after push_back, so size() - 1 is the place just filled: 0 for smartviewer, 1 for
        // webmeeting, 2 for gptcollaboration.
        modules.back().handlers.module = static_cast<ModuleIndex>(modules.size() - 1);
    }
    return modules;
}

bool Offers(const Session& session, std::string_view protocol) {
    auto line = session.Header("Sec-WebSocket-Protocol");
    if (!line) return false;
    // A view into the value that line holds; line stays in scope for the whole loop.
    std::string_view rest = *line;
    for (;;) {
        auto comma = rest.find(',');
        // Compared before the test for the end, since the last piece has no comma after it:
        // substr(0, npos) then yields all that is left. For "other, echo-protocol" the pieces are
        // "other" and " echo-protocol", and the leading space makes the second one differ.
        if (rest.substr(0, comma) == protocol) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

const ModuleDescriptor& ModuleFor(const std::vector<ModuleDescriptor>& modules, const Session& session) {
    const ModuleDescriptor* fallback = nullptr;
    // The order of the list decides, not the order of the offer:
    // "gpt-collaboration-protocol,echo-protocol" goes to webmeeting, which stands earlier. The
    // fallback is only remembered here, because a later module may still claim the connection.
    for (const auto& m : modules) {
        if (m.subprotocol.empty()) {
            if (fallback == nullptr) fallback = &m;
        } else if (Offers(session, m.subprotocol)) {
            return m;
        }
    }
    // front() needs a list that is not empty, which ServerModules provides. The result refers into
    // the caller's vector and is valid as long as that is left unchanged.
    return fallback != nullptr ? *fallback : modules.front();
}

}  // namespace brindle::integratedServer
