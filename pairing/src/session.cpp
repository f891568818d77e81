/*
 * Opens the TCP connection for a pairing and swaps identities over a secure channel. The swap has
 * a fixed order: the responder sends first and then listens, the other side listens first and then
 * answers, so the two never wait for each other. Failures become plain strings that name the
 * failed step.
 */
#include "yol/pairing/session.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "yol/base/socket_addr.hpp"
#include "yol/noise/limits.hpp"
#include "yol/pairing/message_io.hpp"

namespace yol::pairing {

// Addresses are tried one after another, each with the full limit, so three addresses at 5 seconds
// may take about 15. Only the last failure is reported; an empty list gives "no addrs".
asio::awaitable<Result<asio::ip::tcp::socket, std::string>> connect_first(asio::any_io_executor executor,
                                                                            const std::vector<std::string>& addrs,
                                                                            std::chrono::milliseconds limit) {
    std::string last_failure = "no addrs";
    for (const auto& addr : addrs) {
        auto endpoint = parse_socket_addr(addr);
        if (!endpoint) {
            last_failure = "bad addr " + addr + ": " + endpoint.error();
            continue;
        }
        auto connect = noise::connect_with_timeout(executor, *endpoint, limit);
        auto connected = co_await std::move(connect);
        if (connected) co_return std::move(*connected);
        last_failure = addr + ": " + connected.error().text;
    }
    co_return unexpected(std::move(last_failure));
}

namespace {

asio::awaitable<Result<void, std::string>> send_identity(noise::SecureChannel& channel, const Identity& mine) {
    const YolMessage message = mine;
    auto send = send_message(channel, message);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected("send identity: " + sent.error().text());
    co_return Result<void, std::string>{};
}

// expected_text is a view held across the wait, so its characters must outlive the coroutine; the
// caller passes literals.
asio::awaitable<Result<Identity, std::string>> recv_identity(noise::SecureChannel& channel,
                                                             std::string_view expected_text) {
    auto recv = recv_message(channel);
    auto got = co_await std::move(recv);
    if (!got) co_return unexpected("recv identity: " + got.error().text());
    // Points into got, which must stay alive until the identity is moved out.
    auto* identity = std::get_if<Identity>(&*got);
    if (!identity) co_return unexpected(std::string(expected_text) + ", got " + display_message(*got));
    co_return std::move(*identity);
}

}  // namespace

asio::awaitable<Result<Identity, std::string>> exchange_identities(noise::SecureChannel& channel,
                                                                   Identity mine, Side side) {
    // Named operands only: g++ 12 mishandles temporaries inside co_await expressions.
    const bool responder = side == Side::Responder;
    if (responder) {
        auto send = send_identity(channel, mine);
        auto sent = co_await std::move(send);
        if (!sent) co_return unexpected(std::move(sent).error());
    }
    const std::string_view expected = responder ? "expected Identity" : "expected Identity from responder";
    auto recv = recv_identity(channel, expected);
    auto theirs = co_await std::move(recv);
    // The responder has already sent, so it is done. The other side stops here on failure without
    // sending its own identity.
    if (!theirs || responder) co_return theirs;
    auto send = send_identity(channel, mine);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return theirs;
}

}  // namespace yol::pairing
