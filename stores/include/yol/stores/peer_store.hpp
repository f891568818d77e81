// The installation's trust database, "peers.json": the own identity, every paired peer
// and the time of the last identity backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "yol/base/error.hpp"
#include "yol/base/result.hpp"
#include "yol/base/version.hpp"

namespace yol::stores {

inline constexpr std::string_view kPeerStoreSchema = "YOL-PEER-STORE-V1";
// The application version written into a newly created store.
inline constexpr std::string_view kPeerStoreAppVersion = kAppVersion;

struct OwnIdentity {
    std::string public_key;  // "public": base64url, 43 characters
    std::string secret;      // base64url, or empty when the keystore holds the key
    std::string name;
    std::string device;
    std::string created_at;  // now_iso text

    bool operator==(const OwnIdentity&) const = default;
};

enum class Trust { Unverified, Verified };
std::string_view trust_text(Trust t);  // "unverified" / "verified"

// A relay a peer asked to be reached through (its "relays-v1"), first choice first.
struct PeerRelay {
    std::string host;
    std::uint16_t port = 0;
    std::string public_key_hex;  // 64 lower-case hexadecimal characters

    bool operator==(const PeerRelay&) const = default;
};
inline constexpr std::size_t kMaxPeerRelays = 3;

// What a peer told about where to reach it through a relay and what it reads.
struct PeerRelays {
    std::vector<PeerRelay> relays;  // at most kMaxPeerRelays
    bool reads_sealed = false;      // it opens relay payloads sealed with the pair key

    bool operator==(const PeerRelays&) const = default;
};

struct StoredPeer {
    std::string id;  // public key hex, 64 lower-case characters
    std::string name;
    std::string device;
    std::string static_pk;  // base64url
    std::string paired_at;
    std::string last_seen_at;
    Trust trust = Trust::Unverified;
    std::vector<std::string> last_addrs;
    // Absent until the peer tells its relays ("relays", "sealed_payloads", "relays_learned_at").
    std::optional<PeerRelays> relays{};
    std::string relays_learned_at{};
    // The peer removed this pairing on its side (its notice came in): nothing is sent to it.
    std::optional<std::string> removed_by_peer_at{};

    bool operator==(const StoredPeer&) const = default;
};

struct PeerStore {
    std::string schema{kPeerStoreSchema};
    std::string version{kPeerStoreAppVersion};
    std::optional<OwnIdentity> own_identity;
    std::vector<StoredPeer> peers;
    std::optional<std::string> last_backup_at;

    bool operator==(const PeerStore&) const = default;

    // A missing file gives a fresh store (nothing written). Other read failures: Io;
    // bad content: Internal "store decode: {}" / "unsupported store schema: {} (expected {})",
    // coded Damaged.
    static Result<PeerStore, PairingError> load(const std::filesystem::path& path);
    // Replaces the file whole (atomic_file's writer).
    Result<void, PairingError> save(const std::filesystem::path& path) const;

    // The file form: two-space indent, no final line break.
    std::string render() const;
    // Decodes a document's text exactly as load does after reading the file.
    static Result<PeerStore, PairingError> parse(std::string_view text);

    // First peer with this id, or nullptr.
    StoredPeer* find_peer(std::string_view id);
    const StoredPeer* find_peer(std::string_view id) const;
    // Updates the first record with the same id (keeping its paired_at and trust), else appends.
    // The relays and the removal mark become the new record's.
    void upsert_peer(StoredPeer peer);
    // Removes every record with this id; true when any was removed.
    bool remove_peer(std::string_view id);
    // Makes `told` the peer's relays (learned now); false when it is not paired or nothing changed.
    bool learn_relays(std::string_view id, PeerRelays told, std::string now_iso);
    // Marks the peer removed on its side; false when it is not paired or was marked already.
    bool mark_removed_by_peer(std::string_view id, std::string now_iso);
    // Marks the first record with this id verified; true when one was found.
    bool mark_verified(std::string_view id);
};

// The JSON forms, members in their written order (used by the store and the backup).
nlohmann::ordered_json to_json(const OwnIdentity& id);
nlohmann::ordered_json to_json(const StoredPeer& peer);
// Strict decoders; throw strict_json::DecodeError with the reader's text.
OwnIdentity own_identity_from_json(const nlohmann::ordered_json& j);
StoredPeer stored_peer_from_json(const nlohmann::ordered_json& j);

}  // namespace yol::stores
