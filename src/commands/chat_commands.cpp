// Chat between paired devices. The host never sees plain text: the page hands over a
// ciphertext record, stored and forwarded unchanged. The chat and peer store locks are
// never held together, and neither is held during name resolution or a relay exchange.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "yol/delivery/chats.hpp"
#include "yol/delivery/drain.hpp"
#include "yol/delivery/receipts.hpp"
#include "yol/delivery/peer_relays.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "lib/app.hpp"
#include "yol/stores/chat_store.hpp"
#include "yol/base/encoding.hpp"
#include "yol/relay/client.hpp"

namespace yol::app {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;
using yol::stores::ChatMessage;
using yol::stores::ChatStore;
using yol::stores::ChatDirection;
using yol::stores::ChatStatus;

// Appends under the chat lock, releases it, then takes it again to save.
yol::Result<void, std::string> append_and_save(ChatState& chats, const std::string& peer_id, ChatMessage message) {
    return change_then_save(chats, [&](ChatStore& s) { s.append(peer_id, std::move(message)); });
}

yol::Result<ChatStore, std::string> copy_chat_store(ChatState& chats) {
    return chats.store.with([](ChatStore& s) { return s; });
}

asio::awaitable<CommandResult> chat_send(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    const auto text = args.required<std::string>("text");

    // With no relay the message would only sit in "sending": refuse before storing it.
    if (auto relays = configured_relays(app); !relays) co_return CommandResult::failure(std::move(relays).error());

    // Nor is a message to a peer that is not paired (or whose key is bad) ever stored.
    auto recipient = paired_peer_key(app.peers(), peer_id, KeyLengthText::Not32);
    if (!recipient) co_return CommandResult::failure(std::move(recipient).error());
    // Sealed for a peer that reads it; a peer that removed the pairing is refused here.
    auto wrap = delivery::wrap_for_peer(app.peers(), *recipient);
    if (!wrap) co_return CommandResult::failure(std::move(wrap).error().text);

    const std::string msg_id = delivery::new_message_id();
    const std::uint64_t timestamp = yol::now_millis();
    if (auto saved = append_and_save(app.chats(), peer_id, {msg_id, ChatDirection::Outgoing, text, timestamp, ChatStatus::Sending}); !saved)
        co_return CommandResult::failure(std::move(saved).error());

    auto relays = home_relays(app);
    if (!relays) co_return CommandResult::failure(std::move(relays).error());

    std::vector<std::string> payload;
    try {
        const auto sealed = wrap->wrap(delivery::chat_payload(msg_id, text, timestamp));
        payload.emplace_back(sealed.begin(), sealed.end());
    } catch (const std::exception& e) {
        co_return CommandResult::failure(std::string("envelope encode: ") + e.what());
    }

    const yol::Key32 to = *recipient;
    auto deliver = delivery::send_with_failover(
        app.delivery(), delivery::relays_for_peer(app.delivery(), relays->own, to), relays->open, "relay deliver: ",
        [&](rl::RelayClient& client) { return delivery::deliver_all(client, to, payload); });
    auto delivered = co_await std::move(deliver);

    const ChatStatus status = delivered ? ChatStatus::Sent : ChatStatus::Failed;
    auto updated = app.chats().store.with([&](ChatStore& s) { s.set_status(peer_id, msg_id, status); });
    if (!updated) co_return CommandResult::failure(std::move(updated).error());
    if (auto saved = save_chat_store(app.chats()); !saved) co_return CommandResult::failure(std::move(saved).error());

    if (!delivered) co_return CommandResult::failure(std::move(delivered).error());
    co_return CommandResult::success(msg_id);
}

// The chat poll drains every home relay like inbox_sync: vaults and junk ahead of a chat
// message never hold it back. The answer stays the number of chat messages newly stored; it
// fails only when no relay could be drained.
asio::awaitable<CommandResult> chat_fetch_relay_messages(App& app, const Args&) {
    auto relays = home_relays(app);
    if (!relays) co_return CommandResult::failure(std::move(relays).error());
    auto drain = delivery::drain_home_relays(app.delivery(), *relays);
    auto drained = co_await std::move(drain);
    if (!drained) co_return CommandResult::failure(std::move(drained).error());
    // A lost acknowledgement, or a copy on a second relay, only brings a message back, and it
    // is stored once.
    co_return CommandResult::success(drained->counts.chats);
}

asio::awaitable<CommandResult> chat_get_history(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    auto copy = copy_chat_store(app.chats());
    if (!copy) co_return CommandResult::failure(std::move(copy).error());
    Json list = Json::array();
    if (const auto conv = copy->conversations.find(peer_id); conv != copy->conversations.end())
        for (const auto& m : conv->second) list.push_back(yol::stores::to_json(m));
    co_return CommandResult::success(std::move(list));
}

asio::awaitable<CommandResult> chat_mark_read(App& app, const Args& args) {
    const auto peer_id = args.required<std::string>("peerId");
    // Saved even when nothing changed: the file exists afterwards, as for any marking.
    auto marked = app.chats().store.with([&](ChatStore& s) { s.mark_read(peer_id); });
    if (!marked) co_return CommandResult::failure(std::move(marked).error());
    if (auto saved = save_chat_store(app.chats()); !saved) co_return CommandResult::failure(std::move(saved).error());
    co_return CommandResult::success();
}

asio::awaitable<CommandResult> chat_unread_counts(App& app, const Args&) {
    auto copy = copy_chat_store(app.chats());
    if (!copy) co_return CommandResult::failure(std::move(copy).error());
    Json counts = Json::object();
    for (const auto& [peer_id, unread] : copy->unread_counts()) counts[peer_id] = unread;
    co_return CommandResult::success(std::move(counts));
}

// Tells the peer about some of its messages held here, in the receipt list `which`. Ids of no
// stored incoming message from the peer are left out. Answers how many were named.
asio::awaitable<CommandResult> report_to_sender(App& app, const Args& args, std::vector<std::string> delivery::Receipt::*which) {
    const auto peer_id = args.required<std::string>("peerId");
    const auto msg_ids = args.required<std::vector<std::string>>("msgIds");
    auto held = app.chats().store.with([&](ChatStore& s) {
        std::vector<std::string> ids;
        for (const auto& id : msg_ids)
            if (s.has_incoming(peer_id, id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        return ids;
    });
    if (!held) co_return CommandResult::failure(std::move(held).error());
    if (held->empty()) co_return CommandResult::success(0);
    if (auto peer = paired_peer_key(app.peers(), peer_id, KeyLengthText::Not32); !peer)
        co_return CommandResult::failure(std::move(peer).error());

    auto relays = home_relays(app);
    if (!relays) co_return CommandResult::failure(std::move(relays).error());
    const auto count = held->size();
    std::map<std::string, delivery::Receipt, std::less<>> owed;
    owed[peer_id].*which = std::move(*held);
    const std::vector<std::string> told = owed[peer_id].*which;
    auto tell = delivery::send_receipts(app.delivery(), *relays, std::move(owed));
    if (auto error = co_await std::move(tell)) co_return CommandResult::failure(std::move(*error));
    // Kept with the message, so a later "readable" is owed even after a restart.
    const bool reported = which == &delivery::Receipt::unreadable;
    auto marked = app.chats().store.with([&](ChatStore& s) {
        bool changed = false;
        for (const auto& id : told) changed = s.set_reported_unreadable(peer_id, id, reported) || changed;
        return changed;
    });
    if (!marked) co_return CommandResult::failure(std::move(marked).error());
    if (*marked) {
        if (auto saved = save_chat_store(app.chats()); !saved) co_return CommandResult::failure(std::move(saved).error());
    }
    co_return CommandResult::success(count);
}

// The page could not decrypt these incoming messages with the phrase it holds: their sender's
// device then shows them as unreadable.
asio::awaitable<CommandResult> chat_report_unreadable(App& app, const Args& args) {
    auto report = report_to_sender(app, args, &delivery::Receipt::unreadable);
    co_return co_await std::move(report);
}

// Messages reported unreadable that the page has decrypted since (the right phrase came): their
// sender's device shows them as delivered again.
asio::awaitable<CommandResult> chat_report_readable(App& app, const Args& args) {
    auto report = report_to_sender(app, args, &delivery::Receipt::readable);
    co_return co_await std::move(report);
}

}  // namespace

void register_chat_commands(CommandTable& table) {
    table.add("chat_send", chat_send);
    table.add("chat_fetch_relay_messages", chat_fetch_relay_messages);
    table.add("chat_get_history", chat_get_history);
    table.add("chat_mark_read", chat_mark_read);
    table.add("chat_unread_counts", chat_unread_counts);
    table.add("chat_report_unreadable", chat_report_unreadable);
    table.add("chat_report_readable", chat_report_readable);
}

}  // namespace yol::app
