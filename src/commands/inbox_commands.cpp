// The local inbox: drain the home relays into it, list it, read one vault, mark one opened, remove
// one item; and the list of vaults sent to peers.
#include <string>
#include <utility>

#include "commands/registry.hpp"
#include "lib/relay_access.hpp"
#include "yol/delivery/drain.hpp"
#include "lib/app.hpp"
#include "yol/app/inbox_state.hpp"
#include "yol/base/encoding.hpp"

namespace yol::app {

namespace {

using Json = nlohmann::ordered_json;
using yol::stores::InboxItem;
using yol::stores::InboxStore;

constexpr std::size_t kKeyPrefixLen = 16;

// Drains every home relay; fails only when none could be drained. `relay_errors` names the
// relays that could not be, and why.
asio::awaitable<CommandResult> inbox_sync(App& app, const Args&) {
    auto relays = home_relays(app);
    if (!relays) co_return CommandResult::failure(std::move(relays).error());
    auto drain = delivery::drain_home_relays(app.delivery(), *relays);
    auto drained = co_await std::move(drain);
    if (!drained) co_return CommandResult::failure(std::move(drained).error());
    const delivery::DrainCounts* counts = &drained->counts;
    Json out = Json::object();
    out["fetched"] = counts->fetched;
    out["vaults"] = counts->vaults;
    out["parts"] = counts->parts;
    out["chats"] = counts->chats;
    out["discarded"] = counts->discarded;
    out["duplicates"] = counts->duplicates;
    out["dropped"] = counts->dropped;
    out["receipts"] = counts->receipts;
    out["held_back"] = counts->held_back;
    // An absent optional is sent as null, so these keys are present in each successful answer.
    out["no_room"] = counts->no_room ? Json(counts->no_room->text) : Json(nullptr);
    out["more"] = counts->more;
    out["ack_error"] = counts->ack_error ? Json(*counts->ack_error) : Json(nullptr);
    out["receipt_error"] = counts->receipt_error ? Json(*counts->receipt_error) : Json(nullptr);
    Json relay_errors = Json::array();
    // A partial failure is still a success: the counts stand, and each relay that failed is listed
    // beside them. The array is empty when none failed.
    for (const auto& [relay, error] : drained->failed)
        relay_errors.push_back(Json{{"host", relay.host}, {"port", relay.port}, {"error", error}});
    out["relay_errors"] = std::move(relay_errors);
    co_return CommandResult::success(std::move(out));
}

// Works on one snapshot of the peers: it supplies the paired ids for the tidy step and later the
// names for the rows, so both agree even if the peer store changes meanwhile. The inbox is tidied
// and copied inside with_inbox, and the JSON is built from the copy afterwards.
asio::awaitable<CommandResult> inbox_list(App& app, const Args&) {
    auto peers = snapshot(app.peers());
    if (!peers) co_return CommandResult::failure(std::move(peers).error());
    std::set<std::string, std::less<>> paired;
    for (const auto& p : peers->peers) paired.insert(p.id);

    // Carries copies out of the callback. A failed save travels in `error`, because the callback
    // returns a plain Listing and the outer result only tells whether the inbox could be used.
    struct Listing {
        std::vector<InboxItem> items;
        std::uint64_t dropped = 0;
        std::optional<std::string> error;
    };
    // Pieces that waited too long are reported as incomplete from here on, also when the
    // relay cannot be reached.
    auto listing = with_inbox(app.inbox(), [&](InboxStore& s) {
        // Copied before the tidy step, which changes the store in place; without the copies there
        // would be nothing to compare with.
        const auto before = s.items();
        const auto dropped_before = s.dropped_unknown();
        s.tidy(paired, yol::now_millis());
        Listing l;
        // Saves only when tidying changed something, so listing an unchanged inbox writes nothing.
        // The counter is compared too: if it goes from 2 to 3 while the items stay equal, the
        // store is still saved.
        if (s.items() != before || s.dropped_unknown() != dropped_before)
            if (auto saved = s.save(); !saved) l.error = std::move(saved).error();
        l.items = s.items();
        l.dropped = s.dropped_unknown();
        return l;
    });
    if (!listing) co_return CommandResult::failure(std::move(listing).error());
    // A failed save fails the whole listing, even though the items were already copied.
    if (listing->error) co_return CommandResult::failure(std::move(*listing->error));

    Json items = Json::array();
    for (const auto& it : listing->items) {
        Json j = Json::object();
        j["id"] = it.id;
        j["from_hex"] = it.sender_hex;
        // Peer ids are the hex form of the public key, so the sender's hex serves directly as the
        // lookup key. A sender who is not in the snapshot is still listed, with a placeholder
        // name, an empty device and the key prefix to tell it apart.
        const auto* peer = peers->find_peer(it.sender_hex);
        j["paired"] = peer != nullptr;
        j["sender_name"] = peer ? peer->name : std::string("unknown sender");
        j["sender_device"] = peer ? peer->device : std::string();
        // substr stops at the end of the string, so a shorter value is passed on whole.
        j["sender_key_prefix"] = it.sender_hex.substr(0, kKeyPrefixLen);
        j["filename"] = it.filename;
        j["note"] = it.note ? Json(*it.note) : Json(nullptr);
        j["size"] = it.size;
        j["sent_at"] = it.sent_at;
        j["received_at"] = it.received_at;
        j["arrival"] = yol::stores::to_text(it.arrival);
        j["state"] = yol::stores::to_text(it.state);
        // The page gets the number of parts, not which ones: an item holding two parts out of five
        // shows parts_held 2 and part_count 5.
        j["parts_held"] = it.parts_held.size();
        j["part_count"] = it.part_count;
        j["opened"] = it.opened;
        items.push_back(std::move(j));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["dropped_unknown"] = listing->dropped;
    co_return CommandResult::success(std::move(out));
}

// The vaults sent to peers, newest first, with how far each got.
asio::awaitable<CommandResult> sent_list(App& app, const Args&) {
    auto peers = snapshot(app.peers());
    if (!peers) co_return CommandResult::failure(std::move(peers).error());
    // The lambda returns by value, so the records are a copy and can be walked after with_sent has
    // returned.
    auto records = with_sent(app.inbox(), [](yol::stores::SentStore& s) { return s.records(); });
    if (!records) co_return CommandResult::failure(std::move(records).error());
    Json items = Json::array();
    // Walked backwards to put the newest first: stored a, b, c is answered as c, b, a. This relies
    // on the store keeping records in the order they were sent.
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        Json j = Json::object();
        j["id"] = it->id;
        j["peer_id"] = it->peer_id;
        const auto* peer = peers->find_peer(it->peer_id);
        j["paired"] = peer != nullptr;
        // A peer no longer paired gives empty strings here, unlike inbox_list with its "unknown
        // sender"; the page has to look at `paired` and peer_id.
        j["peer_name"] = peer ? peer->name : std::string();
        j["peer_device"] = peer ? peer->device : std::string();
        j["filename"] = it->filename;
        j["size"] = it->size;
        j["sent_at"] = it->sent_at;
        j["way"] = yol::stores::to_text(it->way);
        j["state"] = yol::stores::to_text(it->state);
        j["received_at"] = it->received_at;
        j["relay"] = it->relay ? Json(*it->relay) : Json(nullptr);
        items.push_back(std::move(j));
    }
    co_return CommandResult::success(Json{{"items", std::move(items)}});
}

asio::awaitable<CommandResult> inbox_read(App& app, const Args& args) {
    const auto id = args.required<std::string>("id");
    // Two layers again: the outer result is access to the inbox, the inner one the reading of this
    // vault. Each has its own error text.
    auto bytes = with_inbox(app.inbox(), [&](InboxStore& s) { return s.read_vault(id); });
    if (!bytes) co_return CommandResult::failure(std::move(bytes).error());
    if (!*bytes) co_return CommandResult::failure(std::move(*bytes).error());
    const auto& b = **bytes;
    Json out = Json::object();
    // JSON text must be UTF-8 while the vault is held as raw bytes. Bad sequences raise no error
    // here, whereas pick_vault_file refuses such a file.
    out["vault_text"] = yol::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    co_return CommandResult::success(std::move(out));
}

// Changes one item with `change` (false: no such item) and saves the index.
template <class Change>
CommandResult change_item(App& app, const std::string& id, Change change) {
    // Gives three layers, unwrapped in order below: access to the inbox, then the save, then
    // whether the item existed. An unknown id makes `change` return false, passes the first two
    // checks and ends as "no inbox item: " with the id.
    auto changed = with_inbox(app.inbox(), [&](InboxStore& s) -> yol::Result<bool, std::string> {
        // Returns before the save, so an unknown id does not rewrite the index.
        if (!change(s)) return false;
        if (auto saved = s.save(); !saved) return yol::unexpected(std::move(saved).error());
        return true;
    });
    if (!changed) return CommandResult::failure(std::move(changed).error());
    if (!*changed) return CommandResult::failure(std::move(*changed).error());
    if (!**changed) return CommandResult::failure("no inbox item: " + id);
    return CommandResult::success();
}

asio::awaitable<CommandResult> inbox_remove(App& app, const Args& args) {
    const auto id = args.required<std::string>("id");
    // Capturing `id` by reference is fine because change_item runs to its end without suspending,
    // while this coroutine's frame still holds the string.
    co_return change_item(app, id, [&](InboxStore& s) { return s.remove(id); });
}

// The page opened the item's vault with its phrase: from now on removing it is no loss.
asio::awaitable<CommandResult> inbox_mark_opened(App& app, const Args& args) {
    const auto id = args.required<std::string>("id");
    co_return change_item(app, id, [&](InboxStore& s) { return s.mark_opened(id); });
}

}  // namespace

void register_inbox_commands(CommandTable& table) {
    table.add("inbox_sync", inbox_sync);
    table.add("inbox_list", inbox_list);
    table.add("inbox_read", inbox_read);
    table.add("inbox_remove", inbox_remove);
    table.add("inbox_mark_opened", inbox_mark_opened);
    table.add("sent_list", sent_list);
}

}  // namespace yol::app
