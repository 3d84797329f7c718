#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace brindle::types {

// One immutable outgoing message, shared by all of its recipients.
using Message = std::shared_ptr<const std::string>;

inline Message MakeMessage(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// What became of a queued message. Modules do not act on it; the hub counts drops.
enum class WriteResult { Queued, Dropped };

// A one-shot timer armed through Session::AfterFunc.
class Timer {
public:
    virtual ~Timer() = default;
    // Stops the timer. True when this call kept it from firing.
    virtual bool Stop() = 0;
};

// The key store of a session: text keys to values of any type. Safe for use from
// several tasks. Modules that know their fields keep them in ModuleState instead.
class KeyStore {
public:
    void Set(const std::string& key, std::any value) {
        std::lock_guard lock(mu_);
        values_[key] = std::move(value);
    }
    // The value under the key, or none when the key was never set.
    std::optional<std::any> Get(const std::string& key) const {
        std::lock_guard lock(mu_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void Delete(const std::string& key) {
        std::lock_guard lock(mu_);
        values_.erase(key);
    }

private:
    mutable std::mutex mu_;  // guards values_
    std::map<std::string, std::any, std::less<>> values_;
};

// A connection's wait for its identification (authentication). The hub sets how
// long the wait is before the module's OnConnect arms it; the connection then
// closes when the wait ends, unless its identification was handed to the back end
// first. Each step happens at most once: whoever moves the state on wins.
class Identification {
public:
    enum class State {
        Unarmed,  // no wait was armed
        Waiting,  // armed, no identification handed on yet
        Stated,   // an identification went to the back end: its answer decides
        Expired,  // the wait ended first
        Stopped,  // the connection ended first
    };

    void SetWait(std::chrono::milliseconds wait) {
        std::lock_guard lock(mu_);
        wait_ = wait;
    }
    std::chrono::milliseconds Wait() const {
        std::lock_guard lock(mu_);
        return wait_;
    }

    State Current() const {
        std::lock_guard lock(mu_);
        return state_;
    }

    void Arm(std::shared_ptr<Timer> timer) {
        std::lock_guard lock(mu_);
        timer_ = std::move(timer);
        state_ = State::Waiting;
    }
    // The identification goes to the back end: stops the wait. Returns the state
    // it found; only Waiting means this call took the step.
    State Begin() { return leaveWaiting(State::Stated); }
    // The wait ended: true when it still may close the connection.
    bool Expire() { return leaveWaiting(State::Expired) == State::Waiting; }
    // The connection ended: the wait is stopped, whatever it was.
    void Stop() { leaveWaiting(State::Stopped); }
    // `fn` runs once, on the thread that takes the wait out of Waiting (handed on,
    // expired or stopped). Set before the wait is armed.
    void OnLeavingWait(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        left_ = std::move(fn);
    }

private:
    State leaveWaiting(State next) {
        std::shared_ptr<Timer> timer;
        std::function<void()> left;
        State was;
        {
            std::lock_guard lock(mu_);
            was = state_;
            if (was != State::Waiting) return was;
            state_ = next;
            timer = std::move(timer_);
            left = std::move(left_);
        }
        if (timer && next != State::Expired) timer->Stop();
        if (left) left();
        return was;
    }

    mutable std::mutex mu_;  // guards the fields below; written by the hub, the timer and the handlers
    std::chrono::milliseconds wait_{0};
    State state_ = State::Unarmed;
    std::shared_ptr<Timer> timer_;
    std::function<void()> left_;
};

// The state that a module keeps for one of its connections, as named fields of
// a type of the module's own: one object, made on first use, destroyed with the
// connection. A connection belongs to one module for its whole life, so every
// call for one connection names the same type. The slot itself is safe for
// concurrent use; who may read and write the object's fields, under which lock,
// is for the module to say.
class ModuleStateSlot {
public:
    ModuleStateSlot() = default;
    ModuleStateSlot(const ModuleStateSlot&) = delete;
    ModuleStateSlot& operator=(const ModuleStateSlot&) = delete;
    ~ModuleStateSlot() { delete held_.load(std::memory_order_acquire); }

    template <class State>
    State& Get() const {
        Base* held = held_.load(std::memory_order_acquire);
        if (held == nullptr) {
            // Whoever comes first installs its object; a loser drops its own.
            auto made = std::make_unique<Holder<State>>();
            if (held_.compare_exchange_strong(held, made.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                held = made.release();
            }
        }
        // A second type for one connection is a programming error: never read
        // one module's object as another's.
        if (typeid(*held) != typeid(Holder<State>)) std::terminate();
        return static_cast<Holder<State>*>(held)->value;
    }

private:
    struct Base {
        virtual ~Base() = default;
    };
    template <class State>
    struct Holder final : Base {
        State value;
    };
    // Empty until the module first asks (an idle connection that never
    // identifies itself pays only this pointer).
    mutable std::atomic<Base*> held_{nullptr};
};

// One accepted WebSocket connection as the modules see it. The hub owns it;
// modules keep shared pointers to it in their registries until their disconnect
// handler forgets them.
class Session {
public:
    virtual ~Session() = default;

    // Peer address of the TCP connection: "host:port" ("[v6]:port" for IPv6).
    virtual std::string RemoteAddr() const = 0;
    // First value of the header in the upgrade request (name compared without case);
    // the hub keeps only the headers that its settings name.
    virtual std::optional<std::string> Header(std::string_view name) const = 0;

    // Queues one text message; never blocks. A full queue or a closed connection
    // drops the message.
    virtual WriteResult Write(Message message) = 0;
    WriteResult Write(std::string text) { return Write(MakeMessage(std::move(text))); }

    // Queues a close frame behind the queued messages; nothing is sent after it.
    virtual void Close() = 0;

    // Runs fn once, in a task of its own, after the delay, unless stopped first.
    virtual std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    KeyStore& Keys() noexcept { return keys_; }
    const KeyStore& Keys() const noexcept { return keys_; }

    types::Identification& Identity() noexcept { return identity_; }

    // The module's own per-connection state (ModuleStateSlot).
    template <class State>
    State& ModuleState() {
        return moduleState_.Get<State>();
    }
    template <class State>
    const State& ModuleState() const {
        return moduleState_.Get<State>();
    }

private:
    KeyStore keys_;
    types::Identification identity_;
    ModuleStateSlot moduleState_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace brindle::types

namespace brindle {
using types::Session;
using types::SessionPtr;
}  // namespace brindle
