#include "yol/stores/chat_store.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/strict_json.hpp"

namespace fs = std::filesystem;

namespace yol::stores {

using Json = nlohmann::ordered_json;
using strict_json::DecodeError;
using strict_json::Record;
using strict_json::read_string;

namespace {

ChatMessage message_from_json(const Json& j) {
    Record r(j, "struct ChatMessage", {"id", "direction", "text", "timestamp", "status"});
    ChatMessage m;
    m.id = read_string(r.required("id"));
    m.direction = read_string(r.required("direction"));
    m.text = read_string(r.required("text"));
    m.timestamp = strict_json::read_u64(r.required("timestamp"));
    m.status = read_string(r.required("status"));
    return m;
}

}  // namespace

Json to_json(const ChatMessage& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["direction"] = m.direction;
    j["text"] = m.text;
    j["timestamp"] = m.timestamp;
    j["status"] = m.status;
    return j;
}

Result<ChatStore, std::string> ChatStore::parse(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return unexpected("chat store decode: " + doc.error());
    ChatStore store;
    try {
        Record r(*doc, "struct ChatStore", {"schema", "conversations"});
        store.schema = read_string(r.required("schema"));
        const Json& convs = r.required("conversations");
        if (!convs.is_object()) strict_json::invalid_type(convs, "a map");
        for (const auto& [peer, list] : convs.get_ref<const Json::object_t&>()) {
            if (!list.is_array()) strict_json::invalid_type(list, "a sequence");
            std::vector<ChatMessage> msgs;
            msgs.reserve(list.size());
            for (const auto& m : list) msgs.push_back(message_from_json(m));
            // A repeated peer id would silently drop one history; refuse the file instead.
            if (!store.conversations.emplace(peer, std::move(msgs)).second)
                throw DecodeError("duplicate conversation `" + peer + "`");
        }
    } catch (const DecodeError& e) {
        return unexpected(std::string("chat store decode: ") + e.what());
    }
    if (store.schema != kChatSchema)
        return unexpected("unsupported chat schema: " + store.schema + " (expected " + std::string(kChatSchema) + ")");
    return store;
}

Result<ChatStore, std::string> ChatStore::load(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        if (bytes.error() == ENOENT) return ChatStore{};
        return unexpected("chat store read: " + os_error_text(bytes.error()));
    }
    return parse(*bytes);
}

std::string ChatStore::render() const {
    Json j = Json::object();
    j["schema"] = schema;
    Json convs = Json::object();
    for (const auto& [peer, msgs] : conversations) {
        Json list = Json::array();
        for (const auto& m : msgs) list.push_back(to_json(m));
        convs[peer] = std::move(list);
    }
    j["conversations"] = std::move(convs);
    return j.dump(2, ' ', false, Json::error_handler_t::strict);
}

Result<void, std::string> ChatStore::save(const fs::path& path) const {
    std::string bytes;
    try {
        bytes = render();
    } catch (const std::exception& e) {
        return unexpected(std::string("chat store encode: ") + e.what());
    }
    if (auto err = write_file_atomic(path, bytes)) {
        switch (err->stage) {
            case AtomicWriteError::Stage::Mkdir: return unexpected("mkdir: " + err->os_text);
            case AtomicWriteError::Stage::Write: return unexpected("write: " + err->os_text);
            case AtomicWriteError::Stage::Rename: return unexpected("rename: " + err->os_text);
        }
    }
    return {};
}

void ChatStore::append(std::string_view peer_id, ChatMessage message) {
    auto it = conversations.find(peer_id);
    if (it == conversations.end()) it = conversations.emplace(std::string(peer_id), std::vector<ChatMessage>{}).first;
    auto& list = it->second;
    bool was_full = list.size() >= CHAT_HISTORY_LIMIT;
    list.push_back(std::move(message));
    if (was_full) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(CHAT_HISTORY_LIMIT));
}

}  // namespace yol::stores
