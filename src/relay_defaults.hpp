// Where the relay is and which key it must prove. Build-time values (CMake cache variables
// YOL_RELAY_HOST, YOL_RELAY_PORT, YOL_RELAY_STATIC_PK_HEX); the environment variables of the
// same names override them at start (self-hosting, tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/endpoint.hpp"

namespace yol::app {

using RelayEndpoint = yol::relay::RelayEndpoint;

// The built-in values with the environment's overrides: what is in force without a setting.
RelayEndpoint relay_endpoint();
// The build-time values alone.
RelayEndpoint built_in_relay_endpoint();
// Replaces each field whose environment variable is set; true when any was.
bool apply_relay_env(RelayEndpoint& endpoint);

// 64 hexadecimal characters, either case; errors read "hex byte {}: {}".
yol::Result<yol::Key32, std::string> decode_relay_static_pk(std::string_view hex);

// Why a relay's name did not give an address: the lookup failed (`reason` is the resolver's own
// words, or "timed out"), or it succeeded with no address (`reason` empty).
struct ResolveFailure {
    enum class Kind { LookupFailed, NoAddresses };
    Kind kind = Kind::LookupFailed;
    std::string host_port;
    std::string reason;
    // "DNS lookup failed for {host_port}: {reason}" / "no addresses resolved for {host_port}".
    std::string text() const;
};

// Resolves "host:port" on a blocking worker (never on the runtime's threads) and takes the first
// address.
asio::awaitable<yol::Result<asio::ip::tcp::endpoint, ResolveFailure>> resolve_relay_addr(
    asio::any_io_executor executor, const RelayEndpoint& endpoint);

}  // namespace yol::app
