// Chat keys the user chose to remember on this device, kept in the desktop keystore (never
// the phrase, never a file). An entry belongs to one own identity and one peer, both as
// public key hex.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"

namespace yol::identity {

class ChatKeyStore {
public:
    virtual ~ChatKeyStore() = default;
    // True when a keystore answers right now.
    virtual bool available() = 0;
    virtual Result<void, std::string> put(std::string_view own_hex, std::string_view peer_hex, const Key32& key) = 0;
    // nullopt when nothing is kept for the pair.
    virtual Result<std::optional<Key32>, std::string> get(std::string_view own_hex, std::string_view peer_hex) = 0;
    // Removing an entry that is not there succeeds.
    virtual Result<void, std::string> remove(std::string_view own_hex, std::string_view peer_hex) = 0;
};

// No keystore: never available, every call fails with kNoKeystoreText.
class NoChatKeyStore final : public ChatKeyStore {
public:
    bool available() override { return false; }
    Result<void, std::string> put(std::string_view, std::string_view, const Key32&) override;
    Result<std::optional<Key32>, std::string> get(std::string_view, std::string_view) override;
    Result<void, std::string> remove(std::string_view, std::string_view) override;
};

// The desktop Secret Service (libsecret); each call bounded by `limit`.
std::shared_ptr<ChatKeyStore> make_secret_service_chat_key_store(std::chrono::milliseconds limit = std::chrono::seconds(4));

}  // namespace yol::identity
