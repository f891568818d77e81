// Remembered chat keys in the desktop Secret Service, as hex text under the schema
// "com.brightfold.yol.ChatKey" with the attributes "own" and "peer".

#include <libsecret/secret.h>
#include <sodium.h>

#include "bounded_call.hpp"
#include "secret_schema.hpp"
#include "yol/base/encoding.hpp"
#include "yol/identity/chat_keys.hpp"
#include "yol/identity/identity.hpp"

namespace yol::identity {

namespace {

// Built once on first use and kept until the program ends, so a worker that outlives its caller's
// deadline can still use the pointer.
const SecretSchema* chat_key_schema() {
    static const SecretSchema schema = string_schema("com.brightfold.yol.ChatKey", {"own", "peer"});
    return &schema;
}

// Takes ownership of the error. The message is copied before the error that holds it is freed, and
// a null error gives a general text.
std::string take_error(GError* error) {
    std::string why = error && error->message ? error->message : "keystore error";
    if (error) g_error_free(error);
    return "keystore: " + why;
}

// Says only that the deadline passed. A store or removal may still have taken effect in the
// service.
const std::string kNoAnswer = "keystore did not answer in time";

class SecretServiceChatKeys final : public ChatKeyStore {
public:
    explicit SecretServiceChatKeys(std::chrono::milliseconds limit) : limit_(limit) {}

    // A lookup that nothing matches answers without an error only when a service runs.
    bool available() override {
        // There are two ways to fail: an empty optional when the deadline passes, and false when
        // libsecret reports an error. Both count as unavailable.
        auto ok = run_bounded<bool>(
            [](GCancellable* cancel) {
                GError* error = nullptr;
                gchar* text = secret_password_lookup_sync(chat_key_schema(), cancel, &error, "own", "", "peer", "",
                                                          nullptr);
                // The text itself does not matter, since a match also shows that the service
                // answers; it only has to be freed.
                if (text) secret_password_free(text);
                if (error) {
                    g_error_free(error);
                    return false;
                }
                return true;
            },
            limit_);
        return ok && *ok;
    }

    Result<void, std::string> put(std::string_view own_hex, std::string_view peer_hex, const Key32& key) override {
        // Owned copies, because the worker may still run after this call has returned and the
        // caller's views have gone.
        std::string own(own_hex), peer(peer_hex);
        std::string text = hex_encode(key);
        using Out = Result<void, std::string>;
        // The lambda is mutable so that it can wipe its own captured copy of the hex text.
        auto done = run_bounded<Out>(
            [own, peer, text](GCancellable* cancel) mutable -> Out {
                GError* error = nullptr;
                gboolean ok = secret_password_store_sync(chat_key_schema(), SECRET_COLLECTION_DEFAULT, "YOL chat key",
                                                         text.c_str(), cancel, &error, "own", own.c_str(), "peer",
                                                         peer.c_str(), nullptr);
                // Wiped before the outcome is looked at, so each return below comes after it. This
                // copy is the worker's; the caller's is wiped separately after the wait, even when
                // the deadline has passed.
                sodium_memzero(text.data(), text.size());
                if (error) return unexpected(take_error(error));
                if (!ok) return unexpected(std::string("keystore: the key was not stored"));
                return {};
            },
            limit_);
        sodium_memzero(text.data(), text.size());
        if (!done) return unexpected(kNoAnswer);
        // The outer optional was checked above; what is handed on is the worker's own Result,
        // which may still be an error.
        return std::move(*done);
    }

    Result<std::optional<Key32>, std::string> get(std::string_view own_hex, std::string_view peer_hex) override {
        std::string own(own_hex), peer(peer_hex);
        using Out = Result<std::optional<Key32>, std::string>;
        // The result has three layers: an empty outer optional means no answer in time, a failed
        // Result means a keystore error or a malformed entry, and an empty inner optional means no
        // such key.
        auto found = run_bounded<Out>(
            [own, peer](GCancellable* cancel) -> Out {
                GError* error = nullptr;
                gchar* text = secret_password_lookup_sync(chat_key_schema(), cancel, &error, "own", own.c_str(),
                                                          "peer", peer.c_str(), nullptr);
                // Must be tested before the null check below, because a failed lookup gives no
                // text either and would pass for a missing key.
                if (error) {
                    if (text) secret_password_free(text);
                    return unexpected(take_error(error));
                }
                if (!text) return std::optional<Key32>{};
                Key32 key;
                // 32 bytes are 64 hex digits. The length is tested first, so hex_decode_into only
                // sees text that fits the key, and a value returned from it means failure.
                const bool ok = std::strlen(text) == 2 * kKeyLen && !hex_decode_into(text, key).has_value();
                secret_password_free(text);  // libsecret wipes it
                if (!ok) {
                    // A decode that failed midway may already have written some of the bytes.
                    sodium_memzero(key.data(), key.size());
                    return unexpected(std::string("keystore entry is not a 32-byte key"));
                }
                return std::optional<Key32>{key};
            },
            limit_);
        if (!found) return unexpected(kNoAnswer);
        return std::move(*found);
    }

    Result<void, std::string> remove(std::string_view own_hex, std::string_view peer_hex) override {
        std::string own(own_hex), peer(peer_hex);
        using Out = Result<void, std::string>;
        auto done = run_bounded<Out>(
            [own, peer](GCancellable* cancel) -> Out {
                GError* error = nullptr;
                // The returned flag is ignored, as it is also false when nothing matched. Only an
                // error counts, so removing a missing key succeeds.
                secret_password_clear_sync(chat_key_schema(), cancel, &error, "own", own.c_str(), "peer", peer.c_str(),
                                           nullptr);
                if (error) return unexpected(take_error(error));
                return {};
            },
            limit_);
        if (!done) return unexpected(kNoAnswer);
        return std::move(*done);
    }

private:
    // Applies to each call separately, not to a series of them.
    std::chrono::milliseconds limit_;
};

}  // namespace

// The limit is how long a caller may be held up by a single operation, including any unlock prompt
// it raises.
std::shared_ptr<ChatKeyStore> make_secret_service_chat_key_store(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceChatKeys>(limit);
}

}  // namespace yol::identity
