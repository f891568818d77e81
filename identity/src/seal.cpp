/*
 * Encrypts a text under a phrase into a small JSON document and opens it again. Sealing and
 * unsealing both hash kSealKeyLabel with the phrase and authenticate kSealSchema as associated
 * data, so changing either constant makes existing sealed texts unreadable. Unsealing checks the
 * document's shape before it derives the key, which lets it report a malformed document as Damaged
 * and a failed decryption as WrongPhrase.
 */
#include "yol/identity/seal.hpp"

#include <nlohmann/json.hpp>

#include "phrase_box.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/strict_json.hpp"

namespace yol::identity {

namespace {

// Shown as "internal bug: {}"; the code tells what it was.
PairingError fail(std::string msg, ErrorCode code = ErrorCode::Internal) {
    return PairingError::internal(std::move(msg), code);
}

// A sealed text that does not decode as one.
PairingError damaged(std::string msg) { return fail(std::move(msg), ErrorCode::Damaged); }

const char* kEmptyPhrase = "seal phrase must not be empty";

// A string member, or nullptr when absent or of another type.
const std::string* string_member(const strict_json::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    // Points into obj, so the document must outlive the pointer.
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::array<std::uint8_t, 32> derive_seal_key(std::string_view phrase) {
    detail::BoxKey key;
    detail::derive_box_key(kSealKeyLabel, phrase, key);
    // Returns a copy. The BoxKey wipes only its own bytes, so wiping the returned array is up to
    // the caller.
    return key.bytes;
}

Result<std::string, PairingError> seal_vault(std::string_view inner, std::string_view phrase) {
    // Without a phrase the key would depend on the label alone.
    if (phrase.empty()) return unexpected(fail(kEmptyPhrase, ErrorCode::EmptyPhrase));
    detail::BoxKey key;
    detail::derive_box_key(kSealKeyLabel, phrase, key);
    auto boxed = detail::box_seal(key, inner, kSealSchema);

    // nlohmann::json keeps members sorted, which is the written order.
    nlohmann::json doc = {
        {"ciphertext", base64url_encode(boxed.ciphertext)},
        {"nonce", base64url_encode(boxed.nonce)},
        {"schema", std::string(kSealSchema)},
    };
    // dump can throw, and callers expect a Result, so an exception is turned into an error here.
    try {
        return doc.dump();
    } catch (const std::exception& e) {
        return unexpected(fail(std::string("seal json: ") + e.what()));
    }
}

Result<std::string, PairingError> unseal_vault(std::string_view sealed, std::string_view phrase) {
    if (phrase.empty()) return unexpected(fail(kEmptyPhrase, ErrorCode::EmptyPhrase));
    auto doc = strict_json::parse(sealed);
    if (!doc) return unexpected(damaged("sealed json parse: " + doc.error()));

    // JSON that is not an object, such as an array, is reported the same way as a missing schema.
    const std::string* schema = doc->is_object() ? string_member(*doc, "schema") : nullptr;
    if (!schema) return unexpected(damaged("missing schema in sealed json"));
    if (*schema != kSealSchema) return unexpected(damaged("unsupported seal schema: " + *schema));
    const std::string* nonce_text = string_member(*doc, "nonce");
    if (!nonce_text) return unexpected(damaged("missing nonce in sealed json"));
    const std::string* ct_text = string_member(*doc, "ciphertext");
    if (!ct_text) return unexpected(damaged("missing ciphertext in sealed json"));

    auto nonce = base64url_decode(*nonce_text);
    if (!nonce) return unexpected(damaged("nonce b64: " + nonce.error()));
    auto ciphertext = base64url_decode(*ct_text);
    if (!ciphertext) return unexpected(damaged("ciphertext b64: " + ciphertext.error()));
    // box_open refuses a wrong nonce length too, but its nullopt would be reported below as a
    // wrong phrase.
    if (nonce->size() != detail::kBoxNonceLen)
        return unexpected(damaged("seal nonce wrong length: " + std::to_string(nonce->size())));

    detail::BoxKey key;
    detail::derive_box_key(kSealKeyLabel, phrase, key);
    auto plain = detail::box_open(key, *nonce, *ciphertext, kSealSchema);
    // Authentication fails alike for a wrong phrase and for altered bytes, so the message names
    // both.
    if (!plain) return unexpected(fail("seal decrypt failed: wrong phrase or tampered", ErrorCode::WrongPhrase));
    // utf8_error gives an empty text for valid UTF-8. Otherwise the decrypted bytes are wiped
    // before they are dropped.
    if (auto why = utf8_error(*plain); !why.empty()) {
        sodium_memzero(plain->data(), plain->size());
        return unexpected(damaged("sealed plaintext not UTF-8: " + why));
    }
    return std::move(*plain);
}

// Looks only at the schema and needs no phrase. A document with the right schema but no nonce
// gives true here and still fails in unseal_vault.
bool is_sealed(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc || !doc->is_object()) return false;
    const std::string* schema = string_member(*doc, "schema");
    return schema && *schema == kSealSchema;
}

}  // namespace yol::identity
