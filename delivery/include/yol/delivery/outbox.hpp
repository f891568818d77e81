// Sending a vault to a paired peer: into its relay mailbox (on the first of its relays that
// takes it), or directly first and through the relays when that fails; and the record of every
// vault that left (sent_list). Each call makes its own connections; only the relays' back-off
// is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "yol/base/result.hpp"
#include "yol/delivery/outgoing.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/relay/client.hpp"
#include "yol/stores/sent_store.hpp"

namespace yol::delivery {

class Service;

// The home relays, asked for only when a relay is needed (a vault handed over directly needs
// none configured). Errors: the relay settings' or the identity's texts.
using GetHomeRelays = std::function<yol::Result<HomeRelays, std::string>()>;

struct RelaySent {
    std::string envelope_id;    // the last envelope's id
    relay::RelayEndpoint relay;  // the relay that took it
};

// Deposits the vault in the peer's relay mailbox (pieces when it does not fit one envelope) on
// the first of its relays that takes every piece. Errors: the relay commands' texts.
asio::awaitable<yol::Result<RelaySent, std::string>> send_by_relay(Service& service, const Outgoing& out,
                                                                   GetHomeRelays home_relays);

// Keeps the record of a vault that left, for the page's list of sent vaults: its id. `relay`:
// "host:port" of the relay that took it. Errors: "sent, but the record of sent vaults could
// not be saved: {}" with the sent store's lock, load or save text (the vault has left all the
// same).
yol::Result<std::string, std::string> record_sent(Service& service, const Outgoing& out, yol::stores::SentWay way,
                                                  std::optional<std::string> relay = std::nullopt);

struct Delivered {
    yol::stores::SentWay way = yol::stores::SentWay::Direct;
    std::string envelope_id;   // relay only: the last envelope's id
    std::string relay;         // relay only: "host:port" of the relay that took it
    std::string direct_error;  // relay only: why the direct way failed
    std::string sent_id;       // its record_sent id
};

// Directly when the peer answers on the LAN and confirms, else through the relay; recorded
// either way (a record that could not be written: record_sent's error). Errors that are not about reaching the peer (unknown peer, a bad stored key, too
// large) are returned as they are, without trying the relay; so are the relay's.
asio::awaitable<yol::Result<Delivered, std::string>> deliver(Service& service, const Outgoing& out,
                                                             GetHomeRelays home_relays);

}  // namespace yol::delivery
