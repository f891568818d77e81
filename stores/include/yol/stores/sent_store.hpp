// Vaults this device sent to paired peers, and how far each got: handed over directly (the
// peer confirmed it stored the vault), waiting in the relay mailbox, or received (the peer's
// receipt came back). "sent.json" in the data directory; only the newest records are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yol/base/result.hpp"

namespace yol::stores {

inline constexpr std::string_view kSentSchema = "YOL-SENT-V1";
inline constexpr std::size_t kMaxSentRecords = 100;

enum class SentWay { Direct, Relay };
enum class SentState { Delivered, Waiting, Received };

std::string_view to_text(SentWay way);
std::string_view to_text(SentState state);

struct SentRecord {
    std::string id;  // local id, 32 lower-case hex characters (given by add)
    std::string peer_id;
    std::string filename;
    std::uint64_t size = 0;     // vault bytes
    std::uint64_t sent_at = 0;  // the clock reading the vault travelled with, ms since the epoch
    SentWay way = SentWay::Relay;
    SentState state = SentState::Waiting;
    std::uint64_t received_at = 0;  // when the receipt arrived; 0 before
    std::optional<std::string> relay;  // "host:port" of the relay that took it (older records: none)

    bool operator==(const SentRecord&) const = default;
};

// What a receipt names: the vault as the receiver stored it.
struct VaultReceipt {
    std::string filename;
    std::uint64_t size = 0;
    std::uint64_t sent_at = 0;

    bool operator==(const VaultReceipt&) const = default;
};

class SentStore {
public:
    // Reads the file (missing: empty). Errors: "sent read: {}", "sent decode: {}",
    // "unsupported sent schema: {} (expected {})".
    static Result<SentStore, std::string> load(const std::filesystem::path& path);
    // Errors: "mkdir: {}", "sent encode: {}", "write: {}", "rename: {}".
    Result<void, std::string> save() const;

    // Keeps the record under a new id (the oldest go beyond kMaxSentRecords); returns it.
    const SentRecord& add(SentRecord record);
    // A receipt from `peer_id`: the waiting record it names becomes Received. The record's id,
    // or nullopt when nothing waits for it (already received, delivered directly, unknown).
    std::optional<std::string> mark_received(std::string_view peer_id, const VaultReceipt& receipt, std::uint64_t now_ms);

    const std::vector<SentRecord>& records() const { return records_; }  // oldest first

private:
    std::filesystem::path path_;
    std::vector<SentRecord> records_;
};

}  // namespace yol::stores
