#include "relay_defaults.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio/detail/socket_types.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "yol/base/encoding.hpp"
#include "yol/base/name_lookup.hpp"
#include "yol/base/socket_addr.hpp"
#include "yol/noise/timeout.hpp"

#ifndef YOL_RELAY_HOST_DEFAULT
#define YOL_RELAY_HOST_DEFAULT "relay.yol.brightfold.com"
#endif
#ifndef YOL_RELAY_PORT_DEFAULT
#define YOL_RELAY_PORT_DEFAULT 7892
#endif
#ifndef YOL_RELAY_STATIC_PK_HEX_DEFAULT
#define YOL_RELAY_STATIC_PK_HEX_DEFAULT "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace yol::app {

namespace {

using asio::ip::tcp;

// Unset and empty both mean "keep the built-in value".
std::optional<std::string> env_override(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A relay's port: 1 to 65535.
std::optional<std::uint16_t> parse_relay_port(std::string_view text) {
    const auto port = yol::parse_port(text);
    if (!port || *port == 0) return std::nullopt;
    return port;
}

// A DNS answer may take long; the operating system's resolver is the bound, plus this cap so a
// command never waits for minutes.
constexpr std::chrono::seconds kResolveLimit{20};

struct Lookup {
    std::optional<tcp::endpoint> first;
    std::string error;  // the resolver's text when it failed
};

// Blocking; runs on its own thread.
Lookup blocking_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    Lookup out;
    if (rc != 0) {
        out.error = yol::name_lookup_error_text(rc);
        return out;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.first = ep;  // only the first address is ever contacted
        break;
    }
    return out;
}

}  // namespace

RelayEndpoint built_in_relay_endpoint() {
    RelayEndpoint e;
    e.host = YOL_RELAY_HOST_DEFAULT;
    e.port = static_cast<std::uint16_t>(YOL_RELAY_PORT_DEFAULT);
    e.static_pk_hex = YOL_RELAY_STATIC_PK_HEX_DEFAULT;
    return e;
}

bool apply_relay_env(RelayEndpoint& e) {
    bool applied = false;
    if (auto host = env_override("YOL_RELAY_HOST")) {
        e.host = *host;
        applied = true;
    }
    // A port override that is not a port number is ignored rather than half-used.
    if (auto port = env_override("YOL_RELAY_PORT"))
        if (auto parsed = parse_relay_port(*port)) {
            e.port = *parsed;
            applied = true;
        }
    if (auto key = env_override("YOL_RELAY_STATIC_PK_HEX")) {
        e.static_pk_hex = *key;
        applied = true;
    }
    return applied;
}

RelayEndpoint relay_endpoint() {
    RelayEndpoint e = built_in_relay_endpoint();
    apply_relay_env(e);
    return e;
}

Result<yol::Key32, std::string> decode_relay_static_pk(std::string_view hex) {
    yol::Key32 key{};
    // Checked first: a short value must not be read past its end.
    if (hex.size() != key.size() * 2)
        return unexpected("relay static key hex wrong length: " + std::to_string(hex.size()) + " (expected 64)");
    if (auto bad = yol::hex_decode_into(hex, key))
        return unexpected("hex byte " + std::to_string(*bad) + ": invalid digit found in string");
    return key;
}

std::string ResolveFailure::text() const {
    if (kind == Kind::NoAddresses) return "no addresses resolved for " + host_port;
    return "DNS lookup failed for " + host_port + ": " + reason;
}

asio::awaitable<Result<tcp::endpoint, ResolveFailure>> resolve_relay_addr(asio::any_io_executor executor,
                                                                          const RelayEndpoint& endpoint) {
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Lookup)>;

    const std::string host_port = endpoint.host + ":" + std::to_string(endpoint.port);
    // The worker may outlive this coroutine (a lookup that runs past the cap), so it shares the channel.
    auto channel = std::make_shared<Channel>(executor, 1);
    std::thread([channel, host = endpoint.host, port = endpoint.port] {
        channel->try_send(std::error_code{}, blocking_lookup(host, port));
    }).detach();

    auto receive = channel->async_receive(yol::noise::kAsTuple);
    auto outcome = co_await yol::noise::within(executor, kResolveLimit, std::move(receive));
    const auto failed = [&](std::string reason) {
        return unexpected(ResolveFailure{ResolveFailure::Kind::LookupFailed, host_port, std::move(reason)});
    };
    if (!outcome) co_return failed("timed out");

    auto [ec, lookup] = std::move(*outcome);
    if (ec) co_return failed(ec.message());
    if (!lookup.error.empty()) co_return failed(lookup.error);
    if (!lookup.first) co_return unexpected(ResolveFailure{ResolveFailure::Kind::NoAddresses, host_port, {}});
    co_return *lookup.first;
}

}  // namespace yol::app
