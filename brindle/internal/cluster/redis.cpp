#include "brindle/internal/cluster/redis.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::cluster {
namespace asio = boost::asio;

// The readiness waits of one hiredis context. hiredis calls the hooks below
// while it runs on the strand; each wait completes on the strand and hands the
// readiness back to hiredis. The descriptor is released, never closed, in
// cleanup: hiredis closes its own socket right after.
struct RedisConnection::Watch {
    Watch(const asio::strand<asio::any_io_executor>& s, redisAsyncContext* c, int fd)
        : strand(s), socket(s, fd), ac(c) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor socket;
    redisAsyncContext* ac;
    bool alive = true;  // false once hiredis cleaned up: ac is gone
    bool reading = false, writing = false;
    bool readArmed = false, writeArmed = false;

    static void armRead(const std::shared_ptr<Watch>& w) {
        if (!w->alive || !w->reading || w->readArmed) return;
        w->readArmed = true;
        w->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(w->strand, [w](boost::system::error_code ec) {
                                 w->readArmed = false;
                                 if (ec || !w->alive || !w->reading) return;
                                 redisAsyncHandleRead(w->ac);  // may end the context
                                 if (w->alive && RedisConnection::overlong(w->ac)) return;
                                 armRead(w);
                             }));
    }
    static void armWrite(const std::shared_ptr<Watch>& w) {
        if (!w->alive || !w->writing || w->writeArmed) return;
        w->writeArmed = true;
        w->socket.async_wait(asio::posix::stream_descriptor::wait_write,
                             asio::bind_executor(w->strand, [w](boost::system::error_code ec) {
                                 w->writeArmed = false;
                                 if (ec || !w->alive || !w->writing) return;
                                 redisAsyncHandleWrite(w->ac);
                                 armWrite(w);
                             }));
    }

    static std::shared_ptr<Watch>& of(void* data) { return *static_cast<std::shared_ptr<Watch>*>(data); }

    static void attach(redisAsyncContext* ac, const asio::strand<asio::any_io_executor>& strand) {
        auto* holder = new std::shared_ptr<Watch>(std::make_shared<Watch>(strand, ac, ac->c.fd));
        ac->ev.data = holder;
        ac->ev.addRead = [](void* d) {
            of(d)->reading = true;
            armRead(of(d));
        };
        ac->ev.delRead = [](void* d) { of(d)->reading = false; };
        ac->ev.addWrite = [](void* d) {
            of(d)->writing = true;
            armWrite(of(d));
        };
        ac->ev.delWrite = [](void* d) { of(d)->writing = false; };
        ac->ev.cleanup = [](void* d) {
            auto* holder = static_cast<std::shared_ptr<Watch>*>(d);
            Watch& w = **holder;
            w.alive = false;
            boost::system::error_code ignored;
            w.socket.cancel(ignored);
            w.socket.release();
            delete holder;
        };
    }
};

namespace {

Reply copyReply(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = Reply::Type::String;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = Reply::Type::Status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = Reply::Type::Failed;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = Reply::Type::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
            break;
        default:
            out.type = Reply::Type::Nil;
    }
    return out;
}

