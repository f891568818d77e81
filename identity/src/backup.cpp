/*
 * Writes the own identity and the paired peers into a passphrase-encrypted JSON envelope and reads
 * such envelopes back. Sealing renders the payload, derives a key, encrypts and wraps the result
 * in an envelope; open_backup runs the same steps backwards, with the envelope's schema choosing
 * the key derivation and the associated data. Exceptions from JSON decoding and rendering are
 * turned into error results on the way. Opening proves only that the passphrase fits and the
 * payload parses, so check_backup_payload has to pass before the payload replaces an identity.
 */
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

// Shown as "internal bug: {}"; the code tells what it was.
PairingError fail(std::string msg, ErrorCode code = ErrorCode::Internal) {
    return PairingError::internal(std::move(msg), code);
}

// A backup file that does not decode as one.
PairingError damaged(std::string msg) { return fail(std::move(msg), ErrorCode::Damaged); }

// Wipes a text holding key material when it goes out of scope.
struct WipeOnExit {
    // Held by reference, so a guard set up while the string is still empty wipes whatever is put
    // in later. Declare it after the string, so that it runs while the string still exists.
    std::string& s;
    ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
};

struct WipeBytes {
    std::vector<std::uint8_t>& b;
    ~WipeBytes() { sodium_memzero(b.data(), b.size()); }
};

}  // namespace

// The same derivation that seal_backup_v1 and open_backup use for the first form, so this key fits
// those envelopes and not the strong ones.
std::array<std::uint8_t, 32> derive_backup_key(std::string_view passphrase) {
    detail::BoxKey key;
    detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    return key.bytes;
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped. The word naïve takes 6
    // bytes, one of them a continuation, and counts as 5. The text is not checked for being valid
    // UTF-8.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string BackupEnvelope::render() const {
    Json j = Json::object();
    j["schema"] = schema;
    j["created_at"] = created_at;
    j["app_version"] = app_version;
    if (kdf) {
        Json k = Json::object();
        k["algorithm"] = kdf->algorithm;
        k["opslimit"] = kdf->opslimit;
        k["memlimit"] = kdf->memlimit;
        k["salt"] = kdf->salt;
        j["kdf"] = std::move(k);
    }
    j["nonce"] = nonce;
    j["ciphertext"] = ciphertext;
    // The strict handler throws on text that is not valid UTF-8 instead of replacing it;
    // render_envelope turns that into an error.
    return j.dump(2, ' ', false, Json::error_handler_t::strict);
}

Result<BackupEnvelope, std::string> BackupEnvelope::parse(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return unexpected(std::move(doc).error());
    try {
        // The schema names the form; anything but the strong form is read as the first one.
        const Json* schema = doc->is_object() ? &(*doc) : nullptr;
        // Each test guards the next: a const lookup of an absent member is undefined, and get_ref
        // throws on a value that is not a string. Input failing any of them is read as the first
        // form, where the record and the readers below name the problem.
        const bool strong = schema && schema->contains("schema") && (*schema)["schema"].is_string() &&
                            (*schema)["schema"].get_ref<const std::string&>() == kBackupSchemaV2;
        Record r = strong ? Record(*doc, "struct BackupEnvelope",
                                   {"schema", "created_at", "app_version", "kdf", "nonce", "ciphertext"})
                          : Record(*doc, "struct BackupEnvelope",
                                   {"schema", "created_at", "app_version", "nonce", "ciphertext"});
        BackupEnvelope env;
        env.schema = read_string(r.required("schema"));
        env.created_at = read_string(r.required("created_at"));
        env.app_version = read_string(r.required("app_version"));
        if (strong) {
            Record k(r.required("kdf"), "struct BackupKdf", {"algorithm", "opslimit", "memlimit", "salt"});
            Kdf kdf;
            kdf.algorithm = read_string(k.required("algorithm"));
            kdf.opslimit = strict_json::read_u64(k.required("opslimit"));
            kdf.memlimit = strict_json::read_u64(k.required("memlimit"));
            kdf.salt = read_string(k.required("salt"));
            // Filled exactly when the schema is the strong one; open_backup dereferences it on
            // that ground.
            env.kdf = std::move(kdf);
        }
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
    // The text has to be made before the secret in the tree is blanked below. Assigning as many
    // zeros as the secret has characters fits the string's present buffer, so the old characters
    // are overwritten in place.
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
        // A loop over a JSON object would walk its values and one over null would do nothing, so
        // anything but an array is refused first.
        if (!peers.is_array()) strict_json::invalid_type(peers, "a sequence");
        for (const auto& peer : peers) p.peers.push_back(stores::stored_peer_from_json(peer));
        return p;
    } catch (const DecodeError& e) {
        return unexpected(std::string(e.what()));
    }
}

