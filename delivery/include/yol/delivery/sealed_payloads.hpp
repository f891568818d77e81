// Relay payloads sealed with the pair key (identity/pair_key.hpp), so a relay sees only their
// sizes and times. The one place payloads are sealed for a recipient and opened in the drain.
//
// The sealed form, bytes:
//   "YSP1" (4 ASCII bytes) || nonce (24 random bytes) || ciphertext || tag (16 bytes)
// where ciphertext || tag = XChaCha20-Poly1305-IETF(pair key, nonce, AD, payload) and
//   AD = "yol sealed relay payload v1" (27 ASCII bytes) || sender public key (32) || recipient public key (32).
// The payload is one of the JSON payloads a device writes; its "type" is inside, authenticated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yol/app/state.hpp"
#include "yol/base/error_code.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/delivery/relay_payloads.hpp"
#include "yol/identity/pair_key.hpp"
#include "yol/stores/peer_store.hpp"

namespace yol::delivery {

inline constexpr std::string_view kSealedMagic = "YSP1";
inline constexpr std::string_view kSealedAdLabel = "yol sealed relay payload v1";
inline constexpr std::size_t kSealedNonceLen = 24;
inline constexpr std::size_t kSealedTagLen = 16;
inline constexpr std::size_t kSealedOverhead = kSealedMagic.size() + kSealedNonceLen + kSealedTagLen;

// Pure form: `nonce` is given (tests); seal_payload draws a fresh one.
std::vector<std::uint8_t> seal_payload_with_nonce(const identity::PairKey& key, const Key32& sender,
                                                  const Key32& recipient, std::span<const std::uint8_t> payload,
                                                  std::span<const std::uint8_t, kSealedNonceLen> nonce);
std::vector<std::uint8_t> seal_payload(const identity::PairKey& key, const Key32& sender, const Key32& recipient,
                                       std::span<const std::uint8_t> payload);
bool looks_sealed(std::span<const std::uint8_t> content);
// nullopt when it is not the sealed form or does not open (wrong key, sender, recipient or tag).
std::optional<std::vector<std::uint8_t>> open_payload(const identity::PairKey& key, const Key32& sender,
                                                      const Key32& recipient, std::span<const std::uint8_t> sealed);

// How relay payloads leave for one peer: sealed when it said it opens them, as they are
// otherwise (a peer that never said so reads only the plain forms).
class PayloadWrap {
public:
    static PayloadWrap plain() { return PayloadWrap(); }
    static PayloadWrap sealed(identity::PairKey key, const Key32& own, const Key32& peer) {
        return PayloadWrap(std::move(key), own, peer);
    }
    bool seals() const { return key_.has_value(); }
    std::vector<std::uint8_t> wrap(std::string_view payload) const;
    // The largest payload that still fits one envelope once wrapped.
    std::size_t room() const { return seals() ? kMaxSingleEnvelope - kSealedOverhead : kMaxSingleEnvelope; }

private:
    PayloadWrap() = default;
    PayloadWrap(identity::PairKey key, const Key32& own, const Key32& peer) : key_(std::move(key)), own_(own), peer_(peer) {}
    std::optional<identity::PairKey> key_;
    Key32 own_{}, peer_{};
};

enum class SealChoice {
    AsPeerReads,  // sealed only when the peer said it opens sealed payloads
    Always,       // announcements and notices: an older peer discards them unread
};

// For the paired peer `recipient`. Errors: the lock's (BrokenLock) or the identity's, "unknown
// peer: {}" and "{name} removed this pairing" (UnknownPeer: the peer removed it on its side), and
// "no pair key with this peer" (Damaged: its stored key is of low order).
Result<PayloadWrap, yol::Error> wrap_for_peer(app::PeerState& peers, const Key32& recipient,
                                               SealChoice choice = SealChoice::AsPeerReads);

// "{name} removed this pairing" when the peer removed it on its side; nullopt otherwise.
std::optional<std::string> removed_text(const stores::StoredPeer& peer);

// Reads fetched envelopes for the drain: a sealed one is opened with its sender's pair key
// (derived once per sender); one that does not open, or comes from a device that is not paired,
// reads as Junk. A plain one is classified as it is (announcements and notices only count sealed).
class PayloadReader {
public:
    PayloadReader(std::optional<KeyPair> own, const stores::PeerStore& peers);
    RelayPayload read(std::span<const std::uint8_t> content, const std::string& sender_hex);
    // The plain payload inside a sealed envelope from a paired sender; nullopt when it is not
    // sealed, or does not open.
    std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> content, const std::string& sender_hex);

private:
    std::optional<KeyPair> own_;
    std::map<std::string, Key32, std::less<>> paired_;  // id -> static key
    std::map<std::string, std::optional<identity::PairKey>, std::less<>> keys_;
};

}  // namespace yol::delivery
