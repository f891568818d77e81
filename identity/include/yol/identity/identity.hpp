// The installation's long-term X25519 key pair and the keystore that may hold its
// secret half.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yol/base/error.hpp"
#include "yol/base/keys.hpp"
#include "yol/stores/peer_store.hpp"
#include "yol/base/result.hpp"

namespace yol::identity {

inline constexpr std::string_view kNoKeystoreText = "OS keystore not available on this platform";

// Per-user storage for the identity's secret key.
class Keystore {
public:
    virtual ~Keystore() = default;
    // Hands a newly generated secret key to the store. True only when the store took it;
    // the identity is then written with an empty `secret`.
    virtual bool store_secret(const stores::OwnIdentity& identity, const Key32& secret) = 0;
    // The secret key of an identity whose `secret` is empty, or an error text.
    virtual Result<Key32, std::string> load_secret(const stores::OwnIdentity& identity) = 0;
};

// No keystore: nothing is stored, every load fails with kNoKeystoreText.
class NoKeystore final : public Keystore {
public:
    bool store_secret(const stores::OwnIdentity&, const Key32&) override { return false; }
    Result<Key32, std::string> load_secret(const stores::OwnIdentity&) override;
};

// The desktop Secret Service (libsecret). Every call is bounded by `limit`; a service that
// does not answer in time counts as absent, so a hidden unlock prompt never blocks a command.
// An entry is named after the identity's `public` text.
std::shared_ptr<Keystore> make_secret_service_keystore(std::chrono::milliseconds limit = std::chrono::seconds(4));

// Fills an empty slot with a fresh identity (name and device as given, key handed to the
// keystore when it takes it) and returns the key pair; an existing identity is only decoded.
// Errors are Internal.
Result<KeyPair, PairingError> ensure_identity(std::optional<stores::OwnIdentity>& slot, std::string_view name,
                                              std::string_view device, Keystore& keystore);

// The key pair of a stored identity; an empty `secret` is fetched from the keystore.
Result<KeyPair, PairingError> decode_identity(const stores::OwnIdentity& identity, Keystore& keystore);

}  // namespace yol::identity
