#include "yol/noise/handshake_state.hpp"

#include <cstring>
#include <limits>

#include <sodium.h>

namespace yol::noise {

namespace noise_reason {
std::string state(std::string_view what) { return "state error: " + std::string(what); }
std::string prerequisite(std::string_view what) { return "prerequisite error: " + std::string(what); }
std::string initialization(std::string_view what) { return "initialization error: " + std::string(what); }
std::string pattern(std::string_view what) { return "pattern error: " + std::string(what); }
}  // namespace noise_reason

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint64_t kReservedNonce = std::numeric_limits<std::uint64_t>::max();

// ChaChaPoly nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_bytes(std::uint64_t n) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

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

NoiseHash hmac_blake2b(ByteSpan key, ByteSpan data) {
    std::array<std::uint8_t, kNoiseBlockLen> block{};
    if (key.size() > kNoiseBlockLen) {
        crypto_generichash(block.data(), kNoiseHashLen, key.data(), key.size(), nullptr, 0);
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, kNoiseBlockLen> pad{};
    NoiseHash inner{};
    NoiseHash out{};
    crypto_generichash_state st;

    for (std::size_t i = 0; i < kNoiseBlockLen; ++i) pad[i] = block[i] ^ 0x36;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, pad.data(), pad.size());
    crypto_generichash_update(&st, data.data(), data.size());
    crypto_generichash_final(&st, inner.data(), inner.size());

    for (std::size_t i = 0; i < kNoiseBlockLen; ++i) pad[i] = block[i] ^ 0x5c;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, pad.data(), pad.size());
    crypto_generichash_update(&st, inner.data(), inner.size());
    crypto_generichash_final(&st, out.data(), out.size());

    sodium_memzero(block.data(), block.size());
    sodium_memzero(pad.data(), pad.size());
    sodium_memzero(inner.data(), inner.size());
    sodium_memzero(&st, sizeof st);
    return out;
}

std::array<NoiseHash, 2> hkdf2(ByteSpan chaining_key, ByteSpan ikm) {
    NoiseHash temp = hmac_blake2b(chaining_key, ikm);
    const std::uint8_t one = 0x01;
    std::array<NoiseHash, 2> out{};
    out[0] = hmac_blake2b(temp, ByteSpan(&one, 1));
    std::array<std::uint8_t, kNoiseHashLen + 1> second_in{};
    std::memcpy(second_in.data(), out[0].data(), kNoiseHashLen);
    second_in[kNoiseHashLen] = 0x02;
    out[1] = hmac_blake2b(temp, second_in);
    sodium_memzero(temp.data(), temp.size());
    sodium_memzero(second_in.data(), second_in.size());
    return out;
}

// ---- CipherState ----

CipherState::~CipherState() { sodium_memzero(k_.data(), k_.size()); }

void CipherState::initialize_key(std::span<const std::uint8_t, kNoiseKeyLen> key) {
    std::memcpy(k_.data(), key.data(), kNoiseKeyLen);
    has_key_ = true;
    n_ = 0;
}

Result<void, std::string> CipherState::encrypt_in_place(ByteSpan ad, Bytes& buffer) {
    if (!has_key_) return {};
    if (n_ == kReservedNonce) return unexpected(noise_reason::state("Exhausted"));
    const std::size_t len = buffer.size();
    buffer.resize(len + kNoiseTagLen);
    unsigned long long out_len = 0;
    const auto nonce = nonce_bytes(n_);
    crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &out_len, buffer.data(), len, ad.data(), ad.size(),
                                              nullptr, nonce.data(), k_.data());
    ++n_;
    return {};
}

Result<void, std::string> CipherState::decrypt_in_place(ByteSpan ad, Bytes& buffer) {
    if (!has_key_) return {};
    if (n_ == kReservedNonce) return unexpected(noise_reason::state("Exhausted"));
    if (buffer.size() < kNoiseTagLen) return unexpected(std::string(noise_reason::kInput));
    unsigned long long out_len = 0;
    const auto nonce = nonce_bytes(n_);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(buffer.data(), &out_len, nullptr, buffer.data(), buffer.size(),
                                                  ad.data(), ad.size(), nonce.data(), k_.data()) != 0) {
        return unexpected(std::string(noise_reason::kDecrypt));
    }
    buffer.resize(buffer.size() - kNoiseTagLen);
    ++n_;
    return {};
}

