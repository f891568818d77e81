// Where paired devices listen for each other: the own direct port, kept in the data directory
// so it stays the same across restarts, and the addresses peers tell (ListenAddrs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "yol/app/state.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/channel.hpp"
#include "yol/pairing/messages.hpp"

namespace yol::delivery {

class Service;

inline constexpr const char* kDirectPortFile = "direct-port.json";
// How long one side of a pairing waits for the other's optional addresses. An older peer
// closes the connection at once, so this only bounds a peer that stops answering.
inline constexpr std::chrono::seconds kListenAddrsWait{3};
// Addresses kept per peer.
inline constexpr std::size_t kMaxPeerAddrs = 4;

// The kept port; nullopt when none was chosen yet or the file does not read.
std::optional<std::uint16_t> load_direct_port(const std::filesystem::path& data_dir);
// Errors: "direct port: {}" with the write error.
yol::Result<void, std::string> save_direct_port(const std::filesystem::path& data_dir, std::uint16_t port);
// The kept port, or one chosen and kept now: the running receiver's port if there is one
// (start-up writes nothing, as the data directory may not exist yet; the port is kept once it
// is first told to a peer), else a free port.
yol::Result<std::uint16_t, std::string> ensure_direct_port(Service& service);
// What this device tells peers: the advertised address with the kept port (chosen if needed);
// empty when no port can be kept.
std::vector<std::string> own_listen_addrs(Service& service);

// What a peer told, checked, with the address it was seen at put first (same ports): a peer
// behind another interface is reached where it really is. At most kMaxPeerAddrs, no repeats.
std::vector<std::string> merge_peer_addrs(const std::optional<asio::ip::address>& seen,
                                          const std::vector<std::string>& told);
// Makes `addrs` the paired peer's last_addrs (seen now); false when it is not paired or
// nothing changed. Errors: the lock's or the save's text.
yol::Result<bool, std::string> learn_peer_addrs(app::PeerState& peers, const std::string& peer_id,
                                                std::vector<std::string> addrs);

// What the other side of a pairing told after the identities; nullopt for what it did not
// tell (an older peer).
struct ToldAfterIdentities {
    std::optional<std::vector<std::string>> addrs;
    std::optional<pairing::Relays> relays;
};
// After a pairing's identities: tells `mine` (when not empty), then `relays`, and reads what the
// other side tells (either order) for up to kListenAddrsWait. A peer that knows no relays-v1
// reads the addresses, never the relays, and ends the connection: it pairs as before.
asio::awaitable<ToldAfterIdentities> swap_after_identities(noise::SecureChannel& channel, std::vector<std::string> mine,
                                                           pairing::Relays relays);

}  // namespace yol::delivery
