// The local inbox: every vault addressed to this device, kept in the data directory once it
// has been taken off the relay (or received directly). The index "inbox.json" holds the
// records only; each vault's bytes live in a file of their own under "inbox/", so listing
// stays cheap however large the vaults are. Pieces of a vault that travelled in several relay
// envelopes wait under "inbox/" too until the last piece arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/result.hpp"

namespace yol::stores {

inline constexpr std::string_view kInboxSchema = "YOL-INBOX-V1";
// Bounds on a vault that travels in pieces; a sender never splits beyond them and a receiver
// discards announcements beyond them.
inline constexpr std::uint32_t kMaxVaultParts = 256;
inline constexpr std::uint64_t kMaxSplitVaultBytes = 8ull * 1024 * 1024;

struct InboxLimits {
    // Items from senders that are not paired: the oldest go first beyond either bound.
    std::size_t unknown_max_items = 50;
    std::uint64_t unknown_max_bytes = 16ull * 1024 * 1024;
    // How long pieces of a split vault wait for the rest (the relay's envelope lifetime).
    std::uint64_t partial_lifetime_ms = 7ull * 24 * 3600 * 1000;
    // Relay envelope ids remembered so a refetch after a lost acknowledgement stores nothing twice.
    std::size_t max_seen_ids = 20000;
    // What one paired device may hold here (a lost or stolen one cannot fill the disk). Bytes
    // count whole vaults and the announced size of those still arriving; items count every
    // record, incomplete ones too. Beyond a bound its new vaults wait with the sender.
    std::size_t peer_max_items = 1000;
    std::uint64_t peer_max_bytes = 1ull << 30;
    std::size_t peer_max_arriving = 8;  // split vaults still arriving at once
    // Free disk below which nothing new is stored, whoever sends it.
    std::uint64_t min_free_disk_bytes = 256ull * 1024 * 1024;
};

// How a vault came: off the relay or straight from the peer on the LAN.
enum class Arrival { Relay, Direct };
// A vault's state: whole, pieces still missing, or the rest never came (given up).
enum class ItemState { Complete, Receiving, Incomplete };

// The stored texts: "relay", "direct"; "complete", "receiving", "incomplete".
std::string_view to_text(Arrival arrival);
std::string_view to_text(ItemState state);

struct InboxItem {
    std::string id;          // local id, 32 lower-case hex characters
    std::string sender_hex;  // the sender's static public key, 64 lower-case hex characters
    std::string filename;
    std::optional<std::string> note;
    std::uint64_t size = 0;         // vault bytes
    std::uint64_t sent_at = 0;      // the sender's clock, ms since the Unix epoch
    std::uint64_t received_at = 0;  // this device's clock when stored
    Arrival arrival = Arrival::Relay;
    ItemState state = ItemState::Complete;
    // Only for split vaults that are not complete yet.
    std::string transfer_id;
    std::uint32_t part_count = 0;
    std::vector<std::uint32_t> parts_held;  // ascending
    std::uint64_t held_bytes = 0;           // the pieces' bytes on disk (read from the files, not the index)
    // The person has opened it with its phrase at least once (stored only when true: an index
    // written before the mark existed reads as "never opened").
    bool opened = false;

    bool operator==(const InboxItem&) const = default;
};

// What the caller hands over with a vault (or with one piece of it).
struct VaultMeta {
    std::string sender_hex;
    std::string filename;
    std::optional<std::string> note;
    std::uint64_t sent_at = 0;
    Arrival arrival = Arrival::Relay;
};

// One piece of a split vault.
struct VaultPart {
    std::string transfer_id;  // the sender's id of the whole transfer
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint64_t total_bytes = 0;  // the whole vault
    std::vector<std::uint8_t> data;
};

enum class AddOutcome {
    Stored,     // kept (a vault, or a piece)
    Completed,  // the last piece: the vault is whole now
    Duplicate,  // this relay envelope (or this piece) was stored before
    Rejected,   // a piece that contradicts the pieces already held, or overruns its vault; discarded
};

// Why a new vault or piece is not taken in now. It stays with its sender (on the relay, or
// unconfirmed on a direct connection) and nothing stored before is touched.
enum class NoRoom {
    PeerQuota,  // the paired sender holds its share of the inbox already
    DiskFloor,  // the disk is nearly full
};

class InboxStore {
public:
    // Reads "<dir>/inbox.json" (missing: empty) and removes vault files no record names
    // (left by a crash between writing a vault and saving the index).
    // Errors: "inbox read: {}", "inbox decode: {}", "unsupported inbox schema: {} (expected {})".
    static Result<InboxStore, std::string> load(const std::filesystem::path& dir, InboxLimits limits = {});
    // Writes the index whole (temp + fsync + rename). Errors: "mkdir: {}", "inbox encode: {}",
    // "write: {}", "rename: {}".
    Result<void, std::string> save() const;

