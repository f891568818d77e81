// The relay payloads this device writes and reads: a chat message ("chat-v1"); a vault as the single
// "vault-transfer" record when it fits one relay envelope, otherwise "vault-transfer-part-v1"
// pieces that the receiver joins; "receipt-v1" (receipts.hpp); and, only ever inside the sealed
// form (sealed_payloads.hpp), "relays-v1" (the sender's relays) and "unpair-v1" (it removed the
// pairing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "yol/base/result.hpp"
#include "yol/delivery/receipts.hpp"
#include "yol/relay/wire.hpp"
#include "yol/stores/inbox_store.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/stores/sent_store.hpp"

namespace yol::delivery {

// The largest envelope that travels both ways: the relay hands back no more than this.
inline constexpr std::size_t kMaxSingleEnvelope = relay::kMaxFetchableEnvelope;

inline constexpr std::string_view kVaultTransferType = "vault-transfer";
inline constexpr std::string_view kVaultPartType = "vault-transfer-part-v1";
inline constexpr std::string_view kChatType = "chat-v1";
inline constexpr std::string_view kRelaysType = "relays-v1";
inline constexpr std::string_view kUnpairType = "unpair-v1";

// A chat message record; `text` is the page's ciphertext record, kept as it came.
std::string chat_payload(const std::string& msg_id, const std::string& text, std::uint64_t timestamp);

// The sender's relays, keys in ascending byte order, compact:
// {"relays":[{"host","port","public_key_hex"}…],"sealed":true|false,"type":"relays-v1"}.
std::string relays_payload(const yol::stores::PeerRelays& relays);
// {"timestamp":ms,"type":"unpair-v1"}
std::string unpair_payload(std::uint64_t timestamp);

// Payloads in sending order; one element when the vault fits. `transfer_id` names the pieces
// of one vault (ignored when it fits). Errors (texts without the command's prefix):
// "vault too large: {} bytes (max {})", "filename and note too long to split the vault".
yol::Result<std::vector<std::string>, std::string> vault_payloads(const std::string& filename,
                                                                  const std::optional<std::string>& note,
                                                                  std::uint64_t timestamp,
                                                                  std::span<const std::uint8_t> vault,
                                                                  const std::string& transfer_id,
                                                                  std::size_t room = kMaxSingleEnvelope);

// What a fetched relay envelope holds, as far as the inbox cares.
struct WholeVault {
    yol::stores::VaultMeta meta;
    std::vector<std::uint8_t> bytes;
};
struct VaultPiece {
    yol::stores::VaultMeta meta;
    yol::stores::VaultPart part;
};
// A chat message as read: an id or time the sender left out (or wrote in another form) is
// nullopt, and the receiver makes its own; a text that is not a string reads as "".
struct ChatPayload {
    std::optional<std::string> msg_id;
    std::string text;
    std::optional<std::uint64_t> timestamp;
};
struct Junk {};         // anything else, or a vault record that does not read
// The sender's relays (taken only from a sealed payload).
struct RelaysAnnounced {
    yol::stores::PeerRelays relays;
};
// The sender removed the pairing (taken only from a sealed payload).
struct UnpairNotice {};
using RelayPayload = std::variant<WholeVault, VaultPiece, ChatPayload, Receipt, Junk, RelaysAnnounced, UnpairNotice>;

// Whether the payload came out of the sealed form: only then can it be from the paired peer and
// nobody else, which an announcement or a notice must be.
enum class PayloadSource { Plain, Sealed };

// A non-negative whole number member; nullopt when absent or of another form.
std::optional<std::uint64_t> payload_uint(const nlohmann::ordered_json& j, const char* key);

RelayPayload classify_payload(std::span<const std::uint8_t> content, const std::string& sender_hex,
                              PayloadSource source = PayloadSource::Plain);

}  // namespace yol::delivery
