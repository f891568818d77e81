/*
 * Keeps a bounded list of sent files and stores it as JSON. load reads the file and remembers its
 * path, add appends a record and drops the oldest ones past the limit, and mark_received moves a
 * waiting record to received when a matching receipt arrives. add and mark_received change only
 * memory; save writes the whole list back to the remembered path.
 */
#include "yol/stores/sent_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "yol/base/encoding.hpp"
#include "yol/stores/json_file.hpp"
#include "store_json.hpp"

namespace yol::stores {

namespace {

// These words are the file format as well as the text returned by to_text; after changing one,
// stored records with the old word would no longer match.
constexpr TextTable<SentWay, 2> kWays{{{SentWay::Direct, "direct"}, {SentWay::Relay, "relay"}}};
constexpr TextTable<SentState, 3> kStates{
    {{SentState::Delivered, "delivered"}, {SentState::Waiting, "waiting"}, {SentState::Received, "received"}}};

Json record_to_json(const SentRecord& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["peer_id"] = r.peer_id;
    j["filename"] = r.filename;
    j["size"] = r.size;
    j["sent_at"] = r.sent_at;
    j["way"] = to_text(r.way);
    j["state"] = to_text(r.state);
    j["received_at"] = r.received_at;
    if (r.relay) j["relay"] = *r.relay;
    return j;
}

SentRecord record_from_json(const Json& j) {
    Record rec(j, "struct SentRecord", {"id", "peer_id", "filename", "size", "sent_at", "way", "state", "received_at", "relay"});
    SentRecord r;
    r.id = read_string(rec.required("id"));
    r.peer_id = read_string(rec.required("peer_id"));
    r.filename = read_string(rec.required("filename"));
    r.size = read_u64(rec.required("size"));
    r.sent_at = read_u64(rec.required("sent_at"));
    r.way = from_text(kWays, read_string(rec.required("way")), "way");
    r.state = from_text(kStates, read_string(rec.required("state")), "state");
    r.received_at = read_u64(rec.required("received_at"));
    if (const Json* relay = rec.optional("relay")) r.relay = read_string(*relay);
    return r;
}

}  // namespace

std::string_view to_text(SentWay way) { return text_of(kWays, way); }
std::string_view to_text(SentState state) { return text_of(kStates, state); }

Result<SentStore, std::string> SentStore::load(const fs::path& path) {
    SentStore store;
    // Set before the early return below, so a store that starts without a file still knows where
    // to save.
    store.path_ = path;
    auto text = read_store_file(path);
    if (!text) return unexpected("sent read: " + text.error().text);
    if (!*text) return store;
    auto doc = strict_json::parse(**text);
    if (!doc) return unexpected("sent decode: " + doc.error());
    std::string schema;
    try {
        Record r(*doc, "struct SentStore", {"schema", "records"});
        schema = read_string(r.required("schema"));
        const Json& records = r.required("records");
        if (!records.is_array()) strict_json::invalid_type(records, "a sequence");
        for (const auto& it : records) store.records_.push_back(record_from_json(it));
    } catch (const DecodeError& e) {
        return unexpected(std::string("sent decode: ") + e.what());
    }
    // Tested after the records, so this message appears only for a document that decoded.
    if (schema != kSentSchema)
        return unexpected("unsupported sent schema: " + schema + " (expected " + std::string(kSentSchema) + ")");
    return store;
}

Result<void, std::string> SentStore::save() const {
    return text_of(save_document(path_, "sent encode: ", [&] {
        Json j = Json::object();
        j["schema"] = kSentSchema;
        Json records = Json::array();
        for (const auto& r : records_) records.push_back(record_to_json(r));
        j["records"] = std::move(records);
        return j;
    }));
}

const SentRecord& SentStore::add(SentRecord record) {
    std::uint8_t raw[16];
    randombytes_buf(raw, sizeof raw);
    // Replaces whatever id the caller set: 16 random bytes become 32 hexadecimal characters.
    record.id = hex_encode(raw);
    records_.push_back(std::move(record));
    // Removes from the front, where the oldest additions are. load does not trim, so the excess
    // can be more than one: a file with 3 records over the limit loses 4 at the next add.
    if (records_.size() > kMaxSentRecords)
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - kMaxSentRecords));
    // Taken after the erase, which shifts elements. Rely on the reference only until the list
    // changes again.
    return records_.back();
}

std::optional<std::string> SentStore::mark_received(std::string_view peer_id, const VaultReceipt& receipt,
                                                    std::uint64_t now_ms) {
    // Newest first: the same file sent twice in one millisecond is one receipt's worth either way.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        // Peer, time, size and name must all agree, and the record must still be waiting. A
        // repeated receipt thus cannot mark the same record again; it goes to an older identical
        // one that still waits, or gives nullopt.
        if (it->peer_id != peer_id || it->sent_at != receipt.sent_at || it->size != receipt.size ||
            it->filename != receipt.filename || it->state != SentState::Waiting)
            continue;
        it->state = SentState::Received;
        it->received_at = now_ms;
        return it->id;
    }
    return std::nullopt;
}

}  // namespace yol::stores
