#include <array>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brindle/internal/http/beast.hpp"
#include "brindle/internal/websocket/corkLayer.hpp"
#include "brindle/internal/websocket/pch.hpp"
#include "brindle/internal/websocket/wsStream.hpp"
#include "brindle/internal/websocket/wsWriter.hpp"

namespace brindle::integratedServer {

// Why the read ended, for the hub's count. Reads that this side's own close
// ended (operation aborted) come after a cause was noted, and count as that.
CloseCause readEndCause(const boost::system::error_code& ec) {
    namespace websocket = boost::beast::websocket;
    namespace asio = boost::asio;
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated) {
        return CloseCause::PeerClose;
    }
    if (ec == websocket::error::message_too_big) return CloseCause::MessageTooBig;
    if (ec == MessageRateExceeded()) return CloseCause::MessageRate;
    if (ec == websocket::condition::protocol_violation) return CloseCause::ProtocolError;
    return CloseCause::Other;
}

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using types::Message;
constexpr Clock::time_point kNever = Clock::time_point::max();

// AfterFunc's timer: it lives apart from the connection, so a module may stop it
// after the connection is gone. Runs on the connection's io thread.
class connectionTimer final : public types::Timer, public std::enable_shared_from_this<connectionTimer> {
public:
    connectionTimer(asio::any_io_executor exec, std::function<void()> fn) : timer_(exec), fn_(std::move(fn)) {}

    void Start(std::chrono::milliseconds delay) {
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || !self->armed_.exchange(false)) return;
            auto fn = std::move(self->fn_);
            try {
                fn();
            } catch (...) {
                ReportException("timer", std::current_exception());
            }
        });
    }

    bool Stop() override {
        if (!armed_.exchange(false)) return false;
        // Let go of the function (and what it holds) on the io thread that may be running it.
        asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->timer_.cancel();
            self->fn_ = nullptr;
        });
        return true;
    }

private:
    asio::steady_timer timer_;
    std::atomic<bool> armed_{true};
    std::function<void()> fn_;
};

// The stream under a connection's WebSocket stream. The tcp_stream stays behind:
// after the upgrade its deadlines are never set again (the connection's tick
// keeps them); so does the TLS stream, whose buffers an idle connection does
// not need.
asio::ip::tcp::socket connectionStream(PlainStream&& stream) { return stream.release_socket(); }
tlsConnection connectionStream(TLSStream&& stream) { return tlsConnection::From(std::move(stream)); }

// The request headers that the session keeps, in the order they came.
helper::Headers keptHeaders(const Request& request, const HubSettings& settings) {
    helper::Headers headers;
    for (const auto& field : request) {
        for (const auto& name : settings.sessionHeaders) {
            if (beast::iequals(field.name_string(), name)) {
                headers.emplace_back(field.name_string(), field.value());
                break;
            }
        }
    }
    return headers;
}

