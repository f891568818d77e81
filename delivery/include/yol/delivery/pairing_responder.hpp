// The listener behind one QR card, run in the background until a device pairs, the invite
// can no longer be accepted, or the application stops it.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

#include "yol/base/keys.hpp"

namespace yol::delivery {

class Service;

// `acceptor` listens already; its executor must be a strand of its own, which every step of
// the task then runs on. The card is on the listener board until it ends, and "pairing://complete"
// (events.hpp) tells the page its outcome once; never after the application stopped it.
void start_pairing_responder(Service& service, asio::ip::tcp::acceptor acceptor, KeyPair own, std::string name,
                             std::string device, std::string expires_at);

}  // namespace yol::delivery
