#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace brindle::webmeeting {

// Starts a task beside the caller. The start is posted, never run inline: the
// caller may hold the registry lock (a task that takes it on the same thread
// would deadlock) and an HTTP answer must be on its way before the operation runs.
template <class Function>
void Spawn(const boost::asio::any_io_executor& executor, Function&& task) {
    boost::asio::post(executor, [executor, task = std::forward<Function>(task)]() mutable {
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    });
}

}  // namespace brindle::webmeeting
