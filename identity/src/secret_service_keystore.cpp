// The identity's secret key in the desktop Secret Service, every call bounded in time.
#include <map>
#include <mutex>

#include <libsecret/secret.h>
#include <sodium.h>

#include "yol/base/encoding.hpp"
#include "bounded_call.hpp"
#include "secret_schema.hpp"
#include "yol/identity/identity.hpp"

namespace yol::identity {

namespace {

const SecretSchema* identity_schema() {
    static const SecretSchema schema = string_schema("com.brightfold.yol.Identity", {"public"});
    // The static local is built on the first call and lasts until the program ends, so the
    // returned pointer stays valid during any libsecret call that uses it.
    return &schema;
}

class SecretServiceKeystore final : public Keystore {
public:
    explicit SecretServiceKeystore(std::chrono::milliseconds limit) : limit_(limit) {}
    ~SecretServiceKeystore() override {
        // Cached keys are overwritten before the map frees its memory.
        for (auto& [_, key] : cache_) sodium_memzero(key.data(), key.size());
    }

    bool store_secret(const stores::OwnIdentity& identity, const Key32& secret) override {
        std::string pub = identity.public_key;
        std::string text = base64url_encode(secret);
        // The job captures copies of pub and text and refers to no local of this method. It must
        // be mutable to wipe its own copy of the encoded key.
        auto stored = run_bounded<bool>(
            [pub, text](GCancellable* cancel) mutable {
                GError* error = nullptr;
                gboolean ok = secret_password_store_sync(identity_schema(), SECRET_COLLECTION_DEFAULT,
                                                         "YOL identity key", text.c_str(), cancel, &error,
                                                         "public", pub.c_str(), nullptr);
                sodium_memzero(text.data(), text.size());
                if (error) g_error_free(error);
                return ok == TRUE;
            },
            limit_);
        sodium_memzero(text.data(), text.size());
        // An empty result means the limit passed, and false means the service did not store the
        // key. Either way the cache stays as it was.
        if (!stored || !*stored) return false;
        remember(pub, secret);
        return true;
    }

    Result<Key32, std::string> load_secret(const stores::OwnIdentity& identity) override {
        {
            std::lock_guard l(m_);
            // A hit returns without contacting the service, so the time limit plays no part.
            if (auto it = cache_.find(identity.public_key); it != cache_.end()) return it->second;
        }
        std::string pub = identity.public_key;
        using Lookup = Result<Key32, std::string>;
        auto found = run_bounded<Lookup>(
            [pub](GCancellable* cancel) -> Lookup {
                GError* error = nullptr;
                gchar* text = secret_password_lookup_sync(identity_schema(), cancel, &error, "public", pub.c_str(),
                                                          nullptr);
                // libsecret returns null both for a failure and for a missing entry, so the error
                // has to be looked at first to tell them apart.
                if (error) {
                    std::string why = error->message ? error->message : "keystore error";
                    g_error_free(error);
                    if (text) secret_password_free(text);
                    return unexpected("keystore: " + why);
                }
                if (!text) return unexpected(std::string("keystore holds no key for this identity"));
                auto bytes = base64url_decode(text);
                secret_password_free(text);
                // The copy below trusts the decoded size. A longer entry would write past the end
                // of the 32-byte array, and a shorter one would leave part of it unset.
                if (!bytes || bytes->size() != kKeyLen) {
                    if (bytes) sodium_memzero(bytes->data(), bytes->size());
                    return unexpected(std::string("keystore entry is not a 32-byte key"));
                }
                Key32 key;
                std::copy(bytes->begin(), bytes->end(), key.begin());
                sodium_memzero(bytes->data(), bytes->size());
                return key;
            },
            limit_);
        // The outer result tells whether an answer came in time, the inner one what the answer
        // was.
        if (!found) return unexpected(std::string("keystore did not answer in time"));
        // Failures are not cached, so the next load asks the service again.
        if (*found) remember(pub, **found);
        return std::move(*found);
    }

private:
    // Later reads of the same identity need no D-Bus round trip, which would otherwise
    // run under the peer store lock on every command.
    void remember(const std::string& pub, const Key32& key) {
        // The mutex covers map access alone and is not held during a keystore call. Two loads that
        // both miss may therefore both ask the service, and the later one writes over the entry.
        std::lock_guard l(m_);
        cache_[pub] = key;
    }

    std::chrono::milliseconds limit_;
    std::mutex m_;
    std::map<std::string, Key32> cache_;
};

}  // namespace

std::shared_ptr<Keystore> make_secret_service_keystore(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceKeystore>(limit);
}

}  // namespace yol::identity
