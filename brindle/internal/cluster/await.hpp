#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::cluster {

// Waits in a coroutine for a callback that some other thread (the node's) calls
// once; the value is delivered on the coroutine's own executor.
//
//   Reply r = co_await Callback<Reply>([&](std::function<void(Reply)> done) { node.Command(args, done); });
//
// Call it from a plain function, not inside a co_await expression: g++ 12
// destroys a lambda made there twice.
template <class T, class Start>
boost::asio::awaitable<T> Callback(Start start) {
    namespace asio = boost::asio;
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start = std::move(start)](auto handler) mutable {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            start([h](T value) {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
            });
        },
        asio::use_awaitable);
}

}  // namespace brindle::cluster
