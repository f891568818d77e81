// The identity key and remembered chat keys in Windows' Credential Manager: generic
// credentials of the signed-in user, the key's 32 bytes as the blob. Local calls that answer
// at once, so nothing is bounded in time here.
#include <windows.h>
#include <wincred.h>

#include <sodium.h>

#include <string>
#include <system_error>

#include "yol/base/system_text.hpp"
#include "yol/identity/os_keystore.hpp"

namespace yol::identity {

namespace {

// Names are ASCII (hex and base64url texts).
std::wstring wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The public key text is part of the name, so each identity has its own credential, and storing
// the same identity again lands on the same entry.
std::wstring identity_target(std::string_view public_text) { return wide("com.brightfold.yol.Identity/" + std::string(public_text)); }

// Order matters: the own key comes first, so swapping the two texts names a different credential.
// put, get and remove all build their name here and would miss each other's entries if one
// differed.
std::wstring chat_key_target(std::string_view own_hex, std::string_view peer_hex) {
    return wide("com.brightfold.yol.ChatKey/" + std::string(own_hex) + "/" + std::string(peer_hex));
}

// The error code belongs to the thread and the next Windows call may replace it, so call this
// before making another one.
std::string last_error_text() {
    return "keystore: " + system_error_message(static_cast<int>(::GetLastError()));
}

// CredWriteW creates the credential or overwrites one with the same name and type, so writing
// twice leaves only the later key.
Result<void, std::string> write_key(const std::wstring& target, const wchar_t* comment, const Key32& key) {
    // The blob field takes a pointer to non-const bytes, so the key goes through a local copy,
    // which is wiped below.
    Key32 blob = key;
    // Zeroed first, so the fields not set here reach Windows as null or 0.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(target.c_str());
    cred.Comment = const_cast<wchar_t*>(comment);
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.data();
    // Follows the user's roaming profile, as the data folder beside it does.
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    // The outcome is kept in a variable so that the wipe runs on success and failure alike.
    const BOOL ok = ::CredWriteW(&cred, 0);
    sodium_memzero(blob.data(), blob.size());
    if (!ok) return unexpected(last_error_text());
    return {};
}

// nullopt when no credential has that name.
Result<std::optional<Key32>, std::string> read_key(const std::wstring& target) {
    PCREDENTIALW cred = nullptr;
    // Windows allocates cred only when the read succeeds, so the two returns inside this branch
    // have nothing to free.
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
        // A missing credential is a normal answer: the Result succeeds and holds an empty
        // optional. Other codes become errors.
        if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<Key32>{};
        return unexpected(last_error_text());
    }
    // Stays empty when the blob has the wrong size. A 31-byte blob, for example, skips the copy,
    // is still wiped and freed, and only then gives the error below.
    std::optional<Key32> key;
    if (cred->CredentialBlobSize == kKeyLen) {
        key.emplace();
        std::copy(cred->CredentialBlob, cred->CredentialBlob + kKeyLen, key->begin());
    }
    // Must come before CredFree, after which the memory is no longer ours to touch.
    if (cred->CredentialBlobSize) sodium_memzero(cred->CredentialBlob, cred->CredentialBlobSize);
    ::CredFree(cred);
    if (!key) return unexpected(std::string("keystore entry is not a 32-byte key"));
    return key;
}

// Deleting a name that does not exist counts as success, so a repeated removal is harmless.
Result<void, std::string> delete_key(const std::wstring& target) {
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND)
        return unexpected(last_error_text());
    return {};
}

class CredentialManagerKeystore final : public Keystore {
public:
    bool store_secret(const stores::OwnIdentity& identity, const Key32& secret) override {
        // The error text is dropped here. On false, ensure_identity keeps the secret in the
        // identity record instead.
        return write_key(identity_target(identity.public_key), L"YOL identity key", secret).has_value();
    }

    Result<Key32, std::string> load_secret(const stores::OwnIdentity& identity) override {
        auto found = read_key(identity_target(identity.public_key));
        if (!found) return unexpected(std::move(found).error());
        // Here a missing entry is an error, unlike in the chat key store, where get passes the
        // empty optional on.
        if (!*found) return unexpected(std::string("keystore holds no key for this identity"));
        // The first star opens the Result and the second the optional; both were checked above.
        return **found;
    }
};

class CredentialManagerChatKeys final : public ChatKeyStore {
public:
    // The Credential Manager is part of every Windows session.
    bool available() override { return true; }
    Result<void, std::string> put(std::string_view own_hex, std::string_view peer_hex, const Key32& key) override {
        return write_key(chat_key_target(own_hex, peer_hex), L"YOL chat key", key);
    }
    Result<std::optional<Key32>, std::string> get(std::string_view own_hex, std::string_view peer_hex) override {
        return read_key(chat_key_target(own_hex, peer_hex));
    }
    Result<void, std::string> remove(std::string_view own_hex, std::string_view peer_hex) override {
        return delete_key(chat_key_target(own_hex, peer_hex));
    }
};

}  // namespace

std::shared_ptr<Keystore> make_credential_manager_keystore() { return std::make_shared<CredentialManagerKeystore>(); }

std::shared_ptr<ChatKeyStore> make_credential_manager_chat_key_store() {
    return std::make_shared<CredentialManagerChatKeys>();
}

}  // namespace yol::identity
