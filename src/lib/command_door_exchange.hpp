// The door's exchange, the same over either system's socket: one request line of JSON
// {command, args[, token]}, one answer line {ok, value | error}. command_door_posix.cpp and
// command_door_windows.cpp only open and find the socket.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "lib/app.hpp"
#include "lib/command_door.hpp"

namespace yol::app::door {

using Json = nlohmann::ordered_json;
inline const auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A request holds at most a large vault as a JSON byte array (about 4 bytes a byte).
inline constexpr std::size_t kMaxLine = 64u << 20;
// A client that connects and sends nothing does not hold the door for long.
inline constexpr std::chrono::seconds kRequestWait{10};

inline std::string line_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Takes the socket's one request line (or nothing within the wait).
template <typename Socket>
asio::awaitable<std::optional<std::string>> read_request(Socket& socket) {
    asio::steady_timer deadline(socket.get_executor(), kRequestWait);
    deadline.async_wait([&socket](const asio::error_code& ec) {
        asio::error_code ignored;
        if (!ec) socket.close(ignored);
    });
    std::string buffer;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n', kTuple);
    deadline.cancel();
    if (ec) co_return std::nullopt;
    buffer.resize(n - 1);
    co_return buffer;
}

struct Request {
    enum class Kind { Command, NotARequest, Stranger } kind = Kind::NotARequest;
    std::string command;
    Json args;
};

// A request line; Stranger when the door asks for a token and the line does not carry it.
Request parse_request(const std::string& line, const std::optional<std::string>& token);

Json answer_json(const CommandResult& r);

// Serves `acceptor` one connection at a time until it closes; then `on_end` cleans up.
// A connection without the door's token gets no answer.
template <typename Acceptor>
asio::awaitable<void> serve(App& app, std::shared_ptr<Acceptor> acceptor, std::optional<std::string> token,
                            std::function<void()> on_end) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        if (ec) break;  // closed: the App ends
        if (auto line = co_await read_request(socket)) {
            Request request = parse_request(*line, token);
            if (request.kind != Request::Kind::Stranger) {
                // Not a co_await inside ?: (GCC 12 miscompiles that).
                CommandResult result = CommandResult::failure("handed-over command: not a request");
                if (request.kind == Request::Kind::Command)
                    result = co_await app.dispatch(request.command, std::move(request.args));
                const std::string answer = line_of(answer_json(result));
                (void)co_await asio::async_write(socket, asio::buffer(answer), kTuple);
            }
        }
        asio::error_code ignored;
        socket.close(ignored);
    }
    on_end();
}

// Starts serving as background work of `app`; the App's end closes the acceptor.
template <typename Acceptor>
void serve_in_background(App& app, std::shared_ptr<Acceptor> acceptor, std::optional<std::string> token,
                         std::function<void()> on_end) {
    app.spawn_background(app.executor(), serve(app, acceptor, std::move(token), std::move(on_end)), [acceptor] {
        asio::post(acceptor->get_executor(), [acceptor] {
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    });
}

// The client's half over a connected socket: the request line out, the answer line back.
yol::Result<CommandResult, yol::Error> answer_of(const std::string& buffer, std::size_t n);

template <typename Socket>
yol::Result<CommandResult, yol::Error> exchange(Socket& socket, const Json& request) {
    asio::error_code ec;
    asio::write(socket, asio::buffer(line_of(request)), ec);
    std::string buffer;
    std::size_t n = 0;
    if (!ec) n = asio::read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n', ec);
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Io, "handed-over command: " + ec.message()));
    return answer_of(buffer, n);
}

// The request line's JSON; `token` where the door asks for one.
Json request_of(const std::string& command, const Json& args, const std::optional<std::string>& token);

}  // namespace yol::app::door
