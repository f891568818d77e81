#include "yol/identity/backup.hpp"

#include "phrase_box.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/strict_json.hpp"

namespace yol::identity {

using Json = nlohmann::ordered_json;
using strict_json::DecodeError;
using strict_json::Record;
using strict_json::read_string;

namespace {

PairingError fail(std::string msg) { return PairingError::internal(std::move(msg)); }

// Wipes a text holding key material when it goes out of scope.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

std::array<std::uint8_t, 32> derive_backup_key(std::string_view passphrase) {
    detail::BoxKey key;
    detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    return key.bytes;
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string BackupEnvelope::render() const {
    Json j = Json::object();
    j["schema"] = schema;
    j["created_at"] = created_at;
    j["app_version"] = app_version;
    j["nonce"] = nonce;
    j["ciphertext"] = ciphertext;
    return j.dump(2, ' ', false, Json::error_handler_t::strict);
}

Result<BackupEnvelope, std::string> BackupEnvelope::parse(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return unexpected(std::move(doc).error());
    try {
        Record r(*doc, "struct BackupEnvelope", {"schema", "created_at", "app_version", "nonce", "ciphertext"});
        BackupEnvelope env;
        env.schema = read_string(r.required("schema"));
        env.created_at = read_string(r.required("created_at"));
        env.app_version = read_string(r.required("app_version"));
        env.nonce = read_string(r.required("nonce"));
        env.ciphertext = read_string(r.required("ciphertext"));
        return env;
    } catch (const DecodeError& e) {
        return unexpected(std::string(e.what()));
    }
}

std::string BackupPayload::render() const {
    Json j = Json::object();
    j["schema"] = std::string(stores::kPeerStoreSchema);
    j["own_identity"] = stores::to_json(own_identity);
    j["peers"] = Json::array();
    for (const auto& p : peers) j["peers"].push_back(stores::to_json(p));
    std::string out = j.dump(-1, ' ', false, Json::error_handler_t::strict);
    // The rendered identity held the secret too.
    j["own_identity"]["secret"].get_ref<std::string&>().assign(own_identity.secret.size(), '\0');
    return out;
}

Result<BackupPayload, std::string> BackupPayload::parse(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return unexpected(std::move(doc).error());
    try {
        Record r(*doc, "struct BackupPayload", {"schema", "own_identity", "peers"});
        read_string(r.required("schema"));  // present and a string; its value is not compared
        BackupPayload p;
        p.own_identity = stores::own_identity_from_json(r.required("own_identity"));
        const Json& peers = r.required("peers");
        if (!peers.is_array()) strict_json::invalid_type(peers, "a sequence");
        for (const auto& peer : peers) p.peers.push_back(stores::stored_peer_from_json(peer));
        return p;
    } catch (const DecodeError& e) {
        return unexpected(std::string(e.what()));
    }
}

Result<std::string, PairingError> seal_backup(const stores::OwnIdentity& identity, const std::array<std::uint8_t, 32>& secret_key,
                                              const std::vector<stores::StoredPeer>& peers, std::string_view passphrase,
                                              std::string created_at) {
    if (count_code_points(passphrase) < MIN_BACKUP_PASSPHRASE_CHARS)
        return unexpected(
            fail("passphrase must be at least " + std::to_string(MIN_BACKUP_PASSPHRASE_CHARS) + " characters"));

    BackupPayload payload{identity, peers};
    WipeOnExit wipe_secret{payload.own_identity.secret};
    payload.own_identity.secret = base64url_encode(secret_key);
    if (payload.own_identity.secret.empty())
        return unexpected(fail("cannot back up an stores::OwnIdentity with an empty secret — unwrap from the keystore first"));

    std::string plain;
    WipeOnExit wipe_plain{plain};
    try {
        plain = payload.render();
    } catch (const std::exception& e) {
        return unexpected(fail(std::string("payload json: ") + e.what()));
    }

    detail::BoxKey key;
    detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    auto boxed = detail::box_seal(key, plain, kBackupSchema);

    BackupEnvelope env;
    env.created_at = std::move(created_at);
    env.nonce = base64url_encode(boxed.nonce);
    env.ciphertext = base64url_encode(boxed.ciphertext);
    try {
        return env.render();
    } catch (const std::exception& e) {
        return unexpected(fail(std::string("envelope json: ") + e.what()));
    }
}

Result<BackupPayload, PairingError> open_backup(std::string_view envelope_json, std::string_view passphrase) {
    if (passphrase.empty()) return unexpected(fail("passphrase must not be empty"));
    auto env = BackupEnvelope::parse(envelope_json);
    if (!env) return unexpected(fail("envelope parse: " + env.error()));
    if (env->schema != kBackupSchema)
        return unexpected(
            fail("unsupported backup schema: " + env->schema + " (expected " + std::string(kBackupSchema) + ")"));
    auto nonce = base64url_decode(env->nonce);
    if (!nonce) return unexpected(fail("nonce decode: " + nonce.error()));
    if (nonce->size() != detail::kBoxNonceLen)
        return unexpected(fail("nonce wrong length: " + std::to_string(nonce->size()) + " (expected 24)"));
    auto ciphertext = base64url_decode(env->ciphertext);
    if (!ciphertext) return unexpected(fail("ciphertext decode: " + ciphertext.error()));

    detail::BoxKey key;
    detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    auto plain = detail::box_open(key, *nonce, *ciphertext, kBackupSchema);
    if (!plain) return unexpected(fail("wrong passphrase or corrupted backup"));
    WipeOnExit wipe_plain{*plain};
    auto payload = BackupPayload::parse(*plain);
    if (!payload) return unexpected(fail("payload parse: " + payload.error()));
    return std::move(payload).value();
}

}  // namespace yol::identity
