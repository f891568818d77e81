// Time limits for network waits: one race of an operation against a timer, and a watchdog that
// ends a connection whose phase outlived its limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "yol/base/socket_handle.hpp"

namespace yol::noise {

// How operations are started so that `within` can race them: errors come back as values.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `op` (started with kAsTuple) until it completes or `limit` passes, whichever is first;
// nothing means the limit passed and the operation was cancelled.
template <class T>
asio::awaitable<std::optional<T>> within(asio::any_io_executor executor, std::chrono::milliseconds limit,
                                         asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor);
    timer.expires_after(limit);
    // Named operands only: g++ 12 mishandles temporaries inside co_await expressions.
    auto wait = timer.async_wait(kAsTuple);
    auto race = std::move(op) || std::move(wait);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

// Ends a connection from outside its coroutine: when an armed limit passes, or at once. It shuts
// the socket down rather than closing it, so the descriptor stays owned by whoever owns the
// socket and the pending read or write wakes with an error. Use it on the executor (strand) of
// the socket's operations, and disarm it before the socket is destroyed.
class SocketWatchdog : public std::enable_shared_from_this<SocketWatchdog> {
public:
    SocketWatchdog(asio::any_io_executor executor, SocketHandle socket)
        : timer_(std::move(executor)), socket_(socket) {}

    void arm(std::chrono::milliseconds limit, const char* reason);
    void fire(const char* reason);
    // Cancels the armed limit only: fire() still ends the connection (a link without a limit).
    void cancel_limit() { timer_.cancel(); }
    void disarm();
    // The reason of the limit that ended the connection, or null.
    const char* fired() const { return fired_; }

private:
    asio::steady_timer timer_;
    SocketHandle socket_;
    bool alive_ = true;
    const char* fired_ = nullptr;
};

}  // namespace yol::noise
