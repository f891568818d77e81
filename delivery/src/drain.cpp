#include "yol/delivery/drain.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "yol/app/identity_access.hpp"
#include "yol/app/inbox_state.hpp"
#include "yol/delivery/announced_relays.hpp"
#include "yol/delivery/chats.hpp"
#include "yol/delivery/events.hpp"
#include "yol/delivery/inbox_room.hpp"
#include "yol/delivery/peer_removal.hpp"
#include "yol/delivery/sender_list.hpp"
#include "yol/delivery/receipts.hpp"
#include "yol/delivery/sealed_payloads.hpp"
#include "yol/delivery/service.hpp"
#include "yol/base/encoding.hpp"
#include "yol/stores/chat_store.hpp"

namespace yol::delivery {

namespace {

namespace rl = yol::relay;
using Json = nlohmann::ordered_json;
using yol::stores::AddOutcome;
using yol::stores::InboxStore;
using yol::stores::VaultReceipt;

struct Held {
    const rl::FetchedEnvelope* env;
    RelayPayload payload;
};

// A vault now whole in the inbox, for the page's event.
struct Arrived {
    std::string id;
    std::string sender_hex;
    std::string filename;
    std::uint64_t size = 0;
};

struct RoundTally {
    std::vector<rl::EnvelopeId> stored;
    std::uint32_t vaults = 0, parts = 0, discarded = 0, duplicates = 0, dropped = 0, held_back = 0;
    // The first refusal for want of room, and whose vault it was.
    std::optional<std::pair<yol::stores::NoRoom, std::string>> no_room;
    std::vector<Arrived> arrived;
    std::vector<std::pair<std::string, VaultReceipt>> held;  // sender id, what it gets a receipt for
    std::optional<std::string> error;
};

// The newest item that holds this vault (same sender, clock reading, name and size) and passes
// `also`; nullptr when there is none.
template <class Also>
const yol::stores::InboxItem* find_vault(const InboxStore& s, const yol::stores::VaultMeta& m, std::uint64_t size,
                                         Also&& also) {
    const auto& items = s.items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->sender_hex == m.sender_hex && it->sent_at == m.sent_at && it->size == size &&
            it->filename == m.filename && also(*it))
            return &*it;
    return nullptr;
}

// The same vault is whole here already: handed over directly before (the sender's wait for the
// confirmation ran out and it used the relay too), or taken in from another relay (a lost
// DeliverResult, then the sender's retry on its next relay).
bool already_whole(const InboxStore& s, const yol::stores::VaultMeta& m, std::uint64_t size) {
    return find_vault(s, m, size, [](const yol::stores::InboxItem& it) {
               return it.arrival == yol::stores::Arrival::Direct || it.state == yol::stores::ItemState::Complete;
           }) != nullptr;
}

// The local id of the complete vault just stored with this description.
std::string newest_whole(const InboxStore& s, const yol::stores::VaultMeta& m, std::uint64_t size) {
    const auto* item = find_vault(s, m, size, [](const yol::stores::InboxItem& it) { return it.state == yol::stores::ItemState::Complete; });
    return item ? item->id : std::string();
}

RoundTally store_vaults(InboxStore& s, const std::vector<Held>& held, const std::set<std::string, std::less<>>& paired) {
    RoundTally t;
    const std::uint64_t now = yol::now_millis();
    for (const auto& h : held) {
        const std::string id_hex = yol::hex_encode(h.env->id);
        const auto* whole = std::get_if<WholeVault>(&h.payload);
        const auto* piece = std::get_if<VaultPiece>(&h.payload);
        const auto& meta = whole ? whole->meta : piece->meta;
        const std::uint64_t size = whole ? whole->bytes.size() : piece->part.total_bytes;
        const std::string& sender = meta.sender_hex;
        const bool from_peer = paired.contains(sender);
        const bool copy = already_whole(s, meta, size);
        // No room now: not stored and not acknowledged, so it stays on the relay for later.
        if (!s.seen(id_hex) && !copy) {
            const auto no_room = whole ? s.room_for_vault(sender, from_peer, size)
                                       : s.room_for_part(sender, from_peer, piece->part);
            if (no_room) {
                ++t.held_back;
                if (!t.no_room) t.no_room.emplace(*no_room, sender);
                continue;
            }
        }
        yol::Result<AddOutcome, std::string> r = AddOutcome::Duplicate;
        if (copy) s.remember(id_hex, now);
        else if (whole) r = s.add_vault(meta, whole->bytes, id_hex, now);
        else r = s.add_part(meta, piece->part, id_hex, now);
        if (!r) {
            t.error = std::move(r).error();
            break;
        }
        const bool now_whole = *r == AddOutcome::Completed || (whole && *r == AddOutcome::Stored);
        switch (*r) {
            case AddOutcome::Stored: ++(whole ? t.vaults : t.parts); break;
            case AddOutcome::Completed: ++t.vaults; break;
            case AddOutcome::Duplicate: ++t.duplicates; break;
            case AddOutcome::Rejected: ++t.discarded; break;
        }
        if (now_whole) t.arrived.push_back({newest_whole(s, meta, size), meta.sender_hex, meta.filename, size});
        // A whole vault seen again (a lost acknowledgement) is receipted again: the first
        // receipt may have been lost with it.
        if (now_whole || (whole && *r == AddOutcome::Duplicate))
            t.held.push_back({meta.sender_hex, VaultReceipt{meta.filename, size, meta.sent_at}});
        t.stored.push_back(h.env->id);
        // Strangers' bounds hold for what is on disk at every step, not only after the round.
        if (!from_peer && (*r == AddOutcome::Stored || *r == AddOutcome::Completed))
            t.dropped += static_cast<std::uint32_t>(s.tidy(paired, now));
    }
    t.dropped += static_cast<std::uint32_t>(s.tidy(paired, now));
    if (auto saved = s.save(); !saved) {
        // Nothing of this round is durable: forget it in memory too, so a later round does
        // not take the envelopes for repeats and acknowledge them.
        t.error = std::move(saved).error();
        t.stored.clear();
        t.arrived.clear();
        t.held.clear();
        t.dropped = 0;
        if (auto reloaded = InboxStore::load(s.dir(), s.limits()); reloaded) s = std::move(*reloaded);
    }
    return t;
}

// The name a vault's sender goes by on this device.
std::string sender_name(const yol::stores::PeerStore& peers, const std::string& sender_hex) {
    const auto* peer = peers.find_peer(sender_hex);
    return peer ? peer->name : std::string("Unknown sender");
}

// What paired peers told about themselves this round, sealed: their relays, or that they
// removed the pairing.
struct PeerNews {
    std::vector<std::pair<std::string, yol::stores::PeerRelays>> relays;
    std::vector<std::string> removed;
    std::vector<rl::EnvelopeId> ids;
    bool empty() const { return ids.empty(); }
};

// Keeps the news in the peer store (written only when something changed); the events to tell.
yol::Result<std::vector<std::pair<const char*, Json>>, std::string> take_peer_news(app::PeerState& peers,
                                                                                   const PeerNews& news) {
    std::vector<std::pair<const char*, Json>> events;
    const std::string now = yol::now_iso();
    auto changed = app::change_then_save(peers, [&](yol::stores::PeerStore& s) {
        bool any = false;
        for (const auto& [id, relays] : news.relays) any = s.learn_relays(id, relays, now) || any;
        for (const auto& id : news.removed) {
            auto event = take_removal(s, id, now);
            if (!event) continue;
            any = true;
            events.push_back(std::move(*event));
        }
        return any;
    });
    if (!changed) return yol::unexpected(std::move(changed).error());
    return events;
}

}  // namespace

