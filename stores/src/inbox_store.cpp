/*
 * Keeps received vaults as files under "inbox/" and their records in memory, with an index written
 * by save(). A caller asks room_for_vault or room_for_part first, because add_vault and add_part
 * do not check room themselves; it then adds the vault or piece and calls save(). Both add methods
 * share the `seen_` map, which recognises a relay envelope that comes twice. Pieces gather under
 * one Receiving record until add_part joins them into a vault or tidy gives them up. load rebuilds
 * the state from the index, measures the pieces on disk and clears files that no record names.
 */
#include "yol/stores/inbox_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/file_system.hpp"
#include "yol/base/strict_json.hpp"
#include "yol/stores/json_file.hpp"
#include "yol/base/utf8_path.hpp"
#include "store_json.hpp"

namespace yol::stores {

namespace {

constexpr std::uint32_t kMaxParts = kMaxVaultParts;
constexpr std::uint64_t kMaxVaultBytes = kMaxSplitVaultBytes;

constexpr TextTable<Arrival, 2> kArrivals{{{Arrival::Relay, "relay"}, {Arrival::Direct, "direct"}}};
constexpr TextTable<ItemState, 3> kStates{
    {{ItemState::Complete, "complete"}, {ItemState::Receiving, "receiving"}, {ItemState::Incomplete, "incomplete"}}};

// 16 random bytes become 32 hex characters, the length item_from_json insists on and the prefix
// length load uses to match files to records.
std::string new_local_id() {
    std::uint8_t raw[16];
    randombytes_buf(raw, sizeof raw);
    return hex_encode(raw);
}

// The transfer members are written for a Receiving item only, matching what item_from_json
// requires. held_bytes is left out on purpose: load measures it from the piece files again.
Json item_to_json(const InboxItem& it) {
    Json j = Json::object();
    j["id"] = it.id;
    j["sender_hex"] = it.sender_hex;
    j["filename"] = it.filename;
    j["note"] = it.note ? Json(*it.note) : Json(nullptr);
    j["size"] = it.size;
    j["sent_at"] = it.sent_at;
    j["received_at"] = it.received_at;
    j["arrival"] = to_text(it.arrival);
    j["state"] = to_text(it.state);
    if (it.state == ItemState::Receiving) {
        j["transfer_id"] = it.transfer_id;
        j["part_count"] = it.part_count;
        j["parts_held"] = it.parts_held;
    }
    if (it.opened) j["opened"] = true;
    return j;
}

InboxItem item_from_json(const Json& j) {
    Record r(j, "struct InboxItem",
             {"id", "sender_hex", "filename", "note", "size", "sent_at", "received_at", "arrival", "state",
              "transfer_id", "part_count", "parts_held", "opened"});
    InboxItem it;
    it.id = read_string(r.required("id"));
    // The id names files: only the form this store writes is accepted.
    if (it.id.size() != 32 || !std::all_of(it.id.begin(), it.id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        throw DecodeError("bad item id `" + it.id + "`");
    it.sender_hex = read_string(r.required("sender_hex"));
    it.filename = read_string(r.required("filename"));
    if (const Json* n = r.optional("note")) it.note = read_string(*n);
    it.size = read_u64(r.required("size"));
    it.sent_at = read_u64(r.required("sent_at"));
    it.received_at = read_u64(r.required("received_at"));
    it.arrival = from_text(kArrivals, read_string(r.required("arrival")), "arrival");
    it.state = from_text(kStates, read_string(r.required("state")), "state");
    if (it.state == ItemState::Receiving) {
        it.transfer_id = read_string(r.required("transfer_id"));
        const auto count = read_u64(r.required("part_count"));
        // Checked while still 64 bits wide, so the cast below cannot cut a larger number down to a
        // plausible one. With a count of 3, the indexes 0 to 2 pass and 3 is refused.
        if (count == 0 || count > kMaxParts) throw DecodeError("bad part_count");
        it.part_count = static_cast<std::uint32_t>(count);
        const Json& held = r.required("parts_held");
        if (!held.is_array()) strict_json::invalid_type(held, "a sequence");
        for (const auto& h : held) {
            const auto idx = read_u64(h);
            if (idx >= count) throw DecodeError("bad part index");
            it.parts_held.push_back(static_cast<std::uint32_t>(idx));
        }
    }
    if (const Json* o = r.optional("opened")) {
        if (!o->is_boolean()) strict_json::invalid_type(*o, "a boolean");
        it.opened = o->get<bool>();
    }
    return it;
}

// What an item takes on disk now: a split vault only the pieces that came.
std::uint64_t bytes_on_disk(const InboxItem& it) {
    switch (it.state) {
        case ItemState::Complete: return it.size;
        case ItemState::Receiving: return it.held_bytes;
        case ItemState::Incomplete: return 0;
    }
    return 0;
}

// Views the bytes as text without copying them and returns the OS error text, or nullopt when the
// write succeeded.
std::optional<std::string> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (auto err = write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        return err->os_text;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_text(Arrival arrival) { return text_of(kArrivals, arrival); }
std::string_view to_text(ItemState state) { return text_of(kStates, state); }

// Each error return comes before the clean-up of "inbox/" at the end. That order matters: an index
// that cannot be read leaves the set of known ids incomplete, and deleting by it would remove
// vaults that still belong to records.
Result<InboxStore, std::string> InboxStore::load(const fs::path& dir, InboxLimits limits) {
    InboxStore store;
    store.dir_ = dir;
    store.limits_ = limits;
    auto text = read_store_file(store.index_path());
    if (!text) return unexpected("inbox read: " + text.error().text);
    if (*text) {
        auto doc = strict_json::parse(**text);
        if (!doc) return unexpected("inbox decode: " + doc.error());
        std::string schema;
        try {
            Record r(*doc, "struct InboxStore", {"schema", "dropped_unknown", "items", "seen"});
            schema = read_string(r.required("schema"));
            store.dropped_unknown_ = read_u64(r.required("dropped_unknown"));
            const Json& items = r.required("items");
            if (!items.is_array()) strict_json::invalid_type(items, "a sequence");
            for (const auto& it : items) store.items_.push_back(item_from_json(it));
            const Json& seen = r.required("seen");
            if (!seen.is_object()) strict_json::invalid_type(seen, "a map");
            for (const auto& [id, at] : seen.get_ref<const Json::object_t&>()) store.seen_[id] = read_u64(at);
        } catch (const DecodeError& e) {
            return unexpected(std::string("inbox decode: ") + e.what());
        }
        if (schema != kInboxSchema)
            return unexpected("unsupported inbox schema: " + schema + " (expected " + std::string(kInboxSchema) + ")");
    }
    // held_bytes is not in the index, so it is summed from the piece files. A piece whose size
    // cannot be read adds nothing.
    for (auto& it : store.items_) {
        std::error_code size_ec;
        for (auto idx : it.parts_held) {
            const auto size = fs::file_size(store.part_path(it.id, idx), size_ec);
            if (!size_ec) it.held_bytes += size;
        }
    }
    // Files no record names: a vault written just before a crash, or a temporary file.
    std::set<std::string, std::less<>> ids;
    for (const auto& it : store.items_) ids.insert(it.id);
    std::error_code ec;
    for (fs::directory_iterator d(dir / "inbox", ec), end; !ec && d != end; d.increment(ec)) {
        // Vault files are named "<id>.vault" and pieces "<id>-<index>.part", so the first 32
        // characters identify the record for both. A missing directory sets `ec` at the start and
        // the loop does not run.
        const std::string name = yol::utf8_of_path(d->path().filename());
        if (!ids.contains(std::string_view(name).substr(0, 32))) fs::remove(d->path(), ec);
    }
    return store;
}

Result<void, std::string> InboxStore::save() const {
    return text_of(save_document(index_path(), "inbox encode: ", [&] {
        Json j = Json::object();
        j["schema"] = kInboxSchema;
        j["dropped_unknown"] = dropped_unknown_;
        Json items = Json::array();
        for (const auto& it : items_) items.push_back(item_to_json(it));
        j["items"] = std::move(items);
        Json seen = Json::object();
        for (const auto& [id, at] : seen_) seen[id] = at;
        j["seen"] = std::move(seen);
        return j;
    }));
}

// An empty id means a direct arrival without an envelope and is never a duplicate; otherwise all
// direct arrivals would look like the same one.
bool InboxStore::seen(std::string_view envelope_id_hex) const {
    return !envelope_id_hex.empty() && seen_.contains(envelope_id_hex);
}

// Adds the id or refreshes its time, then trims the map. The change is in memory and reaches the
// index with the next save().
void InboxStore::remember(std::string_view envelope_id_hex, std::uint64_t now_ms) {
    if (envelope_id_hex.empty()) return;
    seen_.insert_or_assign(std::string(envelope_id_hex), now_ms);
    drop_oldest_seen();
}

// Scans for the smallest time on each round, since the map is ordered by id and not by age. With
// the default limit, the 20001st id pushes out one entry.
void InboxStore::drop_oldest_seen() {
    while (seen_.size() > limits_.max_seen_ids) {
        auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        seen_.erase(oldest);
    }
}

fs::path InboxStore::vault_path(std::string_view id) const { return dir_ / "inbox" / (std::string(id) + ".vault"); }

fs::path InboxStore::part_path(std::string_view id, std::uint32_t index) const {
    return dir_ / "inbox" / (std::string(id) + "-" + std::to_string(index) + ".part");
}

// Removes the vault file and the pieces listed in parts_held. Call it before clearing that list,
// or the piece files stay behind. Files that do not exist are no problem, and errors are ignored.
void InboxStore::delete_files(const InboxItem& item) const {
    std::error_code ec;
    fs::remove(vault_path(item.id), ec);
    for (auto idx : item.parts_held) fs::remove(part_path(item.id, idx), ec);
}

Result<AddOutcome, std::string> InboxStore::add_vault(const VaultMeta& meta, std::span<const std::uint8_t> vault,
                                                      std::string_view envelope_id_hex, std::uint64_t now_ms) {
    if (seen(envelope_id_hex)) return AddOutcome::Duplicate;
    InboxItem it;
    it.id = new_local_id();
    // The file comes first: when the write fails, no record exists and the envelope is not
    // remembered, so a later attempt is not taken for a duplicate. After a crash before save(),
    // load removes the unnamed file.
    if (auto err = write_private(vault_path(it.id), vault)) return unexpected("inbox write: " + *err);
    it.sender_hex = meta.sender_hex;
    it.filename = meta.filename;
    it.note = meta.note;
    it.size = vault.size();
    it.sent_at = meta.sent_at;
    it.received_at = now_ms;
    it.arrival = meta.arrival;
    items_.push_back(std::move(it));
    remember(envelope_id_hex, now_ms);
    return AddOutcome::Stored;
}

// Checks the piece by itself, then against the record of its transfer, and only then writes it.
// Refused and repeated pieces have their envelope remembered, so a refetch of the same envelope
// ends at the first line as a Duplicate.
Result<AddOutcome, std::string> InboxStore::add_part(const VaultMeta& meta, const VaultPart& part,
                                                     std::string_view envelope_id_hex, std::uint64_t now_ms) {
    if (seen(envelope_id_hex)) return AddOutcome::Duplicate;
    if (part.count == 0 || part.count > kMaxParts || part.index >= part.count || part.total_bytes > kMaxVaultBytes ||
        part.data.size() > part.total_bytes || part.transfer_id.empty() || part.transfer_id.size() > 64) {
        remember(envelope_id_hex, now_ms);
        return AddOutcome::Rejected;
    }
    // A transfer is recognised by sender and transfer id together, so two senders using the same
    // transfer id get separate records. room_for_part applies the same test; the two must stay
    // alike, or a piece would be counted wrongly.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InboxItem& i) {
        return i.state == ItemState::Receiving && i.sender_hex == meta.sender_hex && i.transfer_id == part.transfer_id;
    });
    if (it == items_.end()) {
        InboxItem fresh;
        fresh.id = new_local_id();
        fresh.sender_hex = meta.sender_hex;
        fresh.filename = meta.filename;
        fresh.note = meta.note;
        fresh.size = part.total_bytes;
        fresh.sent_at = meta.sent_at;
        // Taken from the first piece and not moved by the following ones, so the lifetime in tidy
        // runs from the start of the transfer.
        fresh.received_at = now_ms;
        fresh.arrival = meta.arrival;
        fresh.state = ItemState::Receiving;
        fresh.transfer_id = part.transfer_id;
        fresh.part_count = part.count;
        items_.push_back(std::move(fresh));
        it = items_.end() - 1;
    } else if (it->part_count != part.count || it->size != part.total_bytes) {
        remember(envelope_id_hex, now_ms);
        return AddOutcome::Rejected;
    }
    if (std::find(it->parts_held.begin(), it->parts_held.end(), part.index) != it->parts_held.end()) {
        remember(envelope_id_hex, now_ms);
        return AddOutcome::Duplicate;
    }
    // The pieces together never hold more than the vault they announce.
    if (it->held_bytes + part.data.size() > it->size) {
        remember(envelope_id_hex, now_ms);
        return AddOutcome::Rejected;
    }
    if (auto err = write_private(part_path(it->id, part.index), part.data)) return unexpected("inbox write: " + *err);
    // Inserting at the upper bound keeps the list ascending whatever order the pieces come in: 1
    // arriving after 0 and 2 gives 0, 1, 2.
    it->parts_held.insert(std::upper_bound(it->parts_held.begin(), it->parts_held.end(), part.index), part.index);
    it->held_bytes += part.data.size();
    remember(envelope_id_hex, now_ms);
    if (it->parts_held.size() < it->part_count) return AddOutcome::Stored;

    // The last piece: join in order, check the announced size, keep the vault whole.
    std::string whole;
    whole.reserve(it->size);
    for (std::uint32_t i = 0; i < it->part_count; ++i) {
        auto bytes = read_file_bytes(part_path(it->id, i));
        if (!bytes) return unexpected("inbox read: " + os_error_text(bytes.error()));
        whole += *bytes;
    }
    // Pieces can still add up to less than announced, for example 4 + 4 bytes for a vault of 10.
    // Nothing more can arrive to fill the gap, so the pieces are deleted and the record stays as
    // Incomplete.
    if (whole.size() != it->size) {
        delete_files(*it);
        it->state = ItemState::Incomplete;
        it->parts_held.clear();
        it->held_bytes = 0;
        return AddOutcome::Rejected;
    }
    if (auto err = write_file_atomic(vault_path(it->id), whole)) return unexpected("inbox write: " + err->os_text);
    std::error_code ec;
    // The pieces go only after the joined vault is written, so a failed write above does not cost
    // the data already received.
    for (auto idx : it->parts_held) fs::remove(part_path(it->id, idx), ec);
    it->state = ItemState::Complete;
    it->transfer_id.clear();
    it->part_count = 0;
    it->parts_held.clear();
    it->held_bytes = 0;
    // The time now tells when the vault became whole. The item keeps its place in items_, which
    // follows the first piece.
    it->received_at = now_ms;
    return AddOutcome::Completed;
}

// Checks the disk for everyone, then the sender's share for paired senders. `new_bytes` is what
// the new vault or piece adds; `new_arriving` is true when it would start another split vault.
std::optional<NoRoom> InboxStore::room_for(std::string_view sender_hex, bool paired, std::uint64_t new_bytes,
                                            bool new_arriving) const {
    // A data directory not made yet lives where its parent does.
    fs::path probe = dir_;
    std::error_code ec;
    // Climbs to the nearest existing directory so that free space can be asked for before the
    // first save. The last test ends the climb at the root, whose parent is itself.
    while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path())
        probe = probe.parent_path();
    // A disk that cannot tell its room does not stop anything.
    if (const auto free = free_disk_bytes(probe); free && *free < limits_.min_free_disk_bytes + new_bytes)
        return NoRoom::DiskFloor;
    if (!paired) return std::nullopt;  // strangers are bounded together by tidy()
    std::size_t items = 0, arriving = 0;
    std::uint64_t bytes = 0;
    for (const auto& it : items_) {
        if (it.sender_hex != sender_hex) continue;
        ++items;
        if (it.state == ItemState::Receiving) ++arriving;
        // A vault still arriving counts with its full announced size, so its later pieces need no
        // new check of the share. An Incomplete one has lost its pieces and counts as an item
        // without bytes.
        if (it.state != ItemState::Incomplete) bytes += it.size;
    }
    // The bounds themselves may be reached: with 999 items held and a limit of 1000 one more is
    // taken, with 1000 held it is refused.
    if (items + 1 > limits_.peer_max_items || bytes + new_bytes > limits_.peer_max_bytes ||
        (new_arriving && arriving + 1 > limits_.peer_max_arriving))
        return NoRoom::PeerQuota;
    return std::nullopt;
}

std::optional<NoRoom> InboxStore::room_for_vault(std::string_view sender_hex, bool paired, std::uint64_t size) const {
    return room_for(sender_hex, paired, size, false);
}

std::optional<NoRoom> InboxStore::room_for_part(std::string_view sender_hex, bool paired, const VaultPart& part) const {
    const bool arriving = std::any_of(items_.begin(), items_.end(), [&](const InboxItem& i) {
        return i.state == ItemState::Receiving && i.sender_hex == sender_hex && i.transfer_id == part.transfer_id;
    });
    // The first piece has to find room for the whole vault, not just for its own data.
    if (!arriving) return room_for(sender_hex, paired, part.total_bytes, true);
    // Counted in the sender's share when it began; only the disk can refuse the rest.
    return room_for(sender_hex, false, part.data.size(), false);
}

// Gives up stale transfers first, so their pieces no longer weigh on the unknown senders' byte
// total counted afterwards. This applies to paired senders too; only the dropping of whole items
// spares them. The caller must save() to keep the result.
std::size_t InboxStore::tidy(const std::set<std::string, std::less<>>& paired, std::uint64_t now_ms) {
    for (auto& it : items_) {
        // The comparison before the subtraction guards against a clock set back: with unsigned
        // numbers, an earlier now_ms would wrap to a huge age and expire the item at once.
        if (it.state == ItemState::Receiving && now_ms > it.received_at && now_ms - it.received_at > limits_.partial_lifetime_ms) {
            delete_files(it);
            it.state = ItemState::Incomplete;
            it.parts_held.clear();
            it.held_bytes = 0;
        }
    }
    // Envelope ids are kept a day longer than pieces wait, by default 7 + 1 = 8 days, so an
    // envelope refetched near the end of its lifetime is still recognised.
    const std::uint64_t seen_horizon = limits_.partial_lifetime_ms + 24ull * 3600 * 1000;
    std::erase_if(seen_, [&](const auto& e) { return now_ms > e.second && now_ms - e.second > seen_horizon; });

    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (const auto& it : items_)
        if (!paired.contains(it.sender_hex)) ++count, bytes += bytes_on_disk(it);
    std::size_t dropped = 0;
    // Oldest first: items_ is in arrival order.
    for (auto it = items_.begin(); it != items_.end() && (count > limits_.unknown_max_items || bytes > limits_.unknown_max_bytes);) {
        if (paired.contains(it->sender_hex)) {
            ++it;
            continue;
        }
        --count;
        // Subtracts by the same measure that built the total, before the item is erased, so the
        // sum stays exact.
        bytes -= bytes_on_disk(*it);
        delete_files(*it);
        it = items_.erase(it);
        ++dropped;
    }
    dropped_unknown_ += dropped;
    return dropped;
}

// The files are deleted at once, the record in memory only; call save() afterwards so that the
// index stops naming it.
bool InboxStore::remove(std::string_view id) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InboxItem& i) { return i.id == id; });
    if (it == items_.end()) return false;
    delete_files(*it);
    items_.erase(it);
    return true;
}

// Also returns true for an item that was opened before, so the result tells that the id exists,
// not that something changed.
bool InboxStore::mark_opened(std::string_view id) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InboxItem& i) { return i.id == id; });
    if (it == items_.end()) return false;
    it->opened = true;
    return true;
}

Result<std::vector<std::uint8_t>, std::string> InboxStore::read_vault(std::string_view id) const {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InboxItem& i) { return i.id == id; });
    if (it == items_.end()) return unexpected("no inbox item: " + std::string(id));
    // Only a Complete item has a joined vault file; the other states are refused by name here
    // instead of ending in a confusing read error.
    if (it->state != ItemState::Complete) return unexpected("inbox item not complete: " + std::string(id));
    auto bytes = read_file_bytes(vault_path(it->id));
    if (!bytes) return unexpected("inbox read: " + os_error_text(bytes.error()));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace yol::stores
