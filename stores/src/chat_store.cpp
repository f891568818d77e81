/*
 * Turns chat histories, one message list per peer id, into a JSON document and back, and edits
 * them in memory. Reading runs from load through parse to message_from_json, and any decoding
 * error refuses the whole text. Writing runs from document() through to_json, shared by render and
 * save. The methods that append or mark messages touch memory alone, so a change lasts on disk
 * only after save(). Their bool results tell the caller whether a message was found or changed.
 */
#include "yol/stores/chat_store.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "yol/base/strict_json.hpp"
#include "yol/stores/json_file.hpp"
#include "store_json.hpp"

namespace yol::stores {

namespace {

constexpr TextTable<ChatDirection, 2> kDirections{{
    {ChatDirection::Outgoing, "outgoing"},
    {ChatDirection::Incoming, "incoming"},
}};
constexpr TextTable<ChatStatus, 6> kStatuses{{
    {ChatStatus::Sending, "sending"},
    {ChatStatus::Sent, "sent"},
    {ChatStatus::Failed, "failed"},
    {ChatStatus::Delivered, "delivered"},
    {ChatStatus::Read, "read"},
    {ChatStatus::Unreadable, "unreadable"},
}};

// Looks the text up in the table and, when no entry matches, keeps the text itself in `unknown`
// instead of throwing. One unfamiliar direction or status therefore does not make the whole
// history unreadable.
template <class E, std::size_t N>
Tolerant<E> read_tolerant(const TextTable<E, N>& table, std::string text) {
    if (const auto value = value_of(table, text)) return Tolerant<E>(*value);
    Tolerant<E> t;
    t.unknown = std::move(text);
    return t;
}

// Strict about shape, tolerant about two values: a missing required member or a wrong type ends in
// a DecodeError that parse catches, while unfamiliar direction and status texts pass through
// read_tolerant.
ChatMessage message_from_json(const Json& j) {
    Record r(j, "struct ChatMessage", {"id", "direction", "text", "timestamp", "status", "reported_unreadable"});
    ChatMessage m;
    m.id = read_string(r.required("id"));
    m.direction = read_tolerant(kDirections, read_string(r.required("direction")));
    m.text = read_string(r.required("text"));
    m.timestamp = strict_json::read_u64(r.required("timestamp"));
    m.status = read_tolerant(kStatuses, read_string(r.required("status")));
    if (const Json* reported = r.optional("reported_unreadable")) {
        if (!reported->is_boolean()) strict_json::invalid_type(*reported, "a boolean");
        m.reported_unreadable = reported->get<bool>();
    }
    return m;
}

}  // namespace

std::string_view to_text(ChatDirection d) { return text_of(kDirections, d); }
std::string_view to_text(ChatStatus s) { return text_of(kStatuses, s); }

Json to_json(const ChatMessage& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["direction"] = m.direction.text();
    j["text"] = m.text;
    j["timestamp"] = m.timestamp;
    j["status"] = m.status.text();
    // Written only when true; message_from_json treats the member as optional, so leaving it out
    // reads back as the default.
    if (m.reported_unreadable) j["reported_unreadable"] = true;
    return j;
}

// Builds the store in a local object and returns it only after every check has passed, so a caller
// gets either the complete histories or an error text, not a part of them.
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
    // Checked after the conversations are decoded, so a document with another schema and another
    // layout reports a decode error, while one with the same layout gets this message.
    if (store.schema != kChatSchema)
        return unexpected("unsupported chat schema: " + store.schema + " (expected " + std::string(kChatSchema) + ")");
    return store;
}

Result<ChatStore, std::string> ChatStore::load(const fs::path& path) {
    auto text = read_store_file(path);
    if (!text) return unexpected("chat store read: " + text.error().text);
    // No file yet is a fresh store, not an error; an existing file goes through parse even when it
    // is empty.
    if (!*text) return ChatStore{};
    return parse(**text);
}

// Lets the JSON library's exception for text that is not UTF-8 reach the caller, whereas save()
// turns the same failure into an error text.
std::string ChatStore::render() const { return render_document(document()); }

Json ChatStore::document() const {
    Json j = Json::object();
    j["schema"] = schema;
    Json convs = Json::object();
    for (const auto& [peer, msgs] : conversations) {
        Json list = Json::array();
        for (const auto& m : msgs) list.push_back(to_json(m));
        convs[peer] = std::move(list);
    }
    j["conversations"] = std::move(convs);
    return j;
}

// The document is built inside the callback so that save_document can catch an encoding failure
// before anything is written; the existing file then stays as it was.
Result<void, std::string> ChatStore::save(const fs::path& path) const {
    return text_of(save_document(path, "chat store encode: ", [&] { return document(); }));
}