// A dead peer whose kernel no longer answers shows through keepalive probes in
// the order of the command deadline, and unacknowledged data through the
// user timeout; best effort: a socket that refuses an option keeps the
// deadline on replies.
void keepAlive(int fd, std::chrono::milliseconds deadline) {
    const int secs = std::max<int>(1, static_cast<int>((deadline.count() + 999) / 1000));
    const int on = 1, interval = std::max(1, secs / 2), count = 3;
    const unsigned userTimeout = static_cast<unsigned>(2 * deadline.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

std::string duration(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

RedisConnection* owner(const redisAsyncContext* ac) { return static_cast<RedisConnection*>(ac->data); }

}  // namespace

// hiredis keeps the bytes of an answer until it is whole: one that grows past
// kMaxAnswerBytes (a bulk string no script of this server writes) ends the
// connection, which reconnects, instead of taking the memory. Checked after
// each read, so an answer may pass the bound by one read (16 KiB) when that
// read completes it.
bool RedisConnection::overlong(redisAsyncContext* ac) {
    const redisReader* r = ac->c.reader;
    if (r == nullptr || r->len - r->pos <= kMaxAnswerBytes) return false;
    if (RedisConnection* self = owner(ac)) self->close(fmt::format("an answer over {} MiB", kMaxAnswerBytes >> 20));
    return true;
}

namespace {

// Redis's answers to credentials it does not take, from AUTH or from the first
// command sent without them: WRONGPASS (6 and later), "ERR invalid password"
// (before 6), NOAUTH (none given), "ERR AUTH ... without any password
// configured" (one given where none is set).
bool refusesCredentials(const Reply& r) {
    for (std::string_view prefix : {"WRONGPASS", "NOAUTH", "ERR invalid password", "ERR AUTH"}) {
        if (std::string_view(r.text).starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

RedisConnection::RedisConnection(asio::any_io_executor executor, ConnectionSettings settings)
    : strand_(asio::make_strand(executor)), settings_(std::move(settings)), timer_(strand_), deadline_(strand_) {}

RedisConnection::~RedisConnection() {
    if (ac_ != nullptr) {
        ac_->data = nullptr;  // the callbacks that the free runs find nobody
        redisAsyncFree(ac_);
    }
}

std::span<const double> RedisLatencyBuckets() noexcept {
    static constexpr double bounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
    return bounds;
}

void RedisConnection::Start() {
    asio::post(strand_, [self = shared_from_this()] { self->connect(); });
}

void RedisConnection::Stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopping_ = true;
        self->timer_.cancel();
        self->deadline_.cancel();
        if (self->ac_ != nullptr) {
            redisAsyncContext* ac = self->ac_;
            self->ac_ = nullptr;
            redisAsyncFree(ac);  // pending commands get no reply: they fail
        }
        self->up_ = false;
        for (auto& w : std::exchange(self->waiting_, {})) w.done(Reply::Failure("stopped"));
    });
}

void RedisConnection::Drop(std::string why) {
    asio::post(strand_, [self = shared_from_this(), why = std::move(why)] {
        if (self->stopping_ || !self->up_) return;
        self->close(why);
    });
}

// Not from inside a hiredis callback: the free runs the callbacks of the
// commands pending, which find nobody, and lost fails them here instead.
void RedisConnection::close(const std::string& why) {
    if (ac_ != nullptr) {
        redisAsyncContext* ac = std::exchange(ac_, nullptr);
        ac->data = nullptr;
        redisAsyncFree(ac);
    }
    lost(why);
}

void RedisConnection::connect() {
    if (stopping_) return;
    credentialsRefused_ = false;
    // Resolved here, not by hiredis, whose lookup would block the strand.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
    resolver->async_resolve(
        settings_.address.host, std::to_string(settings_.address.port),
        asio::bind_executor(strand_, [self = shared_from_this(), resolver](boost::system::error_code ec,
                                                                           asio::ip::tcp::resolver::results_type r) {
            if (self->stopping_) return;
            if (ec || r.empty()) {
                self->lost("cannot resolve " + self->settings_.address.host + ": " + ec.message());
                return;
            }
            self->connectTo(r.begin()->endpoint().address().to_string());
        }));
}

void RedisConnection::connectTo(const std::string& ip) {
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), settings_.address.port);
    if (ac == nullptr) {
        lost("out of memory");
        return;
    }
    if (ac->err != 0) {
        std::string why = ac->errstr;
        redisAsyncFree(ac);
        lost(why);
        return;
    }
    ac_ = ac;
    ac->data = this;
    keepAlive(ac->c.fd, settings_.commandTimeout);
    Watch::attach(ac, strand_);
    redisAsyncSetDisconnectCallback(ac, &RedisConnection::onDisconnected);
    redisAsyncSetConnectCallback(ac, &RedisConnection::onConnected);  // waits for writability
    timer_.expires_after(settings_.connectTimeout);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), ac](boost::system::error_code ec) {
        if (ec || self->ac_ != ac || self->up_) return;
        self->ac_ = nullptr;
        ac->data = nullptr;
        redisAsyncFree(ac);
        self->lost("no answer within the connect timeout (" + duration(self->settings_.connectTimeout) + ")");
    }));
}

void RedisConnection::onConnected(const redisAsyncContext* ac, int status) {
    RedisConnection* self = owner(ac);
    if (self == nullptr) return;
    if (status != REDIS_OK) {
        std::string why = ac->errstr;
        self->ac_ = nullptr;  // hiredis frees it after this call
        self->lost(why);
        return;
    }
    self->connected_ = true;
    self->handshake();
}