asio::awaitable<yol::Result<DrainCounts, DrainFailure>> drain_relay(Service& service, const relay::RelayEndpoint& at,
                                                                    relay::RelayClient& client,
                                                                    const HomeRelays& relays, DrainOptions options) {
    auto failed = [](std::string text) { return yol::unexpected(DrainFailure{std::move(text)}); };
    DrainCounts counts;
    auto peers = app::snapshot(service.peers());
    if (!peers) co_return failed(std::move(peers).error());
    std::set<std::string, std::less<>> paired;
    for (const auto& p : peers->peers) paired.insert(p.id);
    // Before the fetch: a pairing or unpairing since the last sync reaches the relay now.
    auto keep = keep_sender_list(service.published_senders(at), client, paired_sender_keys(*peers));
    co_await std::move(keep);

    auto emit = [&service](const char* name, Json payload) { service.emit(name, std::move(payload)); };
    // Sealed envelopes open with the own key; one that cannot be read must not be taken as junk.
    auto own = app::stored_key_pair(service.peers());
    if (!own) co_return yol::unexpected(std::move(own).error().text);
    PayloadReader reader(std::move(*own), *peers);

    for (int round = 0; round < kDrainMaxRounds; ++round) {
        auto fetch = client.fetch(kDrainFetchLimit);
        auto fetched = co_await std::move(fetch);
        if (!fetched)
            co_return yol::unexpected(DrainFailure{"relay fetch: " + fetched.error().text(), unreachable(fetched.error())});
        counts.fetched += static_cast<std::uint32_t>(fetched->envelopes.size());

        std::vector<rl::EnvelopeId> ack;
        std::vector<Held> vaults;
        std::vector<ChatFrom> chats;
        std::vector<rl::EnvelopeId> chat_ids;
        std::vector<ReceiptFrom> receipts;
        std::vector<rl::EnvelopeId> receipt_ids;
        PeerNews news;
        for (const auto& env : fetched->envelopes) {
            const std::string sender = yol::hex_encode(env.from);
            RelayPayload payload = reader.read(env.envelope, sender);
            const bool from_peer = paired.contains(sender);
            if (auto* told = std::get_if<RelaysAnnounced>(&payload); told && from_peer) {
                news.relays.emplace_back(sender, std::move(told->relays));
                news.ids.push_back(env.id);
            } else if (std::holds_alternative<UnpairNotice>(payload) && from_peer) {
                news.removed.push_back(sender);
                news.ids.push_back(env.id);
            } else if (auto* chat = std::get_if<ChatPayload>(&payload); chat && from_peer) {
                chats.push_back({sender, std::move(*chat)});
                chat_ids.push_back(env.id);
            } else if (auto* receipt = std::get_if<Receipt>(&payload); receipt && from_peer) {
                receipts.push_back({sender, std::move(*receipt)});
                receipt_ids.push_back(env.id);
            } else if (std::holds_alternative<WholeVault>(payload) || std::holds_alternative<VaultPiece>(payload)) {
                vaults.push_back({&env, std::move(payload)});
            } else {
                // Junk, and chat or receipts from devices that are not paired.
                ++counts.discarded;
                ack.push_back(env.id);
            }
        }

        std::optional<std::string> failure;
        bool held_back = false;
        std::map<std::string, Receipt, std::less<>> owed;
        if (!vaults.empty()) {
            auto tally = app::with_inbox(service.inbox(), [&](InboxStore& s) { return store_vaults(s, vaults, paired); });
            if (!tally) co_return failed(std::move(tally).error());
            counts.vaults += tally->vaults;
            counts.parts += tally->parts;
            counts.discarded += tally->discarded;
            counts.duplicates += tally->duplicates;
            counts.dropped += tally->dropped;
            counts.held_back += tally->held_back;
            held_back = tally->held_back > 0;
            if (tally->no_room) {
                const NoRoomNotice notice{tally->no_room->first, tally->no_room->second,
                                          sender_name(*peers, tally->no_room->second)};
                if (!counts.no_room) counts.no_room = no_room_error(notice, service.inbox().limits);
                tell_no_room(service, notice);
            } else if (!tally->error && tally->vaults + tally->parts > 0) {
                clear_no_room(service);
            }
            ack.insert(ack.end(), tally->stored.begin(), tally->stored.end());
            failure = tally->error;
            for (auto& [sender, receipt] : tally->held)
                if (paired.contains(sender)) owed[sender].vaults.push_back(std::move(receipt));
            for (const auto& a : tally->arrived)
                emit(kInboxReceivedEvent, Json{{"id", a.id}, {"from_hex", a.sender_hex},
                                               {"sender_name", sender_name(*peers, a.sender_hex)},
                                               {"filename", a.filename}, {"size", a.size}, {"arrival", yol::stores::to_text(yol::stores::Arrival::Relay)}});
        }
        if (!failure && !chats.empty()) {
            auto stored = store_incoming_chats(service, std::move(chats));
            if (!stored) {
                failure = std::move(stored).error();
            } else {
                counts.chats += stored->stored;
                ack.insert(ack.end(), chat_ids.begin(), chat_ids.end());
                for (auto& [sender, ids] : stored->held)
                    std::move(ids.begin(), ids.end(), std::back_inserter(owed[sender].chats));
            }
        }
        if (!failure && !receipts.empty()) {
            auto taken = take_receipts(service, receipts);
            if (!taken) {
                failure = std::move(taken).error();
            } else {
                counts.receipts += static_cast<std::uint32_t>(receipts.size());
                ack.insert(ack.end(), receipt_ids.begin(), receipt_ids.end());
                for (auto& [name, payload] : *taken) emit(name, std::move(payload));
            }
        }

        if (!failure && !news.empty()) {
            auto taken = take_peer_news(service.peers(), news);
            if (!taken) {
                failure = std::move(taken).error();
            } else {
                ack.insert(ack.end(), news.ids.begin(), news.ids.end());
                for (auto& [name, payload] : *taken) emit(name, std::move(payload));
            }
        }

        if (options.before_ack) options.before_ack();
        if (!ack.empty()) {
            // What was stored (or discarded) this round and nothing else.
            auto acked = client.ack(std::move(ack));
            auto deleted = co_await std::move(acked);
            if (!deleted) counts.ack_error = "relay ack: " + deleted.error().text();
        }
        if (!owed.empty()) {
            auto tell = send_receipts(service, relays, std::move(owed));
            if (auto error = co_await std::move(tell); error && !counts.receipt_error) counts.receipt_error = std::move(error);
        }
        if (failure) co_return failed(std::move(*failure));
        if (counts.ack_error) co_return counts;
        // What was held back is first in the mailbox again: fetching on would bring only it.
        if (held_back) co_return counts;
        if (!fetched->has_more || fetched->envelopes.empty()) co_return counts;
    }
    counts.more = true;
    co_return counts;
}

