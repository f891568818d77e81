// The sending end of direct delivery: a vault handed to a paired peer over the LAN, delivered
// once the peer confirms it stored it.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "yol/base/error_code.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/delivery/outgoing.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

class Service;

// A peer on the LAN answers at once; one that does not is tried no longer than this when the
// relay is there to fall back on.
inline constexpr std::chrono::seconds kDirectConnectLimit{3};
// From the last byte of the vault to the peer's word that it is stored.
inline constexpr std::chrono::seconds kConfirmLimit{10};

// The paired peer a direct send goes to, as stored. Errors: the broken lock (BrokenLock),
// "unknown peer: {}" (UnknownPeer), a stored key that does not decode (Damaged: "bad peer
// static_pk in store: {}", "peer static_pk wrong length: {}").
struct DirectTarget {
    yol::stores::StoredPeer peer;
    yol::Key32 key{};
};
yol::Result<DirectTarget, yol::Error> direct_target(Service& service, const std::string& peer_id);

// Hands the vault to the target over the LAN and waits for its confirmation that the vault is
// in its inbox. `connect_limit` bounds each address. Errors, with their codes: the own
// identity's (BrokenLock when the peer store's lock is broken), "could not reach any peer
// address: {}" (Io), the handshake's and the channel's (TooLarge for a vault over the limit),
// and "not confirmed by the peer: {}" (NotConfirmed) when it took the vault but never said it
// stored it.
asio::awaitable<yol::Result<void, yol::Error>> send_direct_to(Service& service, const DirectTarget& target,
                                                              const Outgoing& out,
                                                              std::chrono::milliseconds connect_limit);

// direct_target, then send_direct_to.
asio::awaitable<yol::Result<void, yol::Error>> send_direct(Service& service, const Outgoing& out,
                                                           std::chrono::milliseconds connect_limit);

}  // namespace yol::delivery