template <class Stream>
class wsSession final : public Session,
                        public LiveConnection,
                        public writerHost,
                        public readerHost,
                        public std::enable_shared_from_this<wsSession<Stream>> {
public:
    wsSession(Stream&& stream, Hub& hub, std::string remoteAddr, helper::Headers headers,
              std::shared_ptr<ConnectionTicket> ticket)
        : ticket_(std::move(ticket)),
          ws_(*this, std::move(stream)),
          hub_(hub),
          settings_(hub.Settings()),
          remoteAddr_(std::move(remoteAddr)),
          headers_(std::move(headers)),
          writer_(ws_, hub, *this),
          tick_(ws_.get_executor()) {}
    // A session whose io_context went before its OnDisconnect was over.
    ~wsSession() { hub_.Unregister(this); }

    std::string RemoteAddr() const override { return remoteAddr_; }
    std::optional<std::string> Header(std::string_view name) const override {
        return helper::HeaderValue(headers_, name);
    }

    types::WriteResult Write(Message message) override { return writer_.Write(std::move(message)); }
    void Close() override {
        noteEnd(Identity().Current() == types::Identification::State::Expired ? CloseCause::IdentificationTimeout
                                                                               : CloseCause::Other);
        writer_.Close();
    }
    void GoAway() override {
        noteEnd(CloseCause::ServerStop);
        writer_.Close(websocket::close_code::going_away);
    }
    size_t OutgoingBytes() const override { return ws_.Outgoing(); }

    asio::any_io_executor get_executor() { return ws_.get_executor(); }

    std::shared_ptr<types::Timer> AfterFunc(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto t = std::make_shared<connectionTimer>(ws_.get_executor(), std::move(fn));
        t->Start(delay);
        return t;
    }

    // The connection's start: upgrade, the first read, OnConnect, then what has
    // arrived meanwhile. Messages that arrive while no task runs get a task of their
    // own (handleArrived), and the last one ends with OnDisconnect (finish). `self`
    // keeps the session alive meanwhile; `ended`, when set, gets the status for the
    // access log once it is over.
    asio::awaitable<void> Run(std::shared_ptr<wsSession> self, std::unique_ptr<Request> upgrade,
                              const UpgradeRoute& route, std::function<void(int)> ended) {
        co_await asio::this_coro::throw_if_cancelled(false);
        ws_.read_message_max(settings_.maxMessageSize);
        ws_.outgoing_max(settings_.outgoingBytesMax);
        ws_.message_rate(settings_.messagesPerSecond);
        // The route outlives the upgrade, the decorator's only use: a pointer to it
        // fits in the stream without an allocation that a copy would cost. The
        // answer has no Server header (Accept): Beast's own accept would add one
        // after any decorator, naming itself and its version.
        auto ec = co_await ws_.Accept(*upgrade, [subprotocol = &route.subprotocol](websocket::response_type& res) {
            if (!subprotocol->empty()) res.set(http::field::sec_websocket_protocol, *subprotocol);
        });
        upgrade.reset();  // the connection may last for days; the request is done with
        if (ec) {
            if (ended) ended(400);
            co_return;
        }
        logAtEnd_ = std::move(ended);

        // A connection that opens while the server stops goes away at once.
        if (!hub_.Register(this)) GoAway();
        // The module is chosen here, once, from the upgrade request.
        handlers_ = hub_.HandlersFor(*self);
        hub_.CountOpen(handlers_.module);
        Identity().SetWait(settings_.identificationWait);
        if (ticket_) Identity().OnLeavingWait([ticket = ticket_] { ticket->Identified(); });
        armPongDeadline();
        // The connection is read from here on, also while a handler runs (waitForMessage).
        readerBusy_ = true;
        waitForMessage(self);
        if (!co_await cancellable(handlers_.onConnect(self), "OnConnect")) {
            co_await finish(std::move(self));
            co_return;
        }
        // Handlers that arm no identification wait have nothing to wait for.
        if (ticket_ && Identity().Current() == types::Identification::State::Unarmed) ticket_->Identified();
        nextPing_ = Clock::now() + settings_.pingPeriod;
        armTick(nextPing_);
        writer_.Start();
        co_await handleArrived(std::move(self));
    }

    // A task of the connection's on its io thread, one at a time. Spawned with the
    // handlers' cancellation signal as its slot: a cancelled module handler sees its
    // awaited operations fail (as values, nothing thrown) and returns. The
    // completion keeps the session, in whose signal the task's cancellation state
    // lives, until the task is done with it.
    void spawn(asio::awaitable<void> task) {
        auto done = [keep = this->shared_from_this()](std::exception_ptr e) {
            if (e) ReportException("connection", e);
        };
        auto token = asio::bind_cancellation_slot(handlerCancel_.slot(), std::move(done));
        asio::co_spawn(ws_.get_executor(), std::move(task), std::move(token));
    }

private:
    asio::awaitable<bool> guarded(asio::awaitable<void> handler, std::string_view what) {
        try {
            co_await std::move(handler);
            co_return true;
        } catch (...) {
            ReportException(what, std::current_exception());
        }
        co_return false;
    }

    // OnConnect or OnMessage: while it runs, closing the connection cancels it (closeSocket).
    asio::awaitable<bool> cancellable(asio::awaitable<void> handler, std::string_view what) {
        inHandler_ = true;
        bool ok = co_await guarded(std::move(handler), what);
        inHandler_ = false;
        co_return ok;
    }

    // Waits for the next message with no task, so that an idle connection holds
    // neither a read buffer nor a task: the wait ends once a data frame has begun
    // (control frames are answered meanwhile). The wait is also pending while a
    // handler runs, so that pings are answered, pongs seen and a peer's departure
    // noticed at once (it cancels what the handler awaits); what arrives then
    // waits for the handler to finish. Messages are handled one at a time, in order.
    void waitForMessage(std::shared_ptr<wsSession> self) {
        ws_.AsyncWaitMessage([self = std::move(self)](boost::system::error_code ec) mutable {
            auto& session = *self;
            if (session.isEnded()) return;  // the read that closing the connection ended
            if (ec) session.noteEnd(readEndCause(ec));
            session.arrived_ = ec;
            if (session.readerBusy_) {
                if (ec) session.closeSocket();
                return;
            }
            session.readerBusy_ = true;
            session.spawn(session.handleArrived(std::move(self)));
        });
    }

    // Handles what the read brought, and what arrives while it is handled, until
    // the read is pending again with nothing to handle, or the connection is over.
    asio::awaitable<void> handleArrived(std::shared_ptr<wsSession> self) {
        co_await asio::this_coro::throw_if_cancelled(false);
        while (arrived_) {
            const boost::system::error_code got = *std::exchange(arrived_, std::nullopt);
            if (got || !co_await handleMessage(self)) {
                co_await finish(std::move(self));
                co_return;
            }
        }
        readerBusy_ = false;
    }

    // The message, straight into the text the module gets (binary ones are not
    // for the modules), then OnMessage while the next one is awaited. False once
    // the connection is over.
    asio::awaitable<bool> handleMessage(std::shared_ptr<wsSession> self) {
        std::string text;
        if (auto ec = co_await ws_.ReadMessage(text)) {
            noteEnd(readEndCause(ec));
            co_return false;
        }
        // Asked before the next read begins, which may take up the next frame at once.
        const bool isText = ws_.GotText();
        waitForMessage(self);
        if (isText) hub_.CountIn(handlers_.module);
        if (isText && !co_await cancellable(handlers_.onMessage(self, std::move(text)), "OnMessage")) co_return false;
        co_return true;
    }

    asio::awaitable<void> finish(std::shared_ptr<wsSession> self) {
        end();
        const uint8_t cause = cause_.load(std::memory_order_relaxed);
        hub_.CountEnd(handlers_.module, cause == kNoCause ? CloseCause::Other : static_cast<CloseCause>(cause));
        // OnDisconnect may send to the back end too, whether or not a handler was cancelled.
        co_await asio::this_coro::reset_cancellation_state();
        co_await guarded(handlers_.onDisconnect(self), "OnDisconnect");
        // Only now: a graceful stop waits for the hub to empty, and so for what
        // OnDisconnect sent (webhooks, cluster departures) to be done.
        hub_.Unregister(this);
        if (auto ended = std::move(logAtEnd_)) ended(101);
    }

    // The writer's: every write is under the write deadline, which the tick
    // watches; a late write closes the connection.
    std::shared_ptr<void> Owner() override { return this->shared_from_this(); }

    // The writer's batches and pings and the stream's pongs and close frames:
    // a few writes at most may be under way at once (the layer lets them
    // through one at a time). The deadline runs from the first one's start,
    // and again from each one's end for those still under way.
    void WriteBegun() override {
        if (writesUnderWay_++ > 0) return;
        writeStarted_ = Clock::now();
        armTick(writeStarted_ + settings_.writeWait);
    }

    void WriteEnded() override {
        if (--writesUnderWay_ == 0) {
            writeStarted_ = kNever;
            return;
        }
        writeStarted_ = Clock::now();
        armTick(writeStarted_ + settings_.writeWait);
    }

    void PingWritten() override {
        nextPing_ = Clock::now() + settings_.pingPeriod;
        armTick(nextPing_);
    }

    void BatchWritten(size_t messages) override { hub_.CountOut(handlers_.module, messages); }

    // A deadline, the module's close or the peer noted their cause first; what is
    // left is a write that failed.
    void CloseSocket() override {
        noteEnd(CloseCause::FailedWrite);
        closeSocket();
    }

    // The stream's.
    void PongReceived() override { armPongDeadline(); }

    void ClosingBegun(const boost::system::error_code& why) override {
        if (why) noteEnd(readEndCause(why));
        closeDue_ = Clock::now() + settings_.closeWait;
        armTick(closeDue_);
    }

    void armPongDeadline() {
        pongDue_ = Clock::now() + settings_.pongWait;
        armTick(pongDue_);
    }

    // One timer per connection serves the pong deadline, the write deadline and
    // the pings. It is set again only when something falls due before it, which
    // on a busy connection is about once per write deadline, not once per write.
    void armTick(Clock::time_point at) {
        if (at >= tickAt_) return;
        tickAt_ = at;
        tick_.expires_at(at);
        tick_.async_wait([w = this->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;  // set again or ended
            if (auto s = w.lock()) s->onTick();
        });
    }

    void onTick() {
        const auto now = Clock::now();
        tickAt_ = kNever;
        if (now >= closeDue_) {  // the closing handshake took too long
            noteEnd(CloseCause::Other);
            closeSocket();
            return;
        }
        const bool pongLate = now >= pongDue_;
        if (pongLate || (writeStarted_ != kNever && now - writeStarted_ >= settings_.writeWait)) {
            noteEnd(pongLate ? CloseCause::PongDeadline : CloseCause::WriteDeadline);
            closeSocket();
            return;
        }
        if (now >= nextPing_) {
            nextPing_ = kNever;  // set again once the ping is written
            writer_.RequestPing();
        }
        armTick(pongDue_);
        if (writeStarted_ != kNever) armTick(writeStarted_ + settings_.writeWait);
        armTick(nextPing_);
        armTick(closeDue_);
    }

    // Io-thread-only. A module handler awaiting the back end would otherwise hold the
    // connection (and the request) until the back end answers, which may be never.
    void closeSocket() {
        ws_.CloseSocket();
        if (inHandler_) handlerCancel_.emit(asio::cancellation_type::terminal);
    }

    // The first cause noted is the one the hub counts when the connection is over.
    void noteEnd(CloseCause cause) {
        auto unset = kNoCause;
        cause_.compare_exchange_strong(unset, static_cast<uint8_t>(cause), std::memory_order_relaxed);
    }

    bool isEnded() { return writer_.Ended(); }

    void end() {
        writer_.End();
        tick_.cancel();
        closeSocket();
    }

    // Without deflate support: it is never negotiated, and its state would cost every connection.
    // Declared before the stream: given back once the socket is closed.
    std::shared_ptr<ConnectionTicket> ticket_;
    wsStream<Stream> ws_;
    Hub& hub_;
    Handlers handlers_;  // set once when the connection opens, before any handler runs
    const HubSettings& settings_;
    const std::string remoteAddr_;
    const helper::Headers headers_;

    wsWriter<Stream> writer_;

    // Io-thread-only: the reader's state. arrived_ is how the last wait for a
    // message ended, until it is handled; readerBusy_ while a task handles messages.
    std::optional<boost::system::error_code> arrived_;
    bool readerBusy_ = false;
    std::function<void(int)> logAtEnd_;  // io-thread-only: the access line, written when the connection is over

    // Io-thread-only: the tick, when it is set for, and what it watches: the pong
    // deadline, the write under way, the next ping, the end of the closing handshake.
    asio::steady_timer tick_;
    Clock::time_point tickAt_ = kNever;
    Clock::time_point pongDue_ = kNever;
    Clock::time_point writeStarted_ = kNever;
    uint8_t writesUnderWay_ = 0;
    Clock::time_point nextPing_ = kNever;
    Clock::time_point closeDue_ = kNever;

    // Why the connection ends: noted by the reader, the writer, the tick and Close (any task).
    static constexpr uint8_t kNoCause = 0xff;
    std::atomic<uint8_t> cause_{kNoCause};

    // Io-thread-only: whether OnConnect or OnMessage is running, and what cancels it.
    bool inHandler_ = false;
    asio::cancellation_signal handlerCancel_;
};

}  // namespace

template <class Stream>
void StartWebSocket(Stream&& stream, Request request, const UpgradeRoute& route, Hub& hub, std::string remoteAddr,
                    std::function<void(int)> ended, std::shared_ptr<ConnectionTicket> ticket) {
    using Connection = std::remove_cvref_t<decltype(connectionStream(std::move(stream)))>;
    auto session = std::make_shared<wsSession<Connection>>(connectionStream(std::move(stream)), hub,
                                                           std::move(remoteAddr), keptHeaders(request, hub.Settings()),
                                                           std::move(ticket));
    auto upgrade = std::make_unique<Request>(std::move(request));
    auto run = session->Run(session, std::move(upgrade), route, std::move(ended));
    session->spawn(std::move(run));
}

template void StartWebSocket<PlainStream>(PlainStream&&, Request, const UpgradeRoute&, Hub&, std::string,
                                          std::function<void(int)>, std::shared_ptr<ConnectionTicket>);
template void StartWebSocket<TLSStream>(TLSStream&&, Request, const UpgradeRoute&, Hub&, std::string,
                                        std::function<void(int)>, std::shared_ptr<ConnectionTicket>);

}  // namespace brindle::integratedServer
