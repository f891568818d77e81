// What every relay-using command needs before it talks to a relay: the home relays in force and
// a client for one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/app.hpp"
#include "relay_defaults.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/base/result.hpp"
#include "yol/delivery/relay_failover.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

// Envelopes asked for per fetch.
inline constexpr std::uint32_t RELAY_FETCH_LIMIT = 50;

// The home relays in force (environment, setting, built-in), those with an all-zero key left
// out. Errors: the setting file's text, or the "No relay configured" text when none is left.
yol::Result<std::vector<RelayEndpoint>, std::string> configured_relays(App& app);

// This device's home relays as told to peers, first choice first (none when none is
// configured or the setting does not read).
std::vector<yol::stores::PeerRelay> own_home_relays(App& app);

// The own key pair (identity created if needed, store saved) and the configured relays, with a
// way to open each: its pinned key decoded, its address resolved off the command thread.
// Errors are those steps' own texts.
yol::Result<delivery::HomeRelays, std::string> home_relays(App& app);

// YOL_RELAY_BACKOFF_MS, when set to a positive number, replaces the first back-off of a relay
// that failed (tests; the cap stays 5 min or this, the larger).
void apply_relay_backoff_env(delivery::Service& service);

// On the start of an online device: announces the home relays, in the background, to each
// paired peer not yet told the list in force (nothing when every peer was told, or none is
// paired: no identity is made, nothing is opened).
void announce_relays_to_untold_peers(App& app);

// A client for the first home relay (the mailbox peers are asked to deliver to).
asio::awaitable<yol::Result<relay::RelayClient, std::string>> open_relay(App& app);

}  // namespace yol::app
