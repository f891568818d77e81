// Every event the delivery engine tells the page, by name. Payloads are described where each
// is emitted.
#pragma once

namespace yol::delivery {

// A vault now whole in the local inbox: {id, from_hex, sender_name, filename, size, arrival}.
inline constexpr const char* kInboxReceivedEvent = "inbox://received";
// The inbox took a vault or piece not in (inbox_room.hpp): {reason, code, from_hex, sender_name, text}.
inline constexpr const char* kInboxNoRoomEvent = "inbox://no-room";
// A sent vault's record moved on: {id, state}.
inline constexpr const char* kSentUpdatedEvent = "sent://updated";
// Outgoing chat messages the peer holds, or could not decrypt: {peer_id, msg_ids}.
inline constexpr const char* kChatDeliveredEvent = "chat://delivered";
inline constexpr const char* kChatUnreadableEvent = "chat://unreadable";
// The own identity or the paired peers changed (a backup restored, a device paired or
// unpaired): {cause: "restored" | "paired" | "unpaired"}. Every panel that shows them reads again.
inline constexpr const char* kIdentityChangedEvent = "identity://changed";
// A paired peer removed the pairing on its side (its sealed notice came in); nothing more is
// sent to it: {peer_id, peer_name, text: "{peer_name} removed this pairing"}.
inline constexpr const char* kPeerRemovedEvent = "peer://removed";
// A QR card's pairing ended: {status: "ok", peer} or {status: "error", error}.
inline constexpr const char* kPairingCompleteEvent = "pairing://complete";

}  // namespace yol::delivery
