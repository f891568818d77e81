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

struct ChatMessage {
    std::string id;
    std::string direction;  // "outgoing" / "incoming"
    std::string text;
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::string status;  // "sending", "sent", "failed", "delivered", "read"

    bool operator==(const ChatMessage&) const = default;
};

// The stored form: keys "id", "direction", "text", "timestamp", "status", in this order.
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

    std::string render() const;
    static Result<ChatStore, std::string> parse(std::string_view text);
};

}  // namespace yol::stores