Result<Bytes, std::string> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + kNoiseTagLen);
    out.assign(plaintext.begin(), plaintext.end());
    auto done = encrypt_in_place(ad, out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

Result<Bytes, std::string> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
    Bytes out(ciphertext.begin(), ciphertext.end());
    auto done = decrypt_in_place(ad, out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
    if (protocol_name.size() <= kNoiseHashLen) {
        std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
    } else {
        crypto_generichash(h_.data(), h_.size(), reinterpret_cast<const unsigned char*>(protocol_name.data()),
                           protocol_name.size(), nullptr, 0);
    }
    ck_ = h_;
}

SymmetricState::~SymmetricState() {
    sodium_memzero(ck_.data(), ck_.size());
    sodium_memzero(h_.data(), h_.size());
}

void SymmetricState::mix_key(ByteSpan ikm) {
    auto [ck, temp_k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cipher_.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(temp_k.data(), kNoiseKeyLen));
    sodium_memzero(ck.data(), ck.size());
    sodium_memzero(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(ByteSpan data) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, kNoiseHashLen);
    crypto_generichash_update(&st, h_.data(), h_.size());
    crypto_generichash_update(&st, data.data(), data.size());
    crypto_generichash_final(&st, h_.data(), h_.size());
}

Result<Bytes, std::string> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    if (ct) mix_hash(*ct);
    return ct;
}

Result<Bytes, std::string> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    if (pt) mix_hash(ciphertext);
    return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    auto [k1, k2] = hkdf2(ck_, {});
    std::pair<CipherState, CipherState> out;
    out.first.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(k1.data(), kNoiseKeyLen));
    out.second.initialize_key(std::span<const std::uint8_t, kNoiseKeyLen>(k2.data(), kNoiseKeyLen));
    sodium_memzero(k1.data(), k1.size());
    sodium_memzero(k2.data(), k2.size());
    return out;
}

// ---- TransportState ----

Result<void, PairingError> TransportState::encrypt_in_place(Bytes& buffer) {
    if (buffer.size() + kNoiseTagLen > kNoiseMaxMessage) {
        return unexpected(PairingError::handshake(std::string(noise_reason::kInput)));
    }
    auto done = send_.encrypt_in_place({}, buffer);
    if (!done) return unexpected(PairingError::handshake(std::move(done).error()));
    return {};
}

Result<void, PairingError> TransportState::decrypt_in_place(Bytes& buffer) {
    if (buffer.size() > kNoiseMaxMessage) {
        return unexpected(PairingError::decrypt(std::string(noise_reason::kInput)));
    }
    auto done = recv_.decrypt_in_place({}, buffer);
    if (!done) return unexpected(PairingError::decrypt(std::move(done).error()));
    return {};
}

Result<Bytes, PairingError> TransportState::encrypt(ByteSpan plaintext) {
    Bytes out;
    out.reserve(plaintext.size() + kNoiseTagLen);
    out.assign(plaintext.begin(), plaintext.end());
    auto done = encrypt_in_place(out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

Result<Bytes, PairingError> TransportState::decrypt(ByteSpan ciphertext) {
    Bytes out(ciphertext.begin(), ciphertext.end());
    auto done = decrypt_in_place(out);
    if (!done) return unexpected(std::move(done).error());
    return out;
}

// ---- HandshakeState ----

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
    return initiator_sends == (role_ == Role::Initiator);
}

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
        append(*enc_s);
        /* se */
        auto k = dh(s_.secret_key, re_);
        if (!k) return unexpected(fail(k.error()));
        sym.mix_key(*k);
        sodium_memzero(k->data(), k->size());
    }

    if (msg.size() + payload.size() + (sym.has_key() ? kNoiseTagLen : 0) > kNoiseMaxMessage) {
        return unexpected(fail(std::string(noise_reason::kInput)));
    }
    auto body = sym.encrypt_and_hash(payload);
    if (!body) return unexpected(fail(body.error()));
    append(*body);

    symmetric_ = sym;
    ++step_;
    return msg;
}

Result<Bytes, PairingError> HandshakeState::read_message(ByteSpan message) {
    if (failed_) return unexpected(PairingError::handshake(noise_reason::state("HandshakeFailed")));
    if (step_ >= 3) return unexpected(fail(noise_reason::state("HandshakeAlreadyFinished")));
    if (is_my_turn()) return unexpected(fail(noise_reason::state("NotTurnToRead")));
    if (message.size() > kNoiseMaxMessage) return unexpected(fail(std::string(noise_reason::kInput)));

    SymmetricState sym = symmetric_;
    ByteSpan rest = message;

    // Every XK message ends in an encrypted payload, so it carries at least one tag.
    const std::size_t head = step_ == 2 ? kNoiseDhLen + kNoiseTagLen : kNoiseDhLen;
    if (rest.size() < head + kNoiseTagLen) return unexpected(fail(std::string(noise_reason::kInput)));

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
        auto dec_s = sym.decrypt_and_hash(rest.first(kNoiseDhLen + kNoiseTagLen));
        if (!dec_s) return unexpected(fail(dec_s.error()));
        std::memcpy(rs.data(), dec_s->data(), kNoiseDhLen);
        rest = rest.subspan(kNoiseDhLen + kNoiseTagLen);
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
