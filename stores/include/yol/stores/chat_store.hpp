// The chat history with every paired peer, "chat-messages.json". Message texts are kept
// exactly as the page handed them over (ciphertext records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "yol/base/result.hpp"

namespace yol::stores {

inline constexpr std::string_view kChatSchema = "YOL-CHAT-V1";
// Appending never lets a conversation grow beyond this many messages.
inline constexpr std::size_t CHAT_HISTORY_LIMIT = 500;

enum class ChatDirection { Outgoing, Incoming };
enum class ChatStatus { Sending, Sent, Failed, Delivered, Read, Unreadable };

// "outgoing"/"incoming"; "sending", "sent", "failed", "delivered", "read", "unreadable" (an
// outgoing message the peer stored but could not decrypt: the two chat phrases differ).
std::string_view to_text(ChatDirection d);
std::string_view to_text(ChatStatus s);

// A stored enumeration. Values are not checked on load: a text this version does not know is
// kept as it was, so saving the store writes it back unchanged.
template <class E>
struct Tolerant {
    E value{};
    std::string unknown;  // non-empty: the stored text, which names none of E's values

    Tolerant(E v = {}) : value(v) {}  // NOLINT: implicit, so an E reads and assigns naturally
    bool operator==(E v) const { return unknown.empty() && value == v; }
    bool operator==(const Tolerant&) const = default;
    std::string text() const { return unknown.empty() ? std::string(to_text(value)) : unknown; }
};

struct ChatMessage {
    std::string id;
    Tolerant<ChatDirection> direction;
    std::string text;
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    Tolerant<ChatStatus> status;
    // Incoming: its sender was told this device could not read it, and not yet that it can (so
    // the right phrase, even after a restart, moves the sender's mark back).
    bool reported_unreadable = false;

    bool operator==(const ChatMessage&) const = default;
    bool unread() const { return direction == ChatDirection::Incoming && !(status == ChatStatus::Read); }
};

// The stored form: keys "id", "direction", "text", "timestamp", "status", in this order, then
// "reported_unreadable": true only when set (files written before it existed read as false).
nlohmann::ordered_json to_json(const ChatMessage& m);

struct ChatStore {
    std::string schema{kChatSchema};
    // Peer id (public key hex) -> messages, oldest first.
    std::map<std::string, std::vector<ChatMessage>, std::less<>> conversations;

    bool operator==(const ChatStore&) const = default;

    // A missing file gives an empty store (nothing written). Errors: "chat store read: {}",
    // "chat store decode: {}", "unsupported chat schema: {} (expected {})".
    static Result<ChatStore, std::string> load(const std::filesystem::path& path);
    // Errors: "mkdir: {}", "chat store encode: {}", "write: {}", "rename: {}".
    Result<void, std::string> save(const std::filesystem::path& path) const;

    // Adds the message in memory, dropping the oldest ones so the conversation holds at
    // most CHAT_HISTORY_LIMIT messages when it had reached the limit.
    void append(std::string_view peer_id, ChatMessage message);

    // Sets the status of the message `id` in the conversation; false when there is none.
    bool set_status(std::string_view peer_id, std::string_view id, ChatStatus status);
    // The peer's receipt for an outgoing message: "sending", "sent" or "failed" become
    // "delivered" (a failed send may still have reached the relay). False when nothing changed.
    bool mark_delivered(std::string_view peer_id, std::string_view id);
    // The peer's word that it could not decrypt an outgoing message: any status but "read"
    // becomes "unreadable". False when nothing changed.
    bool mark_unreadable(std::string_view peer_id, std::string_view id);
    // Marks every incoming message of the conversation read; false when none changed.
    bool mark_read(std::string_view peer_id);
    // Incoming messages not yet read, for every conversation (zeros included).
    std::map<std::string, std::uint32_t, std::less<>> unread_counts() const;
    // Sets or clears the incoming message's reported-unreadable mark; false when nothing changed.
    bool set_reported_unreadable(std::string_view peer_id, std::string_view id, bool reported);
    // Whether the conversation holds an incoming message with this id.
    bool has_incoming(std::string_view peer_id, std::string_view id) const;

    nlohmann::ordered_json document() const;
    std::string render() const;
    static Result<ChatStore, std::string> parse(std::string_view text);
};

}  // namespace yol::stores
