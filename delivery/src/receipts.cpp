/*
 * Carries receipts for vaults and chat messages in both directions. Outgoing ones are cut by
 * receipt_payloads into records that fit an envelope, then wrapped and delivered by send_receipts,
 * one sender after another. Incoming ones are parsed by read_receipt and applied by take_receipts,
 * first to the sent vaults and then to the chats. The resulting events are returned to the caller,
 * not emitted here.
 */
#include "yol/delivery/receipts.hpp"

#include <utility>

#include "yol/app/inbox_state.hpp"
#include "yol/base/encoding.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"
#include "yol/stores/chat_store.hpp"

namespace yol::delivery {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;

// Keys in ascending byte order, compact, like the other payloads.
Json vault_receipt_entry(const yol::stores::VaultReceipt& v) {
    // sent_at travels as "timestamp", the name under which read_receipt looks for it.
    Json j = Json::object();
    j["filename"] = v.filename;
    j["size"] = v.size;
    j["timestamp"] = v.sent_at;
    return j;
}

// "readable" and "unreadable" only when there is something to say, so plain receipts keep
// their form.
std::string receipt_record(const Json& chats, const Json& readable, const Json& unreadable, const Json& vaults) {
    // The ordered JSON type keeps insertion order, so these assignments fix the byte order of the
    // keys. A new key has to be inserted at its sorted place.
    Json p = Json::object();
    p["chats"] = chats;
    if (!readable.empty()) p["readable"] = readable;
    p["type"] = kReceiptType;
    if (!unreadable.empty()) p["unreadable"] = unreadable;
    p["vaults"] = vaults;
    // The replace handler turns invalid UTF-8 into a replacement character; the default one would
    // throw.
    return p.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An outgoing message reported unreadable that the peer has opened after all: "delivered"
// again. False when it is not "unreadable" (any other mark stays as it is).
bool mark_readable(yol::stores::ChatStore& s, std::string_view peer_id, std::string_view id) {
    using yol::stores::ChatStatus;
    // A plain lookup, so an id from a peer without a conversation does not create an empty one.
    const auto conv = s.conversations.find(peer_id);
    if (conv == s.conversations.end()) return false;
    for (auto& m : conv->second)
        if (m.id == id && m.direction == yol::stores::ChatDirection::Outgoing && m.status == ChatStatus::Unreadable) {
            m.status = ChatStatus::Delivered;
            return true;
        }
    return false;
}

}  // namespace

// Fills records greedily in the order chats, unreadable, readable, vaults, each at most room bytes
// long. An empty receipt gives no records, which send_receipts takes as nothing to send.
std::vector<std::string> receipt_payloads(const Receipt& receipt, std::size_t room) {
    std::vector<std::string> out;
    Json chats = Json::array(), readable = Json::array(), unreadable = Json::array(), vaults = Json::array();
    // With room for the "readable" and "unreadable" keys, which only some records carry.
    const std::size_t empty_size = receipt_record(chats, Json::array({""}), Json::array({""}), vaults).size();
    // An upper bound, not the exact length: it counts both optional keys even when the record will
    // leave them out, so a record can end up shorter than size but not longer.
    std::size_t size = empty_size;
    auto flush = [&] {
        if (chats.empty() && readable.empty() && unreadable.empty() && vaults.empty()) return;
        out.push_back(receipt_record(chats, readable, unreadable, vaults));
        chats = Json::array();
        readable = Json::array();
        unreadable = Json::array();
        vaults = Json::array();
        size = empty_size;
    };
    // An entry adds its own text and at most one comma.
    auto put = [&](Json& list, Json entry) {
        // The id abc grows the record by 6: three letters, two quotes and a comma.
        const std::size_t grow = entry.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
        // With room 200, size 190 and an entry of 12, the current record is closed and the entry
        // opens the next one. The same test then runs against the empty size, and an entry that
        // still does not fit is left out while the rest go on.
        if (size + grow > room) flush();
        if (size + grow > room) return;  // would not fit even alone
        list.push_back(std::move(entry));
        size += grow;
    };
    for (const auto& id : receipt.chats) put(chats, Json(id));
    for (const auto& id : receipt.unreadable) put(unreadable, Json(id));
    for (const auto& id : receipt.readable) put(readable, Json(id));
    for (const auto& v : receipt.vaults) put(vaults, vault_receipt_entry(v));
    // Writes the last, partly filled record; without it the tail of the lists would be lost.
    flush();
    return out;
}

// Strict about lists and lenient about entries. A missing list counts as empty and a list of the
// wrong type rejects the whole receipt, while an unusable entry is skipped and its neighbours are
// kept.
std::optional<Receipt> read_receipt(const Json& j) {
    Receipt r;
    for (auto [key, ids] : {std::pair{"chats", &r.chats}, std::pair{"unreadable", &r.unreadable},
                            std::pair{"readable", &r.readable}}) {
        const auto list = j.find(key);
        if (list == j.end()) continue;
        if (!list->is_array()) return std::nullopt;
        for (const auto& id : *list)
            if (id.is_string()) ids->push_back(id.get<std::string>());
    }
    if (const auto vaults = j.find("vaults"); vaults != j.end()) {
        if (!vaults->is_array()) return std::nullopt;
        for (const auto& v : *vaults) {
            if (!v.is_object()) continue;
            const auto name = v.find("filename");
            // A negative, fractional or textual number comes back as nullopt, and the entry is
            // then skipped: without all three values it could not name a sent vault.
            const auto size = payload_uint(v, "size"), at = payload_uint(v, "timestamp");
            if (name == v.end() || !name->is_string() || !size || !at) continue;
            r.vaults.push_back({name->get<std::string>(), *size, *at});
        }
    }
    return r;
}


// Returns nullopt when every sender was served or skipped, otherwise the first delivery error.
// That error ends the loop, so the senders after it in the map are not tried.
asio::awaitable<std::optional<std::string>> send_receipts(Service& service, const HomeRelays& relays,
                                                          std::map<std::string, Receipt, std::less<>> owed) {
    for (auto& [sender, receipt] : owed) {
        yol::Key32 to{};
        if (sender.size() != 2 * to.size() || yol::hex_decode_into(sender, to)) continue;
        // A peer unpaired meanwhile, or one that removed the pairing, is owed nothing.
        auto wrap = wrap_for_peer(service.peers(), to);
        if (!wrap) continue;
        std::vector<std::string> payloads;
        // Splitting uses the room this wrap reports, and each record is wrapped on its own, so the
        // receiver can read one without the others.
        for (const auto& payload : receipt_payloads(receipt, wrap->room())) {
            const auto sealed = wrap->wrap(payload);
            payloads.emplace_back(sealed.begin(), sealed.end());
        }
        // Skips opening a relay for a sender with nothing to deliver.
        if (payloads.empty()) continue;
        auto tell = send_with_failover(service, relays_for_peer(service, relays.own, to), relays.open, "relay receipt: ",
                                       [&](rl::RelayClient& client) { return deliver_all(client, to, payloads); });
        if (auto told = co_await std::move(tell); !told) co_return std::move(told).error();
    }
    co_return std::nullopt;
}

// The sent store is changed and saved before the chats are touched. Events are returned only when
// both stores went through; on an error the caller gets the text alone.
yol::Result<std::vector<std::pair<const char*, Json>>, std::string> take_receipts(Service& service,
                                                                                 const std::vector<ReceiptFrom>& held) {
    std::vector<std::pair<const char*, Json>> events;
    const std::uint64_t now = yol::now_millis();
    auto sent = app::with_sent(service.inbox(), [&](yol::stores::SentStore& s) -> yol::Result<void, std::string> {
        bool changed = false;
        for (const auto& h : held) {
            const std::string& sender = h.sender_hex;
            for (const auto& v : h.receipt.vaults)
                if (auto id = s.mark_received(sender, v, now)) {
                    changed = true;
                    events.emplace_back(kSentUpdatedEvent, Json{{"id", *id}, {"state", "received"}});
                }
        }
        // Saves inside the callback and only after a real change, so repeated receipts that mark
        // nothing cause no write.
        if (changed) return s.save();
        return {};
    });
    // Two layers of failure: the outer one is access to the store, the inner one the save inside
    // the callback.
    if (!sent) return yol::unexpected(std::move(sent).error());
    if (!*sent) return yol::unexpected(std::move(*sent).error());

    auto chats = service.chats().store.with([&](yol::stores::ChatStore& s) {
        bool changed = false;
        for (const auto& h : held) {
            const std::string& sender = h.sender_hex;
            Json delivered = Json::array(), unreadable = Json::array();
            // Only ids whose mark took effect are listed in an event; the others pass silently.
            for (const auto& id : h.receipt.chats)
                if (s.mark_delivered(sender, id)) delivered.push_back(id);
            for (const auto& id : h.receipt.unreadable)
                if (s.mark_unreadable(sender, id)) unreadable.push_back(id);
            // After the unreadable list: an id named in both ends readable.
            for (const auto& id : h.receipt.readable)
                if (mark_readable(s, sender, id)) delivered.push_back(id);
            // Ids that became readable again share the delivered event. Each held receipt yields
            // at most one event per kind, and none for an empty list.
            for (auto [name, ids] : {std::pair{kChatDeliveredEvent, &delivered}, std::pair{kChatUnreadableEvent, &unreadable}}) {
                if (ids->empty()) continue;
                changed = true;
                events.emplace_back(name, Json{{"peer_id", sender}, {"msg_ids", std::move(*ids)}});
            }
        }
        return changed;
    });
    if (!chats) return yol::unexpected(std::move(chats).error());
    if (*chats)
        if (auto saved = app::save_chat_store(service.chats()); !saved) return yol::unexpected(std::move(saved).error());
    return events;
}

}  // namespace yol::delivery
