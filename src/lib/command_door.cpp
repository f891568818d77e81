#include "lib/command_door.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "lib/app.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"

namespace fs = std::filesystem;

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;
using Local = asio::local::stream_protocol;
const auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A request holds at most a large vault as a JSON byte array (about 4 bytes a byte).
constexpr std::size_t kMaxLine = 64u << 20;
// A client that connects and sends nothing does not hold the door for long.
constexpr std::chrono::seconds kRequestWait{10};

std::string line_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

Json answer_json(const CommandResult& r) {
    Json j = Json::object();
    j["ok"] = r.ok;
    if (r.ok) j["value"] = r.value;
    else j["error"] = r.error;
    return j;
}

// A socket's name has a small length limit (about 100 bytes).
yol::Result<Local::endpoint, yol::Error> endpoint_of(const fs::path& path) {
    try {
        return Local::endpoint(path.string());
    } catch (const std::exception& e) {
        return yol::unexpected(yol::make_error(ErrorCode::Io, "socket name " + path.string() + ": " + e.what()));
    }
}

// Takes the socket's one request line (or nothing within the wait).
asio::awaitable<std::optional<std::string>> read_request(Local::socket& socket) {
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

asio::awaitable<CommandResult> run_request(App& app, const std::string& line) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        co_return CommandResult::failure("handed-over command: not a request");
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    co_return co_await app.dispatch(request["command"].get<std::string>(), std::move(args));
}

asio::awaitable<void> serve(App& app, std::shared_ptr<Local::acceptor> acceptor, fs::path path) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        if (ec) break;  // closed: the App ends
        if (auto line = co_await read_request(socket)) {
            const std::string answer = line_of(answer_json(co_await run_request(app, *line)));
            (void)co_await asio::async_write(socket, asio::buffer(answer), kTuple);
        }
        asio::error_code ignored;
        socket.close(ignored);
    }
    remove_file_quietly(path);
}

}  // namespace

yol::Result<void, yol::Error> open_command_door(App& app, const fs::path& dir) {
    const fs::path path = dir / std::string(kCommandDoorName);
    remove_file_quietly(path);  // left by an owner that crashed
    auto at = endpoint_of(path);
    if (!at) return yol::unexpected(std::move(at).error());
    auto acceptor = std::make_shared<Local::acceptor>(app.executor());
    asio::error_code ec;
    acceptor->open(Local(), ec);
    if (!ec) acceptor->bind(*at, ec);
    if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        remove_file_quietly(path);
        return yol::unexpected(yol::os_error(ec.value()));
    }
    app.spawn_background(app.executor(), serve(app, acceptor, path), [acceptor] {
        asio::post(acceptor->get_executor(), [acceptor] {
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    });
    return {};
}

yol::Result<CommandResult, yol::Error> hand_over(const fs::path& dir, const std::string& command, const Json& args) {
    auto at = endpoint_of(dir / std::string(kCommandDoorName));
    if (!at) return yol::unexpected(std::move(at).error());
    asio::io_context io;
    Local::socket socket(io);
    asio::error_code ec;
    socket.connect(*at, ec);
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Refused, "no command door: " + ec.message()));
    Json request = Json::object();
    request["command"] = command;
    request["args"] = args;
    asio::write(socket, asio::buffer(line_of(request)), ec);
    std::string buffer;
    std::size_t n = 0;
    if (!ec) n = asio::read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n', ec);
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Io, "handed-over command: " + ec.message()));
    const Json answer = Json::parse(buffer.substr(0, n - 1), nullptr, false);
    if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
        return yol::unexpected(yol::make_error(ErrorCode::Damaged, "handed-over command: not an answer"));
    if (!answer["ok"].get<bool>())
        return CommandResult::failure(answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "");
    return CommandResult::success(answer.contains("value") ? answer["value"] : Json(nullptr));
}

}  // namespace yol::app
