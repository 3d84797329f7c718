#pragma once

// Internal to the WebSocket connection: how writers woken by other handlers get
// their turns on their io thread.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace brindle::integratedServer {

// A writer that another handler woke: it runs on its connection's io thread.
class wakeable {
public:
    virtual void Woken(std::shared_ptr<wakeable> self) = 0;

protected:
    ~wakeable() = default;
};

// The writers woken on one io_context, run in turns by one posted handler: a
// notice fanned out to many connections costs each io thread one post and one
// wake-up, not one per connection. A turn runs at most kTurn writers and posts
// the next one behind what the thread has queued meanwhile, so reads (the next
// message to fan out, above all) are not held up by a long round of writes;
// writers waiting longer then take more frames into each write.
class writerWakes final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    static constexpr size_t kTurn = 32;
    explicit writerWakes(boost::asio::execution_context& ctx) : service(ctx) {}

    static writerWakes& of(const boost::asio::any_io_executor& exec) {
        namespace asio = boost::asio;
        return asio::use_service<writerWakes>(asio::query(exec, asio::execution::context));
    }

    // `exec` runs on this service's io_context.
    void Wake(std::shared_ptr<wakeable> writer, const boost::asio::any_io_executor& exec) {
        bool post = false;
        {
            std::lock_guard lock(mu_);
            pending_.push_back(std::move(writer));
            post = !std::exchange(posted_, true);
        }
        if (post) boost::asio::post(exec, [this, exec] { run(exec); });
    }

private:
    void run(const boost::asio::any_io_executor& exec) {
        if (next_ == running_.size()) {
            running_.clear();
            next_ = 0;
            std::lock_guard lock(mu_);
            running_.swap(pending_);
        }
        const size_t end = std::min(running_.size(), next_ + kTurn);
        while (next_ < end) {
            auto& writer = running_[next_++];
            auto& w = *writer;
            w.Woken(std::move(writer));
        }
        bool again = false;
        {
            std::lock_guard lock(mu_);
            again = next_ < running_.size() || !pending_.empty();
            posted_ = again;
        }
        if (again) boost::asio::post(exec, [this, exec] { run(exec); });
    }

    void shutdown() override {
        std::lock_guard lock(mu_);
        pending_.clear();
        running_.clear();
        next_ = 0;
    }

    std::mutex mu_;  // guards pending_ and posted_
    std::vector<std::shared_ptr<wakeable>> pending_;
    bool posted_ = false;  // a run is posted or under way and will look at pending_ again
    // Io-thread-only: the writers of the current round, and the next one's place.
    std::vector<std::shared_ptr<wakeable>> running_;
    size_t next_ = 0;
};

}  // namespace brindle::integratedServer
