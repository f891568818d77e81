// Runs one coroutine to its end on a loop the caller owns (the loop whose executor the objects
// under test were built with), for tests that drive clients step by step.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace yol::test {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        auto value = co_await std::move(t);
        o.emplace(std::move(value));
    };
    asio::co_spawn(io, wrapper(std::move(task), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
    return std::move(*out);
}

}  // namespace yol::test
