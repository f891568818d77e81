// What both pairing sides do on the wire besides the handshake: reach the other device at
// the first address that answers, and exchange Identity messages over the new channel.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/result.hpp"
#include "yol/noise/channel.hpp"
#include "yol/noise/limits.hpp"
#include "yol/pairing/messages.hpp"

namespace yol::pairing {

// Tries "host:port" addresses in order, each within `limit`. The error is the last failure:
// "{addr}: {reason}", "bad addr {addr}: {reason}", or "no addrs" for an empty list.
asio::awaitable<Result<asio::ip::tcp::socket, std::string>> connect_first(
    asio::any_io_executor executor, const std::vector<std::string>& addrs,
    std::chrono::milliseconds limit = noise::kConnectTimeout);

// The responder sends its Identity first, then reads the initiator's; the initiator reads,
// then answers. Returns the other side's Identity; errors are the step's text ("send identity:
// ...", "recv identity: ...", "expected Identity..., got ...").
enum class Side { Initiator, Responder };
asio::awaitable<Result<Identity, std::string>> exchange_identities(noise::SecureChannel& channel,
                                                                   Identity mine, Side side);

}  // namespace yol::pairing
