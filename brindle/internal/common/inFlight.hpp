#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

// Tasks under way that someone may have to wait for: a graceful stop waits for
// the relays the server has accepted. A task counts from Begin until its Ticket
// is destroyed.
//
//   auto ticket = relays.Begin();            // moved into the task
//   ...
//   relays.WaitUntilNone(deadline);          // from a thread that may block
namespace brindle::common {

class InFlight {
public:
    class Ticket {
    public:
        Ticket() = default;
        explicit Ticket(InFlight* owner) : owner_(owner) {}
        Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

    private:
        void release() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->done();
        }
        InFlight* owner_ = nullptr;
    };

    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    Ticket Begin() {
        std::lock_guard lock(mu_);
        ++count_;
        return Ticket(this);
    }

    size_t Count() const {
        std::lock_guard lock(mu_);
        return count_;
    }

    // Blocks until no task is under way or the deadline passes; returns how many
    // still are. Never on an io thread.
    size_t WaitUntilNone(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        none_.wait_until(lock, deadline, [this] { return count_ == 0; });
        return count_;
    }

private:
    void done() {
        std::lock_guard lock(mu_);
        if (--count_ == 0) none_.notify_all();
    }

    mutable std::mutex mu_;  // guards count_; written by Begin and by tickets as their tasks end
    size_t count_ = 0;
    std::condition_variable none_;
};

}  // namespace brindle::common
