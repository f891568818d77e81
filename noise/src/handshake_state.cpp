/*
 * Runs the three-message Noise XK handshake that authenticates two peers and yields their
 * transport keys. build_initiator and build_responder check the keys and hash in the responder's
 * static key; then the sides alternate write_message and read_message, with step_ counting
 * finished messages. Each message works on a copy of the symmetric state, which replaces the real
 * one only on success. Any error inside a message sets failed_, and the object then refuses
 * further work. After message three, into_transport derives the two ciphers and retires the
 * object.
 */
#include "yol/noise/handshake_state.hpp"

#include <cstring>

#include <sodium.h>

namespace yol::noise {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// X25519; an all-zero shared secret (a low-order peer key) is refused.
Result<Key32, std::string> dh(const Key32& secret, const Key32& peer_public) {
    Key32 out{};
    if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) {
        sodium_memzero(out.data(), out.size());
        return unexpected(std::string(noise_reason::kDh));
    }
    return out;
}

KeyPair keypair_from_secret(const Key32& secret) {
    KeyPair kp;
    kp.secret_key = secret;
    crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

bool is_zero(const Key32& k) { return sodium_is_zero(k.data(), k.size()) == 1; }

}  // namespace

// Splits at every underscore, keeping empty parts, and checks them from left to right, so the
// first unsupported part decides the error. Noise_XK_25519_ChaChaPoly_BLAKE2b gives five parts and
// passes; a trailing underscore would add a sixth, empty part and fail the count.
Result<void, std::string> check_protocol_name(std::string_view name) {
    // Noise_<pattern>_<dh>_<cipher>_<hash>
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = name.find('_', start);
        parts.push_back(name.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (parts.size() != 5 || parts[0] != "Noise") return unexpected(noise_reason::pattern("TooFewParameters"));
    if (parts[1] != "XK") return unexpected(noise_reason::pattern("HandshakePatternNotSupported"));
    if (parts[2] != "25519") return unexpected(noise_reason::pattern("DhNotSupported"));
    if (parts[3] != "ChaChaPoly") return unexpected(noise_reason::pattern("CipherNotSupported"));
    if (parts[4] != "BLAKE2b") return unexpected(noise_reason::pattern("HashNotSupported"));
    return {};
}

// The prologue is hashed even when it is empty. Both peers must pass the same one, or their hashes
// differ and the first encrypted payload fails to decrypt.
HandshakeState::HandshakeState(Role role, const Key32& static_secret, ByteSpan prologue)
    : role_(role), symmetric_(kNoiseProtocolName), s_(keypair_from_secret(static_secret)) {
    symmetric_.mix_hash(prologue);
}

HandshakeState::~HandshakeState() {
    sodium_memzero(re_.data(), re_.size());
    sodium_memzero(rs_.data(), rs_.size());
    if (fixed_e_) sodium_memzero(fixed_e_->data(), fixed_e_->size());
}

PairingError HandshakeState::fail(std::string reason) {
    failed_ = true;
    // Nothing secret survives a failure.
    sodium_memzero(e_.secret_key.data(), e_.secret_key.size());
    return PairingError::handshake(std::move(reason));
}

bool HandshakeState::is_my_turn() const {
    if (failed_ || step_ >= 3) return false;
    // Messages 1 and 3 travel from the initiator, message 2 from the responder.
    const bool initiator_sends = step_ != 1;
    // At step_ 1 initiator_sends is false, so the comparison holds for the responder only; at 0
    // and 2 it holds for the initiator only.
    return initiator_sends == (role_ == Role::Initiator);
}

// Empty until the peer's static key is known: the initiator has it from the start, the responder
// only after message three has been read and authenticated. The span points into this object and
// must not outlive it.
std::span<const std::uint8_t> HandshakeState::remote_static() const {
    if (!has_rs_) return {};
    return rs_;
}

void HandshakeState::generate_ephemeral() {
    if (fixed_e_) {
        e_ = keypair_from_secret(*fixed_e_);
    } else {
        crypto_box_keypair(e_.public_key.data(), e_.secret_key.data());
    }
}

// Builds the next message as key tokens followed by the encrypted payload. The order of hashing
// and key mixing must mirror read_message step by step, since both sides have to reach the same
// state. Calling it out of turn ends the handshake rather than just returning an error.
Result<Bytes, PairingError> HandshakeState::write_message(ByteSpan payload) {
    if (failed_) return unexpected(PairingError::handshake(noise_reason::state("HandshakeFailed")));
    if (step_ >= 3) return unexpected(fail(noise_reason::state("HandshakeAlreadyFinished")));
    if (!is_my_turn()) return unexpected(fail(noise_reason::state("NotTurnToWrite")));

    // Work on a copy and commit only when the whole message is built.
    SymmetricState sym = symmetric_;
    Bytes msg;
    auto append = [&msg](ByteSpan b) { msg.insert(msg.end(), b.begin(), b.end()); };

    if (step_ == 0) {
        /* e */
        generate_ephemeral();
        append(e_.public_key);
        sym.mix_hash(e_.public_key);
        /* es */
        auto k = dh(e_.secret_key, rs_);
        if (!k) return unexpected(fail(k.error()));
        // The responder gets the same secret from its static key and this ephemeral one. From here
        // on the cipher has a key, so even the first payload is encrypted.
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    } else if (step_ == 1) {
        /* e */
        generate_ephemeral();
        append(e_.public_key);
        sym.mix_hash(e_.public_key);
        /* ee */
        auto k = dh(e_.secret_key, re_);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    } else {
        /* s */
        auto enc_s = sym.encrypt_and_hash(s_.public_key);
        if (!enc_s) return unexpected(fail(enc_s.error()));
        // The static key travels under the key left by message two. The reader needs it decrypted
        // before it can compute se, so se is mixed in afterwards.
        append(*enc_s);
        /* se */
        auto k = dh(s_.secret_key, re_);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    }

    // Checked before encrypting, with the tag counted in: message one carries 32 key bytes and a
    // 16-byte tag besides its payload, so the payload can take up to kMaxFrame - 48 bytes.
    if (msg.size() + payload.size() + (sym.has_key() ? kTagLen : 0) > kMaxFrame) {
        return unexpected(fail(std::string(noise_reason::kInput)));
    }
    auto body = sym.encrypt_and_hash(payload);
    if (!body) return unexpected(fail(body.error()));
    append(*body);

    symmetric_ = sym;
    ++step_;
    return msg;
}

// Takes the tokens off the front in the order write_message put them there, then decrypts what is
// left as the payload. A failed decryption is final: the same handshake cannot go on with a second
// try.
Result<Bytes, PairingError> HandshakeState::read_message(ByteSpan message) {
    if (failed_) return unexpected(PairingError::handshake(noise_reason::state("HandshakeFailed")));
    if (step_ >= 3) return unexpected(fail(noise_reason::state("HandshakeAlreadyFinished")));
    if (is_my_turn()) return unexpected(fail(noise_reason::state("NotTurnToRead")));
    if (message.size() > kMaxFrame) return unexpected(fail(std::string(noise_reason::kInput)));

    SymmetricState sym = symmetric_;
    ByteSpan rest = message;

    // Every XK message ends in an encrypted payload, so it carries at least one tag.
    const std::size_t head = step_ == 2 ? kNoiseDhLen + kTagLen : kNoiseDhLen;
    // Checking the size up front keeps the fixed-size copies and subspan calls below in range.
    // Messages one and two need at least 32 + 16 = 48 bytes, message three 32 + 16 + 16 = 64.
    if (rest.size() < head + kTagLen) return unexpected(fail(std::string(noise_reason::kInput)));

    // The peer's keys stay in locals until the payload has authenticated, so a forged message
    // cannot plant a key in the object.
    Key32 re{};
    Key32 rs{};
    if (step_ == 0) {
        /* e */
        std::memcpy(re.data(), rest.data(), kNoiseDhLen);
        rest = rest.subspan(kNoiseDhLen);
        sym.mix_hash(re);
        /* es */
        auto k = dh(s_.secret_key, re);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    } else if (step_ == 1) {
        /* e */
        std::memcpy(re.data(), rest.data(), kNoiseDhLen);
        rest = rest.subspan(kNoiseDhLen);
        sym.mix_hash(re);
        /* ee */
        auto k = dh(e_.secret_key, re);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    } else {
        /* s */
        auto dec_s = sym.decrypt_and_hash(rest.first(kNoiseDhLen + kTagLen));
        if (!dec_s) return unexpected(fail(dec_s.error()));
        // Decryption has removed the tag, which leaves the kNoiseDhLen bytes of the key.
        std::memcpy(rs.data(), dec_s->data(), kNoiseDhLen);
        rest = rest.subspan(kNoiseDhLen + kTagLen);
        /* se */
        auto k = dh(e_.secret_key, rs);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    }

    auto payload = sym.decrypt_and_hash(rest);
    if (!payload) return unexpected(fail(payload.error()));

    symmetric_ = sym;
    if (step_ == 2) {
        rs_ = rs;
        has_rs_ = true;
    } else {
        re_ = re;
    }
    ++step_;
    return std::move(payload).value();
}

Result<TransportState, PairingError> HandshakeState::into_transport() && {
    if (failed_) return unexpected(PairingError::handshake(noise_reason::state("HandshakeFailed")));
    if (step_ < 3) return unexpected(fail(noise_reason::state("HandshakeNotFinished")));
    auto [c1, c2] = symmetric_.split();
    // The handshake is spent: its keys go now rather than at destruction.
    failed_ = true;
    sodium_memzero(e_.secret_key.data(), e_.secret_key.size());
    // Both sides derive the same pair, so the roles pass it on in opposite order: the cipher one
    // side sends with is the one the other receives with.
    if (role_ == Role::Initiator) return TransportState(std::move(c1), std::move(c2));
    return TransportState(std::move(c2), std::move(c1));
}

Result<HandshakeState, PairingError> build_initiator(const KeyPair& own, ByteSpan responder_static, ByteSpan prologue) {
    if (sodium_init() < 0) return unexpected(PairingError::handshake(noise_reason::initialization("Rng")));
    if (auto ok = check_protocol_name(kNoiseProtocolName); !ok) {
        return unexpected(PairingError::internal("pattern parse failed (constant should be valid)"));
    }
    if (responder_static.empty()) {
        return unexpected(PairingError::handshake(noise_reason::prerequisite("RemotePublicKey")));
    }
    if (responder_static.size() != kNoiseDhLen) {
        return unexpected(PairingError::handshake(noise_reason::initialization("RemotePublicKeyLength")));
    }
    if (is_zero(own.secret_key)) {
        return unexpected(PairingError::handshake(noise_reason::prerequisite("LocalPrivateKey")));
    }
    HandshakeState hs(HandshakeState::Role::Initiator, own.secret_key, prologue);
    std::memcpy(hs.rs_.data(), responder_static.data(), kNoiseDhLen);
    hs.has_rs_ = true;
    /* pre-message: <- s */
    hs.symmetric_.mix_hash(hs.rs_);
    return hs;
}

Result<HandshakeState, PairingError> build_responder(const KeyPair& own, ByteSpan prologue) {
    if (sodium_init() < 0) return unexpected(PairingError::handshake(noise_reason::initialization("Rng")));
    if (auto ok = check_protocol_name(kNoiseProtocolName); !ok) {
        return unexpected(PairingError::internal("pattern parse failed (constant should be valid)"));
    }
    if (is_zero(own.secret_key)) {
        return unexpected(PairingError::handshake(noise_reason::prerequisite("LocalPrivateKey")));
    }
    HandshakeState hs(HandshakeState::Role::Responder, own.secret_key, prologue);
    /* pre-message: <- s */
    hs.symmetric_.mix_hash(hs.s_.public_key);
    return hs;
}

}  // namespace yol::noise
