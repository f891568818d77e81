// Sending a vault to a paired peer: into its relay mailbox, or directly first and through the
// relay when that fails; and the record of every vault that left (sent_list). Each call makes
// its own connections; nothing is kept between calls.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "yol/base/result.hpp"
#include "yol/delivery/outgoing.hpp"
#include "yol/relay/client.hpp"
#include "yol/stores/sent_store.hpp"

namespace yol::delivery {

class Service;

// A client for the relay in force. Errors are the opening steps' texts. Taken by value: the
// coroutines below outlive the caller's expression.
using OpenRelay = std::function<asio::awaitable<yol::Result<relay::RelayClient, std::string>>()>;

// Deposits the vault in the peer's relay mailbox (pieces when it does not fit one envelope).
// The last envelope's id. Errors: the relay commands' texts.
asio::awaitable<yol::Result<std::string, std::string>> send_by_relay(Service& service, const Outgoing& out,
                                                                     OpenRelay open_relay);

// Keeps the record of a vault that left, for the page's list of sent vaults: its id. Errors:
// "sent, but the record of sent vaults could not be saved: {}" with the sent store's lock,
// load or save text (the vault has left all the same).
yol::Result<std::string, std::string> record_sent(Service& service, const Outgoing& out, yol::stores::SentWay way);

struct Delivered {
    yol::stores::SentWay way = yol::stores::SentWay::Direct;
    std::string envelope_id;   // relay only: the last envelope's id
    std::string direct_error;  // relay only: why the direct way failed
    std::string sent_id;       // its record_sent id
};

// Directly when the peer answers on the LAN and confirms, else through the relay; recorded
// either way (a record that could not be written: record_sent's error). Errors that are not about reaching the peer (unknown peer, a bad stored key, too
// large) are returned as they are, without trying the relay; so are the relay's.
asio::awaitable<yol::Result<Delivered, std::string>> deliver(Service& service, const Outgoing& out,
                                                             OpenRelay open_relay);

}  // namespace yol::delivery