void RedisConnection::onDisconnected(const redisAsyncContext* ac, int status) {
    RedisConnection* self = owner(ac);
    if (self == nullptr) return;
    std::string why = status == REDIS_OK ? std::string("closed") : std::string(ac->errstr);
    self->ac_ = nullptr;  // hiredis frees it after this call
    self->lost(why);
}

// AUTH and SELECT before anybody may use the connection.
void RedisConnection::handshake() {
    auto afterSelect = [self = shared_from_this(), ac = ac_](Reply r) {
        if (!r.Ok()) {
            self->lost("SELECT refused: " + r.text, refusesCredentials(r));
            if (self->ac_ != nullptr) redisAsyncDisconnect(self->ac_);
            return;
        }
        self->loadScripts(ac);
    };
    auto select = [self = shared_from_this(), afterSelect](Reply r) {
        if (!r.Ok()) {
            // The reply text of a refused AUTH names no password.
            self->lost("AUTH refused: " + r.text, refusesCredentials(r));
            if (self->ac_ != nullptr) redisAsyncDisconnect(self->ac_);
            return;
        }
        self->send({"SELECT", std::to_string(self->settings_.address.db)}, afterSelect);
    };
    if (settings_.password.empty()) {
        select(Reply{Reply::Type::Status, "OK", 0, {}});
    } else {
        send({"AUTH", settings_.password}, select);
    }
}

// Pipelined; the last reply says all are in. A script that Redis refuses is
// not the connection's fault: its user gets the error when running it.
void RedisConnection::loadScripts(redisAsyncContext* ac) {
    std::vector<std::string> sources = scriptsToLoad ? scriptsToLoad() : std::vector<std::string>{};
    if (sources.empty()) {
        ready();
        return;
    }
    auto left = std::make_shared<size_t>(sources.size());
    for (auto& source : sources) {
        send({"SCRIPT", "LOAD", std::move(source)}, [self = shared_from_this(), ac, left](Reply) {
            // A connection lost meanwhile has failed these with ac_ already cleared.
            if (--*left == 0 && self->ac_ == ac && self->connected_) self->ready();
        });
    }
}

void RedisConnection::ready() {
    timer_.cancel();
    wait_ = std::chrono::milliseconds(0);
    reportedDown_ = false;
    reportedRefusal_ = false;
    up_ = true;
    if (onUp) onUp();
}

void RedisConnection::lost(const std::string& why, bool credentialsRefused) {
    bool wasUp = up_.exchange(false);
    if (credentialsRefused) credentialsRefused_ = true;
    connected_ = false;
    deadline_.cancel();
    deadlineArmed_ = false;
    for (auto& w : std::exchange(waiting_, {})) w.done(Reply::Failure("connection lost: " + why));
    for (auto& [channel, list] : std::exchange(confirming_, {})) {
        for (auto& h : list) h(false);
    }
    if (stopping_) return;
    const bool newLoss = wasUp || !reportedDown_;
    // A Redis that was away and now refuses the password is news too.
    const bool newRefusal = credentialsRefused && !reportedRefusal_;
    if (newLoss || newRefusal) {
        reportedDown_ = true;
        reportedRefusal_ = reportedRefusal_ || credentialsRefused;
        if (newLoss) losses_.fetch_add(1);
        if (onDown) onDown(why);
    }
    scheduleReconnect();
}

void RedisConnection::scheduleReconnect() {
    static thread_local std::minstd_rand jitter{std::random_device{}()};
    wait_ = wait_.count() == 0 ? settings_.reconnectFirst : std::min(wait_ * 2, settings_.reconnectLast);
    auto spread = std::uniform_int_distribution<long>(0, wait_.count() / 4)(jitter);
    timer_.expires_after(wait_ + std::chrono::milliseconds(spread));
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->ac_ == nullptr) self->connect();
    }));
}

void RedisConnection::send(std::vector<std::string> args, Handler done) {
    if (ac_ == nullptr || !connected_) {
        done(Reply::Failure("not connected"));
        return;
    }
    if (waiting_.size() >= settings_.maxWaiting) {
        done(Reply::Failure("too many commands waiting for Redis"));
        return;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    if (redisAsyncCommandArgv(ac_, &RedisConnection::onReply, nullptr, static_cast<int>(args.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
        done(Reply::Failure("not sent"));
        return;
    }
    figures_->inFlight.Add();
    const auto sent = std::chrono::steady_clock::now();
    waiting_.push_back({[figures = figures_, sent, done = std::move(done)](Reply r) {
                            figures->inFlight.Sub();
                            figures->latency.Observe(std::chrono::steady_clock::now() - sent);
                            done(std::move(r));
                        },
                        sent});
    armDeadline();
}

// One timer for the oldest reply outstanding, not one per command: when it
// fires early (that reply came), it is set again for the new oldest.
void RedisConnection::armDeadline() {
    if (deadlineArmed_ || waiting_.empty()) return;
    deadlineArmed_ = true;
    deadline_.expires_at(waiting_.front().sent + settings_.commandTimeout);
    deadline_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;  // cancelled by a loss, which cleared deadlineArmed_
        self->deadlineArmed_ = false;
        self->checkDeadline();
    }));
}