namespace {

// The payload text of an export, after the checks every form shares.
Result<void, PairingError> render_payload(const stores::OwnIdentity& identity,
                                          const std::array<std::uint8_t, 32>& secret_key,
                                          const std::vector<stores::StoredPeer>& peers, std::string_view passphrase,
                                          std::string& plain) {
    // Counted in code points, not bytes: eleven two-byte letters make 22 bytes and are still too
    // short. The test comes before the secret is copied anywhere.
    if (count_code_points(passphrase) < MIN_BACKUP_PASSPHRASE_CHARS)
        return unexpected(
            fail("passphrase must be at least " + std::to_string(MIN_BACKUP_PASSPHRASE_CHARS) + " characters",
                 ErrorCode::ShortPhrase));

    BackupPayload payload{identity, peers};
    // Set before the secret is filled in, so every return from here on wipes it.
    WipeOnExit wipe_secret{payload.own_identity.secret};
    // The stored identity may carry an empty secret because a keystore holds it, so the text is
    // made anew from the decoded key.
    payload.own_identity.secret = base64url_encode(secret_key);
    if (payload.own_identity.secret.empty())
        return unexpected(fail("cannot back up an OwnIdentity with an empty secret — unwrap from the keystore first"));
    try {
        plain = payload.render();
    } catch (const std::exception& e) {
        // Reached, for example, when a name in the payload is not valid UTF-8.
        return unexpected(fail(std::string("payload json: ") + e.what()));
    }
    return {};
}

Result<std::string, PairingError> render_envelope(const BackupEnvelope& env) {
    try {
        return env.render();
    } catch (const std::exception& e) {
        return unexpected(fail(std::string("envelope json: ") + e.what()));
    }
}

// Argon2id v1.3, one lane, 32-byte output, the passphrase bytes as given.
bool derive_strong_key(std::string_view passphrase, const std::vector<std::uint8_t>& salt, BackupKdf kdf,
                       detail::BoxKey& out) {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure. The salt's length is tested because crypto_pwhash takes a bare pointer and reads a
    // fixed number of bytes.
    if (sodium_init() < 0 || salt.size() != crypto_pwhash_SALTBYTES) return false;
    // Fails mostly when the memory asked for cannot be had, which is why callers report a
    // derivation failure and not a wrong passphrase.
    return crypto_pwhash(out.bytes.data(), out.bytes.size(), passphrase.data(), passphrase.size(), salt.data(),
                         kdf.opslimit, static_cast<std::size_t>(kdf.memlimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

// The given cost is not tested here, but it must lie within the limits open_backup enforces, or
// the finished file is refused on reading.
Result<std::string, PairingError> seal_backup(const stores::OwnIdentity& identity, const std::array<std::uint8_t, 32>& secret_key,
                                              const std::vector<stores::StoredPeer>& peers, std::string_view passphrase,
                                              std::string created_at, BackupKdf kdf) {
    std::string plain;
    WipeOnExit wipe_plain{plain};
    if (auto made = render_payload(identity, secret_key, peers, passphrase, plain); !made)
        return unexpected(std::move(made).error());

    // A new salt for each export gives the same passphrase a different key every time.
    std::vector<std::uint8_t> salt(kBackupSaltLen);
    randombytes_buf(salt.data(), salt.size());
    detail::BoxKey key;
    if (!derive_strong_key(passphrase, salt, kdf, key)) return unexpected(fail("backup encrypt: key derivation failed"));
    // The schema is authenticated with the ciphertext, so an envelope relabelled as the other form
    // does not open.
    auto boxed = detail::box_seal(key, plain, kBackupSchemaV2);

    BackupEnvelope env;
    env.schema = std::string(kBackupSchemaV2);
    env.created_at = std::move(created_at);
    // Cost and salt go into the envelope in the clear, because a reader must repeat the derivation
    // with exactly these values.
    env.kdf = BackupEnvelope::Kdf{std::string(kBackupKdfAlgorithm), kdf.opslimit, kdf.memlimit, base64url_encode(salt)};
    env.nonce = base64url_encode(boxed.nonce);
    env.ciphertext = base64url_encode(boxed.ciphertext);
    return render_envelope(env);
}

Result<std::string, PairingError> seal_backup_v1(const stores::OwnIdentity& identity,
                                                 const std::array<std::uint8_t, 32>& secret_key,
                                                 const std::vector<stores::StoredPeer>& peers,
                                                 std::string_view passphrase, std::string created_at) {
    std::string plain;
    WipeOnExit wipe_plain{plain};
    if (auto made = render_payload(identity, secret_key, peers, passphrase, plain); !made)
        return unexpected(std::move(made).error());

    detail::BoxKey key;
    detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    auto boxed = detail::box_seal(key, plain, kBackupSchema);

    // The schema keeps its default, the first form, and kdf stays empty, so no kdf member is
    // rendered.
    BackupEnvelope env;
    env.created_at = std::move(created_at);
    env.nonce = base64url_encode(boxed.nonce);
    env.ciphertext = base64url_encode(boxed.ciphertext);
    return render_envelope(env);
}

// Only an empty passphrase is refused outright. The minimum of 12 applies to sealing; a shorter
// one here just fails to decrypt.
Result<BackupPayload, PairingError> open_backup(std::string_view envelope_json, std::string_view passphrase) {
    if (passphrase.empty()) return unexpected(fail("passphrase must not be empty", ErrorCode::EmptyPhrase));
    auto env = BackupEnvelope::parse(envelope_json);
    if (!env) return unexpected(damaged("envelope parse: " + env.error()));
    const bool strong = env->schema == kBackupSchemaV2;
    // The parser lets an unknown schema through as long as the members of the first form are
    // there, so it is turned away here.
    if (!strong && env->schema != kBackupSchema)
        return unexpected(
            damaged("unsupported backup schema: " + env->schema + " (expected " + std::string(kBackupSchema) + ")"));
    std::vector<std::uint8_t> salt;
    BackupKdf cost{};
    if (strong) {
        const auto& k = *env->kdf;
        if (k.algorithm != kBackupKdfAlgorithm)
            return unexpected(damaged("unsupported kdf algorithm: " + k.algorithm + " (expected argon2id)"));
        // These numbers come from the file and are not yet authenticated, so they are bounded
        // before any derivation spends time or memory on them. The default of 4 passes and
        // 100663296 bytes fits; 536870912 bytes, or 512 MiB, is refused.
        if (k.opslimit < kMinBackupOpslimit || k.opslimit > kMaxBackupOpslimit)
            return unexpected(damaged("kdf opslimit out of range (1-10)"));
        if (k.memlimit < kMinBackupMemlimit || k.memlimit > kMaxBackupMemlimit)
            return unexpected(damaged("kdf memlimit out of range (8-256 MiB)"));
        auto decoded = base64url_decode(k.salt);
        if (!decoded) return unexpected(damaged("salt decode: " + decoded.error()));
        if (decoded->size() != kBackupSaltLen)
            return unexpected(damaged("salt wrong length: " + std::to_string(decoded->size()) + " (expected 16)"));
        salt = std::move(*decoded);
        cost = {k.opslimit, k.memlimit};
    }
    auto nonce = base64url_decode(env->nonce);
    if (!nonce) return unexpected(damaged("nonce decode: " + nonce.error()));
    if (nonce->size() != detail::kBoxNonceLen)
        return unexpected(damaged("nonce wrong length: " + std::to_string(nonce->size()) + " (expected 24)"));
    auto ciphertext = base64url_decode(env->ciphertext);
    if (!ciphertext) return unexpected(damaged("ciphertext decode: " + ciphertext.error()));

    detail::BoxKey key;
    // The derivation must follow the same choice as the associated data passed to box_open; mixing
    // the forms fails the tag check.
    if (!strong) detail::derive_box_key(kBackupKeyLabel, passphrase, key);
    else if (!derive_strong_key(passphrase, salt, cost, key)) return unexpected(fail("key derivation failed"));
    auto plain = detail::box_open(key, *nonce, *ciphertext, strong ? kBackupSchemaV2 : kBackupSchema);
    // A failed tag cannot tell a wrong key from altered bytes, so one text covers both.
    if (!plain) return unexpected(fail("wrong passphrase or corrupted backup", ErrorCode::WrongPhrase));
    // Set before parsing, so the decrypted text is wiped even when it turns out malformed.
    WipeOnExit wipe_plain{*plain};
    auto payload = BackupPayload::parse(*plain);
    if (!payload) return unexpected(damaged("payload parse: " + payload.error()));
    return std::move(payload).value();
}

}  // namespace yol::identity

namespace yol::identity {

// Changes nothing and stops at the first fault, so the text names one problem even if there are
// several. An empty peer list passes.
Result<void, std::string> check_backup_payload(const BackupPayload& payload) {
    const auto reject = [](std::string why) { return unexpected("backup rejected: " + std::move(why)); };
    const stores::OwnIdentity& id = payload.own_identity;
    auto pub = base64url_decode(id.public_key);
    if (!pub) return reject("own_identity.public base64: " + pub.error());
    if (pub->size() != crypto_scalarmult_BYTES)
        return reject("own_identity.public is " + std::to_string(pub->size()) + " bytes (expected 32)");
    if (id.secret.empty()) return reject("own_identity.secret is missing");
    auto secret = base64url_decode(id.secret);
    if (!secret) return reject("own_identity.secret base64: " + secret.error());
    // Set before the length test, so a secret of the wrong size is wiped as well.
    WipeBytes wipe{*secret};
    if (secret->size() != crypto_scalarmult_SCALARBYTES)
        return reject("own_identity.secret is " + std::to_string(secret->size()) + " bytes (expected 32)");
    std::array<std::uint8_t, crypto_scalarmult_BYTES> derived{};
    // Recomputes the public key from the secret and compares it with the stated one. Both lengths
    // were tested above because these calls read 32 bytes through bare pointers.
    const bool derived_ok = crypto_scalarmult_base(derived.data(), secret->data()) == 0;
    const bool match = derived_ok && sodium_memcmp(derived.data(), pub->data(), derived.size()) == 0;
    if (!match) return reject("own_identity.secret does not belong to own_identity.public");

    for (std::size_t i = 0; i < payload.peers.size(); ++i) {
        const stores::StoredPeer& peer = payload.peers[i];
        // Counted from 1 for the reader: a fault at index 0 is reported as peer 1.
        const std::string which = "peer " + std::to_string(i + 1) + ": ";
        auto key = base64url_decode(peer.static_pk);
        if (!key) return reject(which + "static_pk base64: " + key.error());
        if (key->size() != 32) return reject(which + "static_pk is " + std::to_string(key->size()) + " bytes (expected 32)");
        // The id must be exactly the 64 hex characters of the 32-byte key, as hex_encode writes
        // them. Peers are looked up by such ids, as wrap_for_peer does, so a mismatched one would
        // not be found by its key.
        if (peer.id != hex_encode(*key)) return reject(which + "id does not match its static_pk");
    }
    return {};
}

}  // namespace yol::identity
