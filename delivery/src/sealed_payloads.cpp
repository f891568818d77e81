/*
 * Encrypts relay payloads between two paired devices and turns received ones back into classified
 * payloads. Going out, wrap_for_peer settles on a plain or a sealed wrap for one recipient, and
 * PayloadWrap::wrap then applies it through seal_payload, which draws a random nonce. Coming in,
 * PayloadReader::read tests for the magic, opens the content with the pair key of the named sender
 * and classifies what comes out. Sealing and opening must name sender and recipient in the same
 * roles, because both keys are authenticated along with the ciphertext.
 */
#include "yol/delivery/sealed_payloads.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "yol/app/identity_access.hpp"
#include "yol/app/peer_keys.hpp"
#include "yol/base/encoding.hpp"

namespace yol::delivery {

namespace {

// The pair key is the same in both directions, so the order of the keys is what ties a payload to
// its direction: one sealed from A to B does not open as one from B to A. All three parts have
// fixed lengths, so they need no separators.
std::array<std::uint8_t, kSealedAdLabel.size() + 2 * kKeyLen> associated_data(const Key32& sender, const Key32& recipient) {
    std::array<std::uint8_t, kSealedAdLabel.size() + 2 * kKeyLen> ad{};
    auto at = std::copy(kSealedAdLabel.begin(), kSealedAdLabel.end(), ad.begin());
    at = std::copy(sender.begin(), sender.end(), at);
    std::copy(recipient.begin(), recipient.end(), at);
    return ad;
}

// Gives nullopt for a missing identity, undecodable text or a wrong length. PayloadReader compares
// the result with a real key, and an empty optional never equals one.
std::optional<yol::Key32> own_public(const stores::PeerStore& s) {
    if (!s.own_identity) return std::nullopt;
    auto bytes = base64url_decode(s.own_identity->public_key);
    if (!bytes || bytes->size() != kKeyLen) return std::nullopt;
    Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

// The caller answers for the nonce: under one key it must never serve two different payloads, or
// the cipher loses its secrecy. The nonce travels in the clear, between the magic and the
// ciphertext.
std::vector<std::uint8_t> seal_payload_with_nonce(const identity::PairKey& key, const Key32& sender,
                                                  const Key32& recipient, std::span<const std::uint8_t> payload,
                                                  std::span<const std::uint8_t, kSealedNonceLen> nonce) {
    const auto ad = associated_data(sender, recipient);
    // The cipher writes the payload plus a 16-byte tag behind magic and nonce, so kSealedOverhead
    // has to count all three. A payload of 100 bytes makes it write 116.
    std::vector<std::uint8_t> out(kSealedOverhead + payload.size());
    auto at = std::copy(kSealedMagic.begin(), kSealedMagic.end(), out.begin());
    at = std::copy(nonce.begin(), nonce.end(), at);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(&*at, &written, payload.data(), payload.size(), ad.data(), ad.size(),
                                               nullptr, nonce.data(), key.bytes().data());
    out.resize(kSealedMagic.size() + kSealedNonceLen + written);
    return out;
}

std::vector<std::uint8_t> seal_payload(const identity::PairKey& key, const Key32& sender, const Key32& recipient,
                                       std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, kSealedNonceLen> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return seal_payload_with_nonce(key, sender, recipient, payload, nonce);
}

// Needs no key and proves nothing about authenticity; only open_payload can. The size test comes
// first so that the comparison stays inside the content, and an empty payload, sealed to exactly
// kSealedOverhead bytes, still passes.
bool looks_sealed(std::span<const std::uint8_t> content) {
    return content.size() >= kSealedOverhead &&
           std::equal(kSealedMagic.begin(), kSealedMagic.end(), content.begin());
}

std::optional<std::vector<std::uint8_t>> open_payload(const identity::PairKey& key, const Key32& sender,
                                                      const Key32& recipient, std::span<const std::uint8_t> sealed) {
    if (!looks_sealed(sealed)) return std::nullopt;
    const auto ad = associated_data(sender, recipient);
    const auto nonce = sealed.subspan(kSealedMagic.size(), kSealedNonceLen);
    const auto box = sealed.subspan(kSealedMagic.size() + kSealedNonceLen);
    // The size test in looks_sealed keeps this subtraction from wrapping around on short input.
    std::vector<std::uint8_t> out(box.size() - kSealedTagLen);
    unsigned long long written = 0;
    // A wrong key, swapped roles or one changed byte all fail the tag check alike, and nothing of
    // the output is handed on.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, box.data(), box.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.bytes().data()) != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::vector<std::uint8_t> PayloadWrap::wrap(std::string_view payload) const {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (!key_) return {bytes.begin(), bytes.end()};
    return seal_payload(*key_, own_, peer_, bytes);
}

std::optional<std::string> removed_text(const stores::StoredPeer& peer) {
    if (!peer.removed_by_peer_at) return std::nullopt;
    return peer.name + " removed this pairing";
}

// The store is read first, so an unknown peer or one that removed the pairing is refused before
// any key is loaded, even when the payload would go out plain.
Result<PayloadWrap, yol::Error> wrap_for_peer(app::PeerState& peers, const Key32& recipient, SealChoice choice) {
    const std::string id = hex_encode(recipient);
    auto found = peers.store.try_with([&](stores::PeerStore& s) -> Result<bool, yol::Error> {
        const auto* peer = s.find_peer(id);
        if (!peer) return unexpected(make_error(ErrorCode::UnknownPeer, "unknown peer: " + id));
        if (auto removed = removed_text(*peer)) return unexpected(make_error(ErrorCode::UnknownPeer, std::move(*removed)));
        // A peer with no relay record counts as not reading sealed payloads.
        return peer->relays && peer->relays->reads_sealed;
    });
    // Two layers of failure: the outer one is the store access itself, the inner one the refusal
    // made in the lambda. Only past both does the flag exist.
    if (!found) return unexpected(std::move(found).error());
    if (!*found) return unexpected(std::move(*found).error());
    // Any choice other than AsPeerReads seals even for a peer that is not known to read it.
    if (!**found && choice == SealChoice::AsPeerReads) return PayloadWrap::plain();
    auto own = app::stored_key_pair(peers);
    if (!own) return unexpected(std::move(own).error());
    // Only a device with an identity has paired peers.
    if (!*own) return unexpected(make_error(ErrorCode::UnknownPeer, "unknown peer: " + id));
    auto key = identity::derive_pair_key(**own, recipient);
    if (!key) return unexpected(make_error(ErrorCode::Damaged, "no pair key with this peer"));
    return PayloadWrap::sealed(std::move(*key), (*own)->public_key, recipient);
}

// Peers whose key does not decode are left out of paired_, so open finds no sender for them.
PayloadReader::PayloadReader(std::optional<KeyPair> own, const stores::PeerStore& peers) : own_(std::move(own)) {
    for (const auto& p : peers.peers)
        if (auto key = app::decode_peer_key(p, "", app::KeyLengthText::Not32)) paired_.emplace(p.id, *key);
    // The store's own key must be the pair's: a stale pair would open nothing anyway.
    if (own_ && own_public(peers) != own_->public_key) own_.reset();
}

std::optional<std::vector<std::uint8_t>> PayloadReader::open(std::span<const std::uint8_t> content,
                                                             const std::string& sender_hex) {
    const auto peer = paired_.find(sender_hex);
    if (!own_ || peer == paired_.end() || !looks_sealed(content)) return std::nullopt;
    auto cached = keys_.find(sender_hex);
    // The result is kept even when it is nullopt, so a peer key that yields no pair key is tried
    // once and not for every payload.
    if (cached == keys_.end()) cached = keys_.emplace(sender_hex, identity::derive_pair_key(*own_, peer->second)).first;
    if (!cached->second) return std::nullopt;
    // Here the peer is the sender and this device the recipient, the reverse of wrap_for_peer.
    return open_payload(*cached->second, peer->second, own_->public_key, content);
}

RelayPayload PayloadReader::read(std::span<const std::uint8_t> content, const std::string& sender_hex) {
    // Unsealed content is still classified, but marked Plain so that the classifier can tell it
    // from content that passed the tag check.
    if (!looks_sealed(content)) return classify_payload(content, sender_hex, PayloadSource::Plain);
    auto opened = open(content, sender_hex);
    if (!opened) return Junk{};
    RelayPayload payload = classify_payload(*opened, sender_hex, PayloadSource::Sealed);
    sodium_memzero(opened->data(), opened->size());
    return payload;
}

}  // namespace yol::delivery
