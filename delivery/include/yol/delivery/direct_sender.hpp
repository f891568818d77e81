// The sending end of direct delivery: a vault handed to a paired peer over the LAN, delivered
// once the peer confirms it stored it.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "yol/base/result.hpp"
#include "yol/delivery/outgoing.hpp"

namespace yol::delivery {

class Service;

// A peer on the LAN answers at once; one that does not is tried no longer than this when the
// relay is there to fall back on.
inline constexpr std::chrono::seconds kDirectConnectLimit{3};
// From the last byte of the vault to the peer's word that it is stored.
inline constexpr std::chrono::seconds kConfirmLimit{10};

// Hands the vault to the peer over the LAN and waits for its confirmation that the vault is
// in its inbox. `connect_limit` bounds each address. Errors: the texts of the direct send
// ("unknown peer: {}", "could not reach any peer address: {}", a handshake's text, ...), and
// "not confirmed by the peer: {}" when it took the vault but never said it stored it.
asio::awaitable<yol::Result<void, std::string>> send_direct(Service& service, const Outgoing& out,
                                                            std::chrono::milliseconds connect_limit);

}  // namespace yol::delivery