    // True when the relay envelope `envelope_id_hex` was already taken in.
    bool seen(std::string_view envelope_id_hex) const;
    // Remembers a relay envelope that was deliberately discarded, so nothing about it is
    // repeated after a lost acknowledgement. Optional: discarding twice is harmless.
    void remember(std::string_view envelope_id_hex, std::uint64_t now_ms);

    // Writes the vault file (0600, synced) and adds the record in memory; save() makes it
    // count. `envelope_id_hex` may be empty (direct arrival). Errors: "inbox write: {}".
    Result<AddOutcome, std::string> add_vault(const VaultMeta& meta, std::span<const std::uint8_t> vault,
                                              std::string_view envelope_id_hex, std::uint64_t now_ms);
    // Keeps one piece; when it is the last one, joins the pieces into the vault.
    Result<AddOutcome, std::string> add_part(const VaultMeta& meta, const VaultPart& part,
                                             std::string_view envelope_id_hex, std::uint64_t now_ms);

    // Whether a new vault of `size` bytes from `sender_hex` may be stored now: above the disk
    // floor, and for a paired sender within its share. nullopt: there is room.
    std::optional<NoRoom> room_for_vault(std::string_view sender_hex, bool paired, std::uint64_t size) const;
    // The same for a piece; a piece of a vault already arriving was counted when it began.
    std::optional<NoRoom> room_for_part(std::string_view sender_hex, bool paired, const VaultPart& part) const;

    // Split vaults whose pieces waited longer than the lifetime become "incomplete" (their
    // pieces are deleted); unknown senders' items beyond the bounds are dropped, oldest first.
    // `paired` holds the peer ids whose items are never dropped. Returns how many were dropped.
    std::size_t tidy(const std::set<std::string, std::less<>>& paired, std::uint64_t now_ms);

    // Deletes the record and its files; false when there is no such id.
    bool remove(std::string_view id);
    // Marks the item opened in memory (save() keeps it); false when there is no such id.
    bool mark_opened(std::string_view id);
    // A complete vault's bytes. Errors: "no inbox item: {}", "inbox item not complete: {}",
    // "inbox read: {}".
    Result<std::vector<std::uint8_t>, std::string> read_vault(std::string_view id) const;

    const std::vector<InboxItem>& items() const { return items_; }  // oldest first
    std::uint64_t dropped_unknown() const { return dropped_unknown_; }
    const std::filesystem::path& dir() const { return dir_; }
    const InboxLimits& limits() const { return limits_; }
    std::filesystem::path index_path() const { return dir_ / "inbox.json"; }

private:
    std::filesystem::path vault_path(std::string_view id) const;
    std::filesystem::path part_path(std::string_view id, std::uint32_t index) const;
    void delete_files(const InboxItem& item) const;
    void drop_oldest_seen();
    std::optional<NoRoom> room_for(std::string_view sender_hex, bool paired, std::uint64_t new_bytes,
                                   bool new_arriving) const;

    std::filesystem::path dir_;
    InboxLimits limits_;
    std::vector<InboxItem> items_;
    std::map<std::string, std::uint64_t, std::less<>> seen_;  // envelope id hex -> when
    std::uint64_t dropped_unknown_ = 0;
};

}  // namespace yol::stores