void RedisConnection::checkDeadline() {
    if (waiting_.empty() || stopping_) return;
    if (std::chrono::steady_clock::now() < waiting_.front().sent + settings_.commandTimeout) {
        armDeadline();
        return;
    }
    figures_->overdue.Add(waiting_.size());
    close("no answer within " + duration(settings_.commandTimeout));
}

void RedisConnection::onReply(redisAsyncContext* ac, void* reply, void*) {
    if (RedisConnection* self = owner(ac)) self->deliver(static_cast<redisReply*>(reply));
}

void RedisConnection::deliver(redisReply* reply) {
    if (waiting_.empty()) return;
    Handler h = std::move(waiting_.front().done);
    waiting_.pop_front();
    h(reply != nullptr ? copyReply(reply) : Reply::Failure("connection lost"));
}

void RedisConnection::Command(std::vector<std::string> args, Handler done) {
    asio::post(strand_, [self = shared_from_this(), args = std::move(args), done = std::move(done)]() mutable {
        if (!self->up_) {
            done(Reply::Failure("not connected"));
            return;
        }
        self->send(std::move(args), std::move(done));
    });
}

// Not a coroutine itself: the initiation hands the reply to the awaiting one.
asio::awaitable<Reply> RedisConnection::Run(std::vector<std::string> args) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [self = shared_from_this()](auto handler, std::vector<std::string> args) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            self->Command(std::move(args), [shared](Reply r) {
                auto ex = asio::get_associated_executor(*shared);
                asio::dispatch(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(args));
}

void RedisConnection::Subscribe(std::string channel, std::function<void(bool)> confirmed) {
    asio::post(strand_, [self = shared_from_this(), channel = std::move(channel),
                         confirmed = std::move(confirmed)]() mutable {
        if (!self->up_ || self->ac_ == nullptr) {
            if (confirmed) confirmed(false);
            return;
        }
        const char* argv[] = {"SUBSCRIBE", channel.c_str()};
        size_t lens[] = {9, channel.size()};
        if (redisAsyncCommandArgv(self->ac_, &RedisConnection::onPubSub, nullptr, 2, argv, lens) != REDIS_OK) {
            if (confirmed) confirmed(false);
            return;
        }
        if (confirmed) self->confirming_[channel].push_back(std::move(confirmed));
    });
}

void RedisConnection::Unsubscribe(std::string channel) {
    asio::post(strand_, [self = shared_from_this(), channel = std::move(channel)] {
        if (!self->up_ || self->ac_ == nullptr) return;
        const char* argv[] = {"UNSUBSCRIBE", channel.c_str()};
        size_t lens[] = {11, channel.size()};
        redisAsyncCommandArgv(self->ac_, &RedisConnection::onPubSub, nullptr, 2, argv, lens);
    });
}

void RedisConnection::onPubSub(redisAsyncContext* ac, void* reply, void*) {
    if (RedisConnection* self = owner(ac)) self->pubsub(static_cast<redisReply*>(reply));
}

// ["message", channel, text], ["subscribe", channel, count], ["unsubscribe", ...]
void RedisConnection::pubsub(redisReply* reply) {
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    const redisReply* kind = reply->element[0];
    const redisReply* channel = reply->element[1];
    if (kind->type != REDIS_REPLY_STRING || channel->type != REDIS_REPLY_STRING) return;
    std::string_view k(kind->str, kind->len);
    std::string ch(channel->str, channel->len);
    if (k == "message") {
        const redisReply* text = reply->element[2];
        if (text->type == REDIS_REPLY_STRING && onMessage) onMessage(ch, std::string(text->str, text->len));
    } else if (k == "subscribe") {
        auto it = confirming_.find(ch);
        if (it == confirming_.end() || it->second.empty()) return;
        auto h = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) confirming_.erase(it);
        h(true);
    }
}

}  // namespace brindle::cluster