// Creates the conversation on the first message and keeps at most CHAT_HISTORY_LIMIT messages,
// dropping from the front, where the oldest appended ones are.
void ChatStore::append(std::string_view peer_id, ChatMessage message) {
    auto it = conversations.find(peer_id);
    if (it == conversations.end()) it = conversations.emplace(std::string(peer_id), std::vector<ChatMessage>{}).first;
    auto& list = it->second;
    bool was_full = list.size() >= CHAT_HISTORY_LIMIT;
    list.push_back(std::move(message));
    // Trims to the limit in one go, not just by one: a loaded list of limit + 5 messages grows to
    // limit + 6 here and loses its first 6. Measuring from the end is valid because a full list
    // holds at least the limit.
    if (was_full) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(CHAT_HISTORY_LIMIT));
}

// Sets the status of the first message with this id, whatever its direction or present status. The
// mark methods below restrict which changes they accept; this one does not.
bool ChatStore::set_status(std::string_view peer_id, std::string_view id, ChatStatus status) {
    const auto conv = conversations.find(peer_id);
    if (conv == conversations.end()) return false;
    const auto m = std::find_if(conv->second.begin(), conv->second.end(), [&](const ChatMessage& x) { return x.id == id; });
    if (m == conv->second.end()) return false;
    m->status = status;
    return true;
}

namespace {

// The outgoing message `id` moves to `to` when its status is one of `from`.
bool mark_outgoing(ChatStore& s, std::string_view peer_id, std::string_view id, std::initializer_list<ChatStatus> from,
                   ChatStatus to) {
    const auto conv = s.conversations.find(peer_id);
    if (conv == s.conversations.end()) return false;
    for (auto& m : conv->second) {
        if (m.id != id || !(m.direction == ChatDirection::Outgoing)) continue;
        // The first outgoing message with the id decides. When its status is not in `from`, the
        // search ends with false, so a late or repeated notice cannot move a message backwards.
        if (std::none_of(from.begin(), from.end(), [&](ChatStatus f) { return m.status == f; })) return false;
        m.status = to;
        return true;
    }
    return false;
}

}  // namespace

// Failed is accepted too, so a message given up on can still turn out delivered. A second call
// finds Delivered, which is not in the list, and returns false.
bool ChatStore::mark_delivered(std::string_view peer_id, std::string_view id) {
    return mark_outgoing(*this, peer_id, id, {ChatStatus::Sending, ChatStatus::Sent, ChatStatus::Failed},
                         ChatStatus::Delivered);
}

// Also accepts Delivered, which mark_delivered does not accept in reverse from Unreadable.
// Whichever of the two notices comes first, the message ends as Unreadable.
bool ChatStore::mark_unreadable(std::string_view peer_id, std::string_view id) {
    return mark_outgoing(*this, peer_id, id,
                         {ChatStatus::Sending, ChatStatus::Sent, ChatStatus::Failed, ChatStatus::Delivered},
                         ChatStatus::Unreadable);
}

// Marks every unread message of the peer as Read in one pass; false means there was nothing to
// change, so the caller has nothing new to save.
bool ChatStore::mark_read(std::string_view peer_id) {
    const auto conv = conversations.find(peer_id);
    if (conv == conversations.end()) return false;
    bool changed = false;
    for (auto& m : conv->second) {
        if (!m.unread()) continue;
        m.status = ChatStatus::Read;
        changed = true;
    }
    return changed;
}

// Each conversation gets an entry, also when its count is 0, so a peer missing from the map has no
// conversation at all.
std::map<std::string, std::uint32_t, std::less<>> ChatStore::unread_counts() const {
    std::map<std::string, std::uint32_t, std::less<>> counts;
    for (const auto& [peer_id, messages] : conversations)
        counts[peer_id] = static_cast<std::uint32_t>(std::count_if(messages.begin(), messages.end(),
                                                                   [](const ChatMessage& m) { return m.unread(); }));
    return counts;
}

// Compares the direction as well as the id, so an outgoing message that happens to carry the same
// id does not count.
bool ChatStore::has_incoming(std::string_view peer_id, std::string_view id) const {
    const auto conv = conversations.find(peer_id);
    return conv != conversations.end() && std::any_of(conv->second.begin(), conv->second.end(), [&](const ChatMessage& m) {
               return m.direction == ChatDirection::Incoming && m.id == id;
           });
}

// True only when the flag really changed. False covers an unknown peer, an unknown id and a flag
// that already had this value.
bool ChatStore::set_reported_unreadable(std::string_view peer_id, std::string_view id, bool reported) {
    const auto conv = conversations.find(peer_id);
    if (conv == conversations.end()) return false;
    for (auto& m : conv->second)
        if (m.direction == ChatDirection::Incoming && m.id == id && m.reported_unreadable != reported) {
            m.reported_unreadable = reported;
            return true;
        }
    return false;
}

}  // namespace yol::stores
