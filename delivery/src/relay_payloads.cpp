/*
 * Writes and reads the JSON payloads that travel inside relay envelopes. The builders give compact
 * text with sorted keys, and vault_payloads chooses between a single payload and numbered parts.
 * classify_payload goes the other way: it reads the type, checks the fields that this type needs
 * and returns a typed value, or Junk for what it cannot use. Whether a payload arrived sealed
 * decides if a relays or unpair message counts at all.
 */
#include "yol/delivery/relay_payloads.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "yol/base/encoding.hpp"

namespace yol::delivery {

namespace {

using Json = nlohmann::ordered_json;

// Keys in ascending byte order, compact, like the single form.
std::string part_payload(const std::string& filename, const std::optional<std::string>& note, std::uint64_t timestamp,
                         std::uint32_t index, std::uint32_t count, std::uint64_t total,
                         const std::string& data_b64, const std::string& transfer_id) {
    // vault_payloads also calls this with empty data to measure the fixed part, so a field added
    // here is counted in the split without further change.
    Json p = Json::object();
    p["count"] = count;
    p["data_b64"] = data_b64;
    p["filename"] = filename;
    p["index"] = index;
    p["note"] = note ? Json(*note) : Json(nullptr);
    p["timestamp"] = timestamp;
    p["total_bytes"] = total;
    p["transfer_id"] = transfer_id;
    p["type"] = kVaultPartType;
    return p.dump();
}

// filename (text), note (text or null/absent), timestamp (any; the receiver's clock otherwise).
std::optional<yol::stores::VaultMeta> read_meta(const Json& j, const std::string& sender_hex) {
    yol::stores::VaultMeta meta;
    meta.sender_hex = sender_hex;
    const auto f = j.find("filename");
    if (f == j.end() || !f->is_string()) return std::nullopt;
    meta.filename = f->get<std::string>();
    // A note of another type is treated as no note and does not reject the vault.
    if (const auto n = j.find("note"); n != j.end() && n->is_string()) meta.note = n->get<std::string>();
    // 0 stands for a missing or unusable timestamp.
    meta.sent_at = payload_uint(j, "timestamp").value_or(0);
    meta.arrival = yol::stores::Arrival::Relay;
    return meta;
}

// At most kMaxPeerRelays entries, each a host, a port 1..65535 and a 64-hex-digit key; a
// "sealed" that is not true counts as false. nullopt when anything else is off.
std::optional<yol::stores::PeerRelays> read_relays(const Json& j) {
    const auto list = j.find("relays");
    if (list == j.end() || !list->is_array() || list->size() > yol::stores::kMaxPeerRelays) return std::nullopt;
    yol::stores::PeerRelays out;
    for (const auto& e : *list) {
        if (!e.is_object()) return std::nullopt;
        const auto host = e.find("host"), key = e.find("public_key_hex");
        const auto port = payload_uint(e, "port");
        // The range is checked on the wide number, before the cast to 16 bits below; 65536 would
        // otherwise turn into port 0.
        if (host == e.end() || !host->is_string() || host->get_ref<const std::string&>().empty() || !port || *port == 0 ||
            *port > 65535 || key == e.end() || !key->is_string())
            return std::nullopt;
        yol::Key32 bytes{};
        const auto& hex = key->get_ref<const std::string&>();
        if (hex.size() != 2 * bytes.size() || yol::hex_decode_into(hex, bytes)) return std::nullopt;
        // Encoded again from the bytes, so equal keys are stored with equal text.
        out.relays.push_back({host->get<std::string>(), static_cast<std::uint16_t>(*port), yol::hex_encode(bytes)});
    }
    const auto sealed = j.find("sealed");
    out.reads_sealed = sealed != j.end() && sealed->is_boolean() && sealed->get<bool>();
    return out;
}

}  // namespace

// The digest in announced relay records is taken over this text. Changing the key order or the
// spacing changes the digest, and every peer would then be told again.
std::string relays_payload(const yol::stores::PeerRelays& relays) {
    Json list = Json::array();
    for (const auto& r : relays.relays) {
        Json e = Json::object();
        e["host"] = r.host;
        e["port"] = r.port;
        e["public_key_hex"] = r.public_key_hex;
        list.push_back(std::move(e));
    }
    Json p = Json::object();
    p["relays"] = std::move(list);
    p["sealed"] = relays.reads_sealed;
    p["type"] = kRelaysType;
    return p.dump();
}

std::string unpair_payload(std::uint64_t timestamp) {
    Json p = Json::object();
    p["timestamp"] = timestamp;
    p["type"] = kUnpairType;
    return p.dump();
}

// Accepts whole numbers from 0 up: 5 passes, while -1, 5.0 and the text "5" give nullopt. The
// signed branch covers values that were stored from a signed integer and not parsed.
std::optional<std::uint64_t> payload_uint(const nlohmann::ordered_json& j, const char* key) {
    const auto v = j.find(key);
    if (v == j.end()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Keys in ascending byte order, compact.
std::string chat_payload(const std::string& msg_id, const std::string& text, std::uint64_t timestamp) {
    // msg_id and text must be valid UTF-8, since a plain dump() throws on anything else.
    Json p = Json::object();
    p["msg_id"] = msg_id;
    p["text"] = text;
    p["timestamp"] = timestamp;
    p["type"] = kChatType;
    return p.dump();
}

// Tries the whole vault in one payload first and splits only when that text exceeds room. The
// parts repeat filename, note and timestamp and share the transfer_id, which ties them together.
yol::Result<std::vector<std::string>, std::string> vault_payloads(const std::string& filename,
                                                                  const std::optional<std::string>& note,
                                                                  std::uint64_t timestamp,
                                                                  std::span<const std::uint8_t> vault,
                                                                  const std::string& transfer_id,
                                                                  std::size_t room) {
    Json single = Json::object();
    single["filename"] = filename;
    single["note"] = note ? Json(*note) : Json(nullptr);
    single["timestamp"] = timestamp;
    single["type"] = kVaultTransferType;
    single["vault_bytes_b64"] = yol::base64url_encode(vault);
    std::string whole = single.dump();
    if (whole.size() <= room) return std::vector<std::string>{std::move(whole)};

    // This limit concerns splitting only; a vault that fits in one payload has already been
    // returned.
    if (vault.size() > yol::stores::kMaxSplitVaultBytes)
        return yol::unexpected("vault too large: " + std::to_string(vault.size()) + " bytes (max " +
                               std::to_string(yol::stores::kMaxSplitVaultBytes) + ")");
    // Room for data once the largest numbers are in place; base64url grows 3 bytes into 4.
    const std::size_t overhead =
        part_payload(filename, note, timestamp, yol::stores::kMaxVaultParts, yol::stores::kMaxVaultParts,
                     vault.size(), "", transfer_id)
            .size();
    // At least 4096 bytes must remain for data, so that a long note does not lead to a flood of
    // tiny parts. The test also keeps the subtraction below from wrapping around.
    if (overhead + 4096 > room) return yol::unexpected(std::string("filename and note too long to split the vault"));
    // Dividing before multiplying keeps the chunk a multiple of 3, which encodes without padding.
    // With room 60000 and overhead 400, 59600 / 4 * 3 gives 44700 bytes, which grow back to
    // exactly 59600 characters.
    const std::size_t chunk = (room - overhead) / 4 * 3;
    // Rounds up. A vault of 100000 bytes with chunks of 44700 gives 3 parts, of 44700, 44700 and
    // 10600 bytes.
    const std::size_t count = (vault.size() + chunk - 1) / chunk;
    // Bounds the real count, which the overhead relied on: it was measured with kMaxVaultParts as
    // index and count, so no actual part has longer numbers.
    if (count > yol::stores::kMaxVaultParts)
        return yol::unexpected("vault too large: " + std::to_string(vault.size()) + " bytes (max " +
                               std::to_string(chunk * yol::stores::kMaxVaultParts) + ")");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto piece = vault.subspan(i * chunk, std::min(chunk, vault.size() - i * chunk));
        out.push_back(part_payload(filename, note, timestamp, static_cast<std::uint32_t>(i),
                                   static_cast<std::uint32_t>(count), vault.size(), yol::base64url_encode(piece),
                                   transfer_id));
    }
    return out;
}

// Bad input leads to Junk and not to an error, so one broken envelope does not disturb the
// handling of others.
RelayPayload classify_payload(std::span<const std::uint8_t> content, const std::string& sender_hex,
                              PayloadSource source) {
    // The JSON parser rejects invalid UTF-8, so the bytes go through the lossy conversion first.
    const std::string text =
        yol::utf8_lossy(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    // With exceptions off, a syntax error gives a discarded value, which the next line tests.
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Junk{};
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return Junk{};
    const auto& t = type->get_ref<const std::string&>();
    if (t == kChatType) {
        // A chat is accepted with fields missing or of the wrong type; those keep their default
        // values, and the receiver of the result has to deal with them.
        ChatPayload chat;
        if (const auto text = j.find("text"); text != j.end() && text->is_string()) chat.text = text->get<std::string>();
        if (const auto id = j.find("msg_id"); id != j.end() && id->is_string()) chat.msg_id = id->get<std::string>();
        chat.timestamp = payload_uint(j, "timestamp");
        return chat;
    }
    if (t == kRelaysType || t == kUnpairType) {
        // Plain, anyone (a relay) could have written it: it changes nothing.
        if (source != PayloadSource::Sealed) return Junk{};
        // The type and the seal are all that matter here; the timestamp in the payload is not
        // read.
        if (t == kUnpairType) return UnpairNotice{};
        auto relays = read_relays(j);
        if (!relays) return Junk{};
        return RelaysAnnounced{std::move(*relays)};
    }
    if (t == kReceiptType) {
        auto receipt = read_receipt(j);
        if (!receipt) return Junk{};
        return std::move(*receipt);
    }
    if (t == kVaultTransferType) {
        auto meta = read_meta(j, sender_hex);
        const auto b64 = j.find("vault_bytes_b64");
        if (!meta || b64 == j.end() || !b64->is_string()) return Junk{};
        auto bytes = yol::base64url_decode(b64->get_ref<const std::string&>());
        if (!bytes) return Junk{};
        return WholeVault{std::move(*meta), std::move(*bytes)};
    }
    if (t == kVaultPartType) {
        auto meta = read_meta(j, sender_hex);
        const auto index = payload_uint(j, "index"), count = payload_uint(j, "count"), total = payload_uint(j, "total_bytes");
        const auto id = j.find("transfer_id");
        const auto b64 = j.find("data_b64");
        // Index counts from 0, so a count of 3 allows 0 to 2, and a count of 0 fails for every
        // index. Bounding count, and index by it, before the casts below keeps them from cutting
        // off digits.
        if (!meta || !index || !count || !total || id == j.end() || !id->is_string() || b64 == j.end() ||
            !b64->is_string() || *count > yol::stores::kMaxVaultParts || *index >= *count)
            return Junk{};
        auto bytes = yol::base64url_decode(b64->get_ref<const std::string&>());
        if (!bytes) return Junk{};
        VaultPiece piece{std::move(*meta), {}};
        piece.part.transfer_id = id->get<std::string>();
        piece.part.index = static_cast<std::uint32_t>(*index);
        piece.part.count = static_cast<std::uint32_t>(*count);
        // Passed on as the sender gave it: a single piece cannot show whether the total is right.
        piece.part.total_bytes = *total;
        piece.part.data = std::move(*bytes);
        return piece;
    }
    return Junk{};
}

}  // namespace yol::delivery
