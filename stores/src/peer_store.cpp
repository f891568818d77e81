/*
 * Turns the peer store into JSON and back, and edits the peer list in memory. load reads the file
 * and hands its text to parse, which decodes field by field; the decoding helpers throw
 * DecodeError, and parse turns that into a Damaged error. save runs the other way, through render
 * and the to_json functions. The editing methods find peers by id and change only memory, so a
 * caller must call save to keep a change.
 */
#include "yol/stores/peer_store.hpp"

#include <algorithm>
#include <cerrno>

#include "yol/base/atomic_file.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/strict_json.hpp"
#include "yol/stores/json_file.hpp"
#include "store_json.hpp"

namespace yol::stores {

std::string_view trust_text(Trust t) { return t == Trust::Verified ? "verified" : "unverified"; }

Json to_json(const OwnIdentity& id) {
    Json j = Json::object();
    j["public"] = id.public_key;
    j["secret"] = id.secret;
    j["name"] = id.name;
    j["device"] = id.device;
    j["created_at"] = id.created_at;
    return j;
}

Json to_json(const StoredPeer& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["device"] = p.device;
    j["static_pk"] = p.static_pk;
    j["paired_at"] = p.paired_at;
    j["last_seen_at"] = p.last_seen_at;
    j["trust"] = std::string(trust_text(p.trust));
    j["last_addrs"] = p.last_addrs;
    // Written only once known, so older records stay as they were.
    if (p.relays) {
        Json list = Json::array();
        for (const auto& r : p.relays->relays)
            list.push_back(Json{{"host", r.host}, {"port", r.port}, {"public_key_hex", r.public_key_hex}});
        j["relays"] = std::move(list);
        // This field and the next depend on the relay list: stored_peer_from_json reads them only
        // when relays is present.
        j["sealed_payloads"] = p.relays->reads_sealed;
        j["relays_learned_at"] = p.relays_learned_at;
    }
    if (p.removed_by_peer_at) j["removed_by_peer_at"] = *p.removed_by_peer_at;
    return j;
}

OwnIdentity own_identity_from_json(const Json& j) {
    Record r(j, "struct OwnIdentity", {"public", "secret", "name", "device", "created_at"});
    OwnIdentity id;
    id.public_key = read_string(r.required("public"));
    // find rather than required: a record without a secret still loads, and id.secret keeps its
    // default value.
    if (const Json* s = r.find("secret")) id.secret = read_string(*s);
    id.name = read_string(r.required("name"));
    id.device = read_string(r.required("device"));
    id.created_at = read_string(r.required("created_at"));
    return id;
}

static Trust read_trust(const Json& v) {
    if (!v.is_string()) strict_json::invalid_type(v, "enum Trust");
    const auto& s = v.get_ref<const std::string&>();
    if (s == "unverified") return Trust::Unverified;
    if (s == "verified") return Trust::Verified;
    throw DecodeError("unknown variant `" + s + "`, expected `unverified` or `verified`");
}

static PeerRelay read_peer_relay(const Json& j) {
    Record r(j, "struct PeerRelay", {"host", "port", "public_key_hex"});
    PeerRelay relay;
    relay.host = read_string(r.required("host"));
    const auto port = read_u64(r.required("port"));
    // Checked before narrowing: 65536 is refused here, whereas the cast below would turn it into
    // 0.
    if (port == 0 || port > 65535) throw DecodeError("relay port out of range: " + std::to_string(port));
    relay.port = static_cast<std::uint16_t>(port);
    relay.public_key_hex = read_string(r.required("public_key_hex"));
    return relay;
}

static PeerRelays read_peer_relays(const Json& list, const Json* sealed) {
    if (!list.is_array()) strict_json::invalid_type(list, "a sequence");
    // A longer list is refused as a whole, before an entry is decoded, rather than cut to size.
    if (list.size() > kMaxPeerRelays) throw DecodeError("more than 3 relays");
    PeerRelays out;
    for (const auto& entry : list) out.relays.push_back(read_peer_relay(entry));
    if (sealed) {
        if (!sealed->is_boolean()) strict_json::invalid_type(*sealed, "a boolean");
        out.reads_sealed = sealed->get<bool>();
    }
    return out;
}

StoredPeer stored_peer_from_json(const Json& j) {
    Record r(j, "struct StoredPeer",
             {"id", "name", "device", "static_pk", "paired_at", "last_seen_at", "trust", "last_addrs", "relays",
              "sealed_payloads", "relays_learned_at", "removed_by_peer_at"});
    StoredPeer p;
    p.id = read_string(r.required("id"));
    p.name = read_string(r.required("name"));
    p.device = read_string(r.required("device"));
    p.static_pk = read_string(r.required("static_pk"));
    p.paired_at = read_string(r.required("paired_at"));
    p.last_seen_at = read_string(r.required("last_seen_at"));
    // Without this field the peer keeps the default trust of StoredPeer.
    if (const Json* t = r.find("trust")) p.trust = read_trust(*t);
    p.last_addrs = strict_json::read_string_list(r.required("last_addrs"));
    if (const Json* relays = r.optional("relays")) {
        p.relays = read_peer_relays(*relays, r.optional("sealed_payloads"));
        if (const Json* at = r.optional("relays_learned_at")) p.relays_learned_at = read_string(*at);
    }
    if (const Json* at = r.optional("removed_by_peer_at")) p.removed_by_peer_at = read_string(*at);
    return p;
}

static PairingError schema_error(const std::string& found, ErrorCode code) {
    return PairingError::internal("unsupported store schema: " + found + " (expected " + std::string(kPeerStoreSchema) +
                                      ")",
                                  code);
}

Result<PeerStore, PairingError> PeerStore::parse(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return unexpected(PairingError::internal("store decode: " + doc.error(), ErrorCode::Damaged));
    PeerStore store;
    try {
        Record r(*doc, "struct PeerStore", {"schema", "version", "own_identity", "peers", "last_backup_at"});
        store.schema = read_string(r.required("schema"));
        store.version = read_string(r.required("version"));
        if (const Json* id = r.optional("own_identity")) store.own_identity = own_identity_from_json(*id);
        const Json& peers = r.required("peers");
        if (!peers.is_array()) strict_json::invalid_type(peers, "a sequence");
        for (const auto& p : peers) store.peers.push_back(stored_peer_from_json(p));
        if (const Json* b = r.optional("last_backup_at")) store.last_backup_at = read_string(*b);
    } catch (const DecodeError& e) {
        return unexpected(PairingError::internal(std::string("store decode: ") + e.what(), ErrorCode::Damaged));
    }
    // Checked last, so a file of another schema that also fails to decode is reported as a decode
    // error instead.
    if (store.schema != kPeerStoreSchema) return unexpected(schema_error(store.schema, ErrorCode::Damaged));
    return store;
}

Result<PeerStore, PairingError> PeerStore::load(const fs::path& path) {
    auto text = read_store_file(path);
    if (!text) return unexpected(PairingError::io(text.error().text, text.error().code));
    // A file that does not exist yields a default-built store, not an error.
    if (!*text) return PeerStore{};
    return parse(**text);
}

std::string PeerStore::render() const {
    Json j = Json::object();
    j["schema"] = schema;
    j["version"] = version;
    // An absent value is written as an explicit null, here and for last_backup_at, so both keys
    // are in each rendered file, unlike the optional keys of a peer.
    j["own_identity"] = own_identity ? to_json(*own_identity) : Json(nullptr);
    j["peers"] = Json::array();
    for (const auto& p : peers) j["peers"].push_back(to_json(p));
    j["last_backup_at"] = last_backup_at ? Json(*last_backup_at) : Json(nullptr);
    return render_document(j);
}

Result<void, PairingError> PeerStore::save(const fs::path& path) const {
    // A foreign schema in memory is this program's fault, not the file's.
    if (schema != kPeerStoreSchema) return unexpected(schema_error(schema, ErrorCode::Internal));
    std::string bytes;
    // render throws when a string is not valid UTF-8; catching it here leaves the file on disk
    // untouched, since writing has not begun.
    try {
        bytes = render();
    } catch (const std::exception& e) {
        return unexpected(PairingError::internal(std::string("store encode: ") + e.what()));
    }
    if (auto err = write_file_atomic(path, bytes)) return unexpected(PairingError::io(err->os_text, err->code));
    return {};
}

// Returns the first match in list order. The pointer goes into the peers vector, so rely on it
// only until a peer is added or removed.
StoredPeer* PeerStore::find_peer(std::string_view id) {
    auto it = std::find_if(peers.begin(), peers.end(), [&](const StoredPeer& p) { return p.id == id; });
    return it == peers.end() ? nullptr : &*it;
}

const StoredPeer* PeerStore::find_peer(std::string_view id) const {
    // The other overload only searches, so dropping const here to reuse it changes nothing in the
    // store.
    return const_cast<PeerStore*>(this)->find_peer(id);
}

// Updates a known peer in place, so it keeps its position in the list, or appends a new one.
// Fields are moved one at a time; a field added to StoredPeer must be listed here if pairing again
// is to replace it.
void PeerStore::upsert_peer(StoredPeer peer) {
    if (StoredPeer* old = find_peer(peer.id)) {
        old->name = std::move(peer.name);
        old->device = std::move(peer.device);
        old->static_pk = std::move(peer.static_pk);
        old->last_seen_at = std::move(peer.last_seen_at);
        old->last_addrs = std::move(peer.last_addrs);
        // A new pairing starts afresh: what the peer tells now, and not removed.
        old->relays = std::move(peer.relays);
        old->relays_learned_at = std::move(peer.relays_learned_at);
        old->removed_by_peer_at = std::move(peer.removed_by_peer_at);
        return;
    }
    peers.push_back(std::move(peer));
}

bool PeerStore::remove_peer(std::string_view id) {
    auto before = peers.size();
    // Removes duplicates of the id too, since parse does not reject them; comparing sizes then
    // tells whether anything went.
    std::erase_if(peers, [&](const StoredPeer& p) { return p.id == id; });
    return peers.size() != before;
}

bool PeerStore::learn_relays(std::string_view id, PeerRelays told, std::string now_iso) {
    StoredPeer* p = find_peer(id);
    // An unset optional differs from any value, so a first report is stored even when its list is
    // empty. A repeat of what is known returns false and leaves relays_learned_at alone: the time
    // marks the last change, not the last report.
    if (!p || p->relays == told) return false;
    p->relays = std::move(told);
    p->relays_learned_at = std::move(now_iso);
    return true;
}

bool PeerStore::mark_removed_by_peer(std::string_view id, std::string now_iso) {
    StoredPeer* p = find_peer(id);
    // The first removal time is kept; a repeated notice returns false without replacing it.
    // upsert_peer overwrites the mark when the peer pairs again.
    if (!p || p->removed_by_peer_at) return false;
    p->removed_by_peer_at = std::move(now_iso);
    return true;
}

bool PeerStore::mark_verified(std::string_view id) {
    StoredPeer* p = find_peer(id);
    // False means only that the id is unknown; a peer already verified still gives true.
    if (!p) return false;
    p->trust = Trust::Verified;
    return true;
}

}  // namespace yol::stores
