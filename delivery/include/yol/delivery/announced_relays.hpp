// What this device told its peers of its home relays, kept in relay-announcements.json: which
// list each peer was last told (a digest), and the relays a change left, each with when. A left
// relay is still read and announced on for kLeftRelayKeepMs: a peer that never told its own
// relays reads only those until it learns the change. A missing or unreadable file reads as
// nothing told and nothing left (the worst that follows is one more announcement).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "yol/relay/endpoint.hpp"

namespace yol::delivery {

inline constexpr std::uint64_t kLeftRelayKeepMs = 24ull * 60 * 60 * 1000;

struct LeftRelay {
    relay::RelayEndpoint relay;
    std::uint64_t left_at_ms = 0;

    bool operator==(const LeftRelay&) const = default;
};

struct AnnouncedRelays {
    std::map<std::string, std::string> told;  // peer id -> digest of the list it was told
    std::vector<LeftRelay> left;

    bool operator==(const AnnouncedRelays&) const = default;
};

std::filesystem::path announced_relays_path(const std::filesystem::path& data_dir);

AnnouncedRelays load_announced_relays(const std::filesystem::path& path);
// Errors: "relay announcements: {os text}".
std::optional<std::string> save_announced_relays(const std::filesystem::path& path, const AnnouncedRelays& state);
// Loads, lets `change` edit, and saves only when something changed; one caller at a time.
std::optional<std::string> update_announced_relays(const std::filesystem::path& path,
                                                   const std::function<void(AnnouncedRelays&)>& change);

// Lower-case hex BLAKE2b-128 of the plain relays-v1 payload a peer is told.
std::string relays_digest(const std::string& payload);

// Keeps `left` (the relays a change dropped) as left at `now_ms`; drops those `now` lists again
// and those left longer than kLeftRelayKeepMs ago.
void note_left_relays(AnnouncedRelays& state, const std::vector<relay::RelayEndpoint>& left,
                      const std::vector<relay::RelayEndpoint>& now, std::uint64_t now_ms);

// The left relays still kept at `now_ms`, most recently left first.
std::vector<relay::RelayEndpoint> left_relays_in_force(const AnnouncedRelays& state, std::uint64_t now_ms);

}  // namespace yol::delivery
