/*
 * Stands in for a live connection in tests. Messages go into a list that the test reads back whole
 * or in portions, and after Close further writes are dropped. Timers never run by themselves:
 * AfterFunc stores them and FireTimers runs their callbacks on the calling thread. One mutex
 * guards the session's changing state, and a timer has its own for its armed flag.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brindle/pkg/types/session.hpp"

namespace brindle::types {

// An in-memory Session for tests: records what is written, keeps the close, and
// holds its timers until the test fires them.
class MemorySession : public Session {
public:
    explicit MemorySession(std::string remoteAddr = "127.0.0.1:50000",
                           std::map<std::string, std::string> headers = {})
        : remoteAddr_(std::move(remoteAddr)), headers_(std::move(headers)) {}

    std::string RemoteAddr() const override { return remoteAddr_; }

    std::optional<std::string> Header(std::string_view name) const override {
        for (const auto& [k, v] : headers_) {
            // Lengths must match first, because std::equal reads as many characters of `name` as
            // `k` has.
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return v;
            }
        }
        return std::nullopt;
    }

    WriteResult Write(Message message) override {
        std::lock_guard lock(mu_);
        if (closed_) return WriteResult::Dropped;
        written_.push_back(*message);
        return WriteResult::Queued;
    }
    using Session::Write;

    void Close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
    }

    // The delay is only recorded. Session and caller share the timer, so the caller can still stop
    // it while it waits here.
    std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds delay, std::function<void()> fn) override {
        auto t = std::make_shared<ManualTimer>(delay, std::move(fn));
        std::lock_guard lock(mu_);
        timers_.push_back(t);
        return t;
    }

    // Everything written so far, in order.
    std::vector<std::string> Written() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    // Messages written since the last call (a client reading its socket).
    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        // taken_ marks how far the test has read: with 3 messages taken and 5 written, the last
        // two are returned. Nothing is erased, so Written still shows all of them.
        std::vector<std::string> out(written_.begin() + static_cast<std::ptrdiff_t>(taken_), written_.end());
        taken_ = written_.size();
        return out;
    }
    bool Closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Fires every armed timer that has not been stopped; returns how many fired.
    int FireTimers() {
        std::vector<std::shared_ptr<ManualTimer>> timers;
        {
            std::lock_guard lock(mu_);
            // The list is moved out so that callbacks run without the lock and may call Write,
            // Close or AfterFunc without deadlock. A timer armed by a callback waits for the next
            // FireTimers.
            timers.swap(timers_);
        }
        int fired = 0;
        for (auto& t : timers) fired += t->Fire() ? 1 : 0;
        return fired;
    }

private:
    class ManualTimer : public Timer {
    public:
        ManualTimer(std::chrono::milliseconds d, std::function<void()> fn) : delay_(d), fn_(std::move(fn)) {}
        // Returns true only if this call prevented the callback; after firing or an earlier Stop
        // it returns false.
        bool Stop() override {
            std::lock_guard lock(mu_);
            bool wasArmed = armed_;
            armed_ = false;
            return wasArmed;
        }
        bool Fire() {
            {
                std::lock_guard lock(mu_);
                if (!armed_) return false;
                // Disarmed before the callback runs, so a timer fires at most once. The lock is
                // released by then, so the callback may call Stop on its own timer.
                armed_ = false;
            }
            fn_();
            return true;
        }
        std::chrono::milliseconds Delay() const { return delay_; }

    private:
        std::mutex mu_;  // guards armed_
        bool armed_ = true;
        std::chrono::milliseconds delay_;
        std::function<void()> fn_;
    };

    // Mutable so that the const readers can lock it. The address and headers need no lock, as they
    // do not change after construction.
    mutable std::mutex mu_;  // guards written_, taken_, closed_, timers_
    std::string remoteAddr_;
    std::map<std::string, std::string> headers_;
    std::vector<std::string> written_;
    // Never exceeds written_.size(), since written_ only grows.
    size_t taken_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<ManualTimer>> timers_;
};

}  // namespace brindle::types
