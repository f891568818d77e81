// Waiting on a command's task for a callback that another thread (the UI thread) calls
// at most once. A callback destroyed without being called counts as a closed channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace yol::app {

namespace detail {

template <class T, class Handler>
class OneShotSlot {
public:
    explicit OneShotSlot(Handler h)
        : handler_(std::move(h)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}
    OneShotSlot(const OneShotSlot&) = delete;
    OneShotSlot& operator=(const OneShotSlot&) = delete;
    ~OneShotSlot() { fire(std::nullopt); }

    void fire(std::optional<T> value) {
        if (fired_.exchange(true)) return;
        // Resume the waiting task on its own executor, never inside the caller's thread.
        asio::post(work_, [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }

private:
    std::atomic<bool> fired_{false};
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};

}  // namespace detail

// Calls `start` with a one-shot callback and waits for it: the value passed to the
// callback, or nullopt when every copy of the callback was destroyed uncalled.
template <class T>
asio::awaitable<std::optional<T>> await_callback(std::function<void(std::function<void(T)>)> start) {
    // Named objects only inside the co_await: g++ 12 mishandles temporaries with
    // non-trivial destructors in co_await expressions.
    auto initiation = [start = std::move(start)](auto handler) {
        using Slot = detail::OneShotSlot<T, decltype(handler)>;
        auto slot = std::make_shared<Slot>(std::move(handler));
        std::function<void(T)> callback = [slot](T value) { slot->fire(std::move(value)); };
        slot.reset();
        // Once the callback fires, the waiting task may resume on another thread and
        // free this initiation object; run `start` from a copy on this stack.
        auto run = start;
        run(std::move(callback));
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
}

}  // namespace yol::app
