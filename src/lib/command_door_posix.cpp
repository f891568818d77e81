// The door as a local socket in the data directory, mode 0600 (the directory is 0700).
#include <sys/stat.h>

#include <cerrno>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "lib/command_door_exchange.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/utf8_path.hpp"

namespace fs = std::filesystem;

namespace yol::app {

namespace {

using Local = asio::local::stream_protocol;

// A socket's name has a small length limit (about 100 bytes).
yol::Result<Local::endpoint, yol::Error> endpoint_of(const fs::path& path) {
    try {
        // The endpoint's constructor throws when the path is too long for a socket address; that
        // becomes an Io error here.
        return Local::endpoint(path.string());
    } catch (const std::exception& e) {
        return yol::unexpected(yol::make_error(ErrorCode::Io, "socket name " + yol::utf8_of_path(path) + ": " + e.what()));
    }
}

}  // namespace

yol::Result<void, yol::Error> open_command_door(App& app, const fs::path& dir) {
    const fs::path path = dir / std::string(kCommandDoorName);
    // Needed before bind, which fails while the name exists, even if nobody listens on it.
    remove_file_quietly(path);  // left by an owner that crashed
    auto at = endpoint_of(path);
    if (!at) return yol::unexpected(std::move(at).error());
    auto acceptor = std::make_shared<Local::acceptor>(app.executor());
    asio::error_code ec;
    acceptor->open(Local(), ec);
    // Each step runs only while ec is clear, so the first error is the one reported.
    if (!ec) acceptor->bind(*at, ec);
    // bind creates the socket file, and clients cannot connect before listen, so the mode is
    // already 0600 when the first one gets in.
    if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = asio::error_code(errno, asio::system_category());
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        remove_file_quietly(path);
        return yol::unexpected(yol::os_error(ec.value()));
    }
    // No token: the file's mode decides who may connect. The path is captured by value because the
    // cleanup runs long after this function returned.
    door::serve_in_background(app, acceptor, std::nullopt, [path] { remove_file_quietly(path); });
    return {};
}

yol::Result<CommandResult, yol::Error> hand_over(const fs::path& dir, const std::string& command,
                                                 const nlohmann::ordered_json& args) {
    auto at = endpoint_of(dir / std::string(kCommandDoorName));
    if (!at) return yol::unexpected(std::move(at).error());
    // Never run: the calls on this socket are synchronous and block the calling thread.
    asio::io_context io;
    Local::socket socket(io);
    asio::error_code ec;
    socket.connect(*at, ec);
    // Refused means the command was never sent; after an Io error from exchange it may already
    // have run.
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Refused, "no command door: " + ec.message()));
    return door::exchange(socket, door::request_of(command, args, std::nullopt));
}

}  // namespace yol::app
