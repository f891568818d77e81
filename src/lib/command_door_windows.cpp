// The door on Windows: a loopback TCP port, and beside the stores an owner-only file that
// names the port and holds a random token every request must carry. The file's access is what
// keeps the door the user's own, as it keeps the stores; Asio has no named-pipe acceptor, and
// this way the exchange is the same code as over the POSIX local socket.
#include <winsock2.h>

#include <cerrno>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sodium.h>

#include "lib/command_door_exchange.hpp"
#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"

namespace fs = std::filesystem;

namespace yol::app {

namespace {

using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

// No other socket may take the port over while the door is open.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

struct DoorCard {
    std::uint16_t port = 0;
    std::string token;
};

std::optional<DoorCard> card_of(const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("port") || !j["port"].is_number_unsigned() || !j.contains("token") ||
        !j["token"].is_string())
        return std::nullopt;
    const auto port = j["port"].get<std::uint64_t>();
    if (port == 0 || port > 65535) return std::nullopt;
    return DoorCard{static_cast<std::uint16_t>(port), j["token"].get<std::string>()};
}

}  // namespace

yol::Result<void, yol::Error> open_command_door(App& app, const fs::path& dir) {
    const fs::path path = dir / std::string(kCommandDoorName);
    remove_file_quietly(path);  // left by an owner that crashed
    auto acceptor = std::make_shared<tcp::acceptor>(app.executor());
    asio::error_code ec;
    acceptor->open(tcp::v4(), ec);
    if (!ec) acceptor->set_option(ExclusiveAddressUse(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    DoorCard card;
    if (!ec) card.port = acceptor->local_endpoint(ec).port();
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Io, "command door: " + ec.message()));
    std::uint8_t secret[32];
    randombytes_buf(secret, sizeof secret);
    card.token = hex_encode(secret);
    sodium_memzero(secret, sizeof secret);
    Json text = Json::object();
    text["port"] = card.port;
    text["token"] = card.token;
    if (auto failed = write_file_atomic(path, text.dump())) {
        acceptor->close(ec);
        return yol::unexpected(yol::make_error(failed->code, "command door: " + failed->os_text));
    }
    door::serve_in_background(app, acceptor, card.token, [path] { remove_file_quietly(path); });
    return {};
}

yol::Result<CommandResult, yol::Error> hand_over(const fs::path& dir, const std::string& command,
                                                 const nlohmann::ordered_json& args) {
    auto text = read_file_bytes(dir / std::string(kCommandDoorName));
    if (!text) return yol::unexpected(yol::make_error(ErrorCode::Refused, "no command door: " + os_error_text(text.error())));
    auto card = card_of(*text);
    if (!card) return yol::unexpected(yol::make_error(ErrorCode::Refused, "no command door: its file is damaged"));
    asio::io_context io;
    tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), card->port), ec);
    if (ec) return yol::unexpected(yol::make_error(ErrorCode::Refused, "no command door: " + ec.message()));
    return door::exchange(socket, door::request_of(command, args, card->token));
}

}  // namespace yol::app
