// Which keystore this build speaks to.
#include "yol/identity/os_keystore.hpp"

namespace yol::identity {

// Fails instead of pretending to succeed, so a caller cannot take the key for remembered.
Result<void, std::string> NoChatKeyStore::put(std::string_view, std::string_view, const Key32&) {
    return unexpected(std::string(kNoKeystoreText));
}
// An error, not an empty optional, which would mean that a working store holds no such key.
Result<std::optional<Key32>, std::string> NoChatKeyStore::get(std::string_view, std::string_view) {
    return unexpected(std::string(kNoKeystoreText));
}
Result<void, std::string> NoChatKeyStore::remove(std::string_view, std::string_view) {
    return unexpected(std::string(kNoKeystoreText));
}

// The choice is made at compile time. Windows is tested first, so YOL_SECRET_SERVICE changes
// nothing there.
std::shared_ptr<Keystore> make_os_keystore() {
#if defined(_WIN32)
    return make_credential_manager_keystore();
#elif defined(YOL_SECRET_SERVICE)
    return make_secret_service_keystore();
#else
    return std::make_shared<NoKeystore>();
#endif
}

// Keep these branches in step with make_os_keystore, so both kinds of key go to the same system
// store.
std::shared_ptr<ChatKeyStore> make_os_chat_key_store() {
#if defined(_WIN32)
    return make_credential_manager_chat_key_store();
#elif defined(YOL_SECRET_SERVICE)
    return make_secret_service_chat_key_store();
#else
    return std::make_shared<NoChatKeyStore>();
#endif
}

}  // namespace yol::identity
