// The keystores of the system the program runs on, chosen at build time.
#pragma once

#include <memory>

#include "yol/identity/chat_keys.hpp"
#include "yol/identity/identity.hpp"

namespace yol::identity {

// Windows' Credential Manager: one generic credential of the user's per identity, and per pair
// for chat keys. Windows only.
std::shared_ptr<Keystore> make_credential_manager_keystore();
std::shared_ptr<ChatKeyStore> make_credential_manager_chat_key_store();

// This system's keystore: Credential Manager on Windows, the Secret Service where it is built
// in, else none (keys then stay in the file).
std::shared_ptr<Keystore> make_os_keystore();
std::shared_ptr<ChatKeyStore> make_os_chat_key_store();

}  // namespace yol::identity
