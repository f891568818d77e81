// The listener behind one QR card, run in the background until a device pairs, the invite
// can no longer be accepted, or the App stops it.
#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

#include "lib/app.hpp"
#include "yol/base/keys.hpp"

namespace yol::app {

// Emitted once with {status: "ok", peer} or {status: "error", error}; never after a stop.
inline constexpr const char* kPairingCompleteEvent = "pairing://complete";

// `acceptor` listens already; its executor must be a strand of its own, which every step of
// the task then runs on.
void start_pairing_responder(App& app, asio::ip::tcp::acceptor acceptor, KeyPair own, std::string name,
                             std::string device, std::string expires_at);

}  // namespace yol::app