void add_counts(DrainCounts& sum, const DrainCounts& more) {
    sum.fetched += more.fetched;
    sum.vaults += more.vaults;
    sum.parts += more.parts;
    sum.chats += more.chats;
    sum.discarded += more.discarded;
    sum.duplicates += more.duplicates;
    sum.dropped += more.dropped;
    sum.receipts += more.receipts;
    sum.held_back += more.held_back;
    if (!sum.no_room) sum.no_room = more.no_room;
    sum.more = sum.more || more.more;
    if (!sum.ack_error) sum.ack_error = more.ack_error;
    if (!sum.receipt_error) sum.receipt_error = more.receipt_error;
}

asio::awaitable<yol::Result<HomeDrain, std::string>> drain_home_relays(Service& service, const HomeRelays& relays,
                                                                       DrainOptions options) {
    HomeDrain out;
    bool drained_any = false;
    auto& board = service.relay_health();
    // The relays a change left are read for a day more: a peer may have sent there before it
    // learned the change.
    std::vector<relay::RelayEndpoint> all = relays.own;
    for (auto& left : left_relays_in_force(load_announced_relays(announced_relays_path(service.data_dir())), yol::now_millis()))
        if (std::find(all.begin(), all.end(), left) == all.end()) all.push_back(std::move(left));
    for (const auto& at : all) {
        auto opening = relays.open(at);
        auto client = co_await std::move(opening);
        if (!client) {
            board.failed(at, yol::now_millis());
            out.failed.emplace_back(at, std::move(client).error());
            continue;
        }
        auto draining = drain_relay(service, at, *client, relays, options);
        auto counts = co_await std::move(draining);
        if (!counts) {
            if (counts.error().unreachable) board.failed(at, yol::now_millis());
            out.failed.emplace_back(at, std::move(counts).error().text);
            continue;
        }
        board.reached(at);
        // A left relay alone does not make a sync: the home relays are where peers deliver now.
        drained_any = drained_any || std::find(relays.own.begin(), relays.own.end(), at) != relays.own.end();
        add_counts(out.counts, *counts);
    }
    if (!drained_any) co_return yol::unexpected(out.failed.empty() ? std::string("no relay to drain") : out.failed.front().second);
    co_return out;
}

}  // namespace yol::delivery
