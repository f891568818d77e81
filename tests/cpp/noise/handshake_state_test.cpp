/*
 * Runs both ends of a Noise XK handshake in memory and checks the bytes, the errors and the switch
 * to transport. Fixed vectors replay whole sessions, while randomly keyed pairs cover message
 * sizes, faults and calls made too early. In a full run the messages go initiator, responder,
 * initiator, each read by the peer before the next is written; into_transport then consumes the
 * state and yields its transport side. The last test works on CipherState alone at the end of its
 * nonce range, then through TransportState to see how its errors are worded.
 */
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "yol/base/encoding.hpp"
#include "yol/noise/handshake_state.hpp"

namespace {

using namespace yol;
using namespace yol::noise;
using Bytes = std::vector<std::uint8_t>;

// Published Noise_XK_25519_ChaChaPoly_BLAKE2b vectors (cacophony, snow and noise-c sets): private
// keys of both sides, prologue, payloads and the expected bytes of every message. The first three
// messages are the handshake, the rest transport messages, alternating from the initiator.
constexpr const char* kVectors = R"json({"vectors": [
{"protocol_name":"Noise_XK_25519_ChaChaPoly_BLAKE2b","init_prologue":"4a6f686e2047616c74","init_static":"e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1","init_ephemeral":"893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a","init_remote_static":"31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62","resp_prologue":"4a6f686e2047616c74","resp_static":"4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893","resp_ephemeral":"bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b","handshake_hash":"d34784be40e90f33c524e69a3d1dc4155e159d86bf42f01c615d40beb0816b880f0a3e20825fec22de1d607231a315d90d355cd9e5ba7205a17b6e0e9f4b490d","messages":[{"payload":"4c756477696720766f6e204d69736573","ciphertext":"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79442806e28405ac4325fcf83607489496d6d326ab3fe084dbb1634f801405a69297"},{"payload":"4d757272617920526f746862617264","ciphertext":"95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088430ea4de2eff2cd3b1e7be5f7e792d87395f0863722ab04ec030529d6c5820de"},{"payload":"462e20412e20486179656b","ciphertext":"ec9136de99472b49eda3ba9fe84882d48f131b27386784b3f45e9f103ad1b6efa2f2e95f0afce5d0d4c8052aed81438500be54a8fd8dd4f5ba04f7907b312701d0d687716a30b23c22f568"},{"payload":"4361726c204d656e676572","ciphertext":"d6ea0c3364ed480b415d44c3235fdb311dfa8d6e1dc1e6f3a76ee3"},{"payload":"4a65616e2d426170746973746520536179","ciphertext":"59f41ca9ea14a8305bae379bbdd8b4d5cf9bd308d2d7e042e2bf03c48dd910b37b"},{"payload":"457567656e2042f6686d20766f6e2042617765726b","ciphertext":"fa23ba8af343a3934c64219d3d0206d66894f7cdb180b738324608e15b0102095ed2f44d4b"}],"source":"cacophony"},
{"protocol_name":"Noise_XK_25519_ChaChaPoly_BLAKE2b","init_prologue":"5468657265206973206e6f20726967687420616e642077726f6e672e2054686572652773206f6e6c792066756e20616e6420626f72696e672e","init_psks":[],"init_static":"b8a26a8b9294111fac72766e37a709f270e517a5fb2271211601f9dff928c005","init_ephemeral":"fe940cbd5a43fb2028cd0848f2214a8a3ed9c1afd2ecf7e3ae9850684ed78856","init_remote_static":"e4db1b561c3bc2030f8a0274f5745c2152d0e220b5f3c610528f743665b9da3c","resp_prologue":"5468657265206973206e6f20726967687420616e642077726f6e672e2054686572652773206f6e6c792066756e20616e6420626f72696e672e","resp_psks":[],"resp_static":"cfcbe6187ac3ab7d8ddb78875343a6434273ed61fa0fca0a1cfc5135d7a4d9b6","resp_ephemeral":"19447f21a56eefba416df9edbfd1fc48226bc05c1875db7f24c79f7f0254cd9f","messages":[{"payload":"6e1f6360d8c955d23404ba23e018b7bdc5b90f7a4efda84f7e44753baa618b39","ciphertext":"020e6dbce4a76491db13cec8c0a644eae62630b4e73e994cd22815979932624a9472d76a8a05a60af07035d11611dd664f3f65f27ed08c6617923e0e4de0b98185289f2551c7e3ad73deb6187aea3179"},{"payload":"5ecd36491cbcef8b4305b826792250724070767504057a1076ae5de8e07b2fe7","ciphertext":"d708fa0807a92da6bd78dcac5ecd2a61b39d1159f1c2fdcafd2b3cec8103807836b6e4a126bc8f5a3eba6898e84c8dc11a415ac81dea9d7337fc876709ae839b6bc56fd4beaeb085b6355d7f3c8a0191"},{"payload":"904a02f479ba05235f77eb76f914937789fa20a8b55bc3ddb202e401cc34d550","ciphertext":"22a953e4e6d4f09603aab3975ad52a7ef47cd78afbcb6b3e982bc461c7b9d5372d337fd16323dd098e45d624cfdcc8607b41fe0143ece3f2a5f82f3fc2f9cd2862e9227e86cf766923be955dd1c12902e7a45b3c5aabbc764f7a4f714db2f22e"},{"payload":"8e03cdcd31d3970354c9d86c15ca861d71f62059f20e0d96cb4eb87fb24339b8","ciphertext":"1fac05bce8897f907e998817ef180ce97e2f37677e527c0fb2e8811db381a7db1d915e2b7f74099d6f206dd6c0e984c5"},{"payload":"8f34e3e3703aec694ebadad5424239d830a206a59e3d05eb26affa9ad2f233ec","ciphertext":"233ed4714c82211ae7c7ce4e728edac349fff4aa3df3ead668c0324fb73f9aef68a4d473cb0c2ce7b4e19b32678b8d1e"}],"source":"snow"},
{"init_prologue":"50726f6c6f677565313233","init_static":"e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1","init_ephemeral":"893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a","init_remote_static":"31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62","resp_prologue":"50726f6c6f677565313233","resp_static":"4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893","resp_ephemeral":"bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b","messages":[{"payload":"4c756477696720766f6e204d69736573","ciphertext":"ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79442806e28405ac4325fcf83607489496d6cd5ed9c63d592ced817f6f7d12aae249"},{"payload":"4d757272617920526f746862617264","ciphertext":"95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088430ea4de2eff2cd3b1e7be5f7e792d8798b026824913a31ec262a8133f881267"},{"payload":"462e20412e20486179656b","ciphertext":"ec9136de99472b49eda3ba9fe84882d48f131b27386784b3f45e9f103ad1b6ef218b770cf880f25dbb2a99477bb220b400be54a8fd8dd4f5ba04f75d572ab5323b228f248db4aef4a75598"},{"payload":"4361726c204d656e676572","ciphertext":"d6ea0c3364ed480b415d44c3235fdb311dfa8d6e1dc1e6f3a76ee3"},{"payload":"4a65616e2d426170746973746520536179","ciphertext":"59f41ca9ea14a8305bae379bbdd8b4d5cf9bd308d2d7e042e2bf03c48dd910b37b"},{"payload":"457567656e2042f6686d20766f6e2042617765726b","ciphertext":"fa23ba8af343a3934c64219d3d0206d66894f7cdb180b738324608e15b0102095ed2f44d4b"}],"handshake_hash":"d3aa4d482440f2d12d4fe0e13269c77306d2fc3912f98bfc26f59b75c113315ffb5a0da171c77e1a7fa2f21c8c10b5b2a5267b25c9a3c83943fc9d980407f0f9","source":"noise-c-basic","protocol_name":"Noise_XK_25519_ChaChaPoly_BLAKE2b"}
]})json";

// Bad hex is recorded as a test failure but does not stop the test: the caller gets an empty
// buffer and carries on.
Bytes unhex(const std::string& text) {
    auto r = hex_decode(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Bytes{};
}

// A wrong length is reported without stopping the test, so the copy is limited to the shorter of
// the two sizes. A short input leaves the remaining key bytes zero, and a long one is cut at 32.
Key32 key_from_hex(const std::string& text) {
    const Bytes b = unhex(text);
    Key32 k{};
    EXPECT_EQ(b.size(), k.size());
    std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
    return k;
}

// The display text of a failure, or a marker that makes the comparison fail.
template <class T>
std::string error_text(const Result<T, PairingError>& r) {
    return r ? std::string("<succeeded>") : r.error().text();
}
// Overload for calls whose error is a plain string, such as those of CipherState. Their text has
// no "Noise handshake failed: " in front, unlike that of a PairingError.
template <class T>
std::string error_text(const Result<T, std::string>& r) {
    return r ? std::string("<succeeded>") : r.error();
}

// The vectors give private keys only, so the public half is computed here by multiplying the
// X25519 base point by the secret.
KeyPair keypair_with_secret(const Key32& secret) {
    KeyPair kp;
    kp.secret_key = secret;
    crypto_scalarmult_base(kp.public_key.data(), secret.data());
    return kp;
}

// libsodium takes the public key buffer first and the secret one second; both have the same size,
// so swapping them would compile and go unnoticed here.
KeyPair random_keypair() {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

TEST(NoiseVectors, EveryVectorByteForByte) {
    const auto doc = nlohmann::json::parse(kVectors);
    // The exact count keeps the loop below from passing on an empty or shortened list.
    ASSERT_EQ(doc.at("vectors").size(), 3u);
    int transport_messages_checked = 0;
    for (const auto& v : doc.at("vectors")) {
        SCOPED_TRACE(v.at("source").get<std::string>());
        ASSERT_EQ(v.at("protocol_name"), kNoiseProtocolName);
        const KeyPair init_static = keypair_with_secret(key_from_hex(v.at("init_static")));
        const KeyPair resp_static = keypair_with_secret(key_from_hex(v.at("resp_static")));
        const Bytes remote = unhex(v.at("init_remote_static"));
        // Checks the vector against itself: the responder key the initiator is told about must be
        // the public half of resp_static. Otherwise the handshake would fail later with a less
        // telling error.
        ASSERT_EQ(Bytes(resp_static.public_key.begin(), resp_static.public_key.end()), remote);

        auto init = build_initiator(init_static, remote, unhex(v.at("init_prologue")));
        auto resp = build_responder(resp_static, unhex(v.at("resp_prologue")));
        ASSERT_TRUE(init && resp);
        // Ephemeral keys are random by default, so both sides need theirs fixed before the first
        // write; without this the ciphertexts could not match the recorded bytes.
        init->fix_ephemeral_for_testing(key_from_hex(v.at("init_ephemeral")));
        resp->fix_ephemeral_for_testing(key_from_hex(v.at("resp_ephemeral")));

        const auto& messages = v.at("messages");
        ASSERT_GE(messages.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("handshake message " + std::to_string(i));
            // Messages 0 and 2 go from initiator to responder, message 1 the other way.
            HandshakeState& sender = i % 2 == 0 ? *init : *resp;
            HandshakeState& receiver = i % 2 == 0 ? *resp : *init;
            const Bytes payload = unhex(messages[i].at("payload"));
            auto written = sender.write_message(payload);
            ASSERT_TRUE(written) << written.error().text();
            EXPECT_EQ(hex_encode(*written), messages[i].at("ciphertext").get<std::string>());
            // The peer must read each message before the next is written, because both sides mix
            // what was sent into the running state that the following message depends on.
            auto read = receiver.read_message(*written);
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, payload);
        }
        ASSERT_TRUE(init->is_finished() && resp->is_finished());
        // Equal hashes show that both sides saw the same transcript. This holds for each vector,
        // including the one that records no hash of its own and so skips the comparison below.
        EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
        if (v.contains("handshake_hash")) {
            EXPECT_EQ(hex_encode(init->handshake_hash()), v.at("handshake_hash").get<std::string>());
        }
        // In the XK pattern the responder starts without the initiator's static key and receives
        // it, encrypted, in the third message. Reading it here is meaningful only once the
        // handshake is finished.
        const auto rs = resp->remote_static();
        EXPECT_EQ(Bytes(rs.begin(), rs.end()), Bytes(init_static.public_key.begin(), init_static.public_key.end()));

        // The move hands each state over to its transport, so the hash and the remote key have to
        // be read before this point.
        auto init_t = std::move(*init).into_transport();
        auto resp_t = std::move(*resp).into_transport();
        ASSERT_TRUE(init_t && resp_t);
        // The index runs on from the handshake, which keeps the parity rule valid: message 3 is
        // odd, so the responder sends the first transport message and the initiator answers with
        // message 4.
        for (std::size_t i = 3; i < messages.size(); ++i) {
            SCOPED_TRACE("transport message " + std::to_string(i));
            TransportState& sender = i % 2 == 0 ? *init_t : *resp_t;
            TransportState& receiver = i % 2 == 0 ? *resp_t : *init_t;
            const Bytes payload = unhex(messages[i].at("payload"));
            auto ct = sender.encrypt(payload);
            ASSERT_TRUE(ct) << ct.error().text();
            EXPECT_EQ(hex_encode(*ct), messages[i].at("ciphertext").get<std::string>());
            // Each direction counts its own nonces, so ciphertexts must be opened in the order
            // they were sealed. Skipping this call would make the next message in the same
            // direction fail.
            auto pt = receiver.decrypt(*ct);
            ASSERT_TRUE(pt) << pt.error().text();
            EXPECT_EQ(*pt, payload);
            ++transport_messages_checked;
        }
    }
    // The vectors hold 6, 5 and 6 messages; taking off three handshake messages each leaves 3, 2
    // and 3. The sum proves that the transport loop really ran.
    EXPECT_EQ(transport_messages_checked, 3 + 2 + 3);
}

// A finished pair of handshake states with random keys, empty prologue and payloads.
struct FreshPair {
    // Members are initialized in the order they are declared, so the key pairs must stay above the
    // states built from them. Both states start at the beginning: no message has been exchanged
    // yet.
    KeyPair init_static = random_keypair();
    KeyPair resp_static = random_keypair();
    HandshakeState init = build_initiator(init_static, resp_static.public_key).value();
    HandshakeState resp = build_responder(resp_static).value();
};

// The sizes follow from 32-byte keys and 16-byte tags. Messages 1 and 2 are an ephemeral key plus
// the tag of the empty payload, 32 + 16 = 48. Message 3 is the encrypted static key with its tag
// plus the payload tag, 32 + 16 + 16 = 64.
TEST(NoiseHandshake, EmptyPayloadMessagesAre48_48_64Bytes) {
    FreshPair p;
    auto m1 = p.init.write_message({});
    ASSERT_TRUE(m1);
    ASSERT_TRUE(p.resp.read_message(*m1));
    auto m2 = p.resp.write_message({});
    ASSERT_TRUE(m2);
    ASSERT_TRUE(p.init.read_message(*m2));
    auto m3 = p.init.write_message({});
    ASSERT_TRUE(m3);
    auto payload3 = p.resp.read_message(*m3);
    ASSERT_TRUE(payload3);
    EXPECT_EQ(m1->size(), 48u);
    EXPECT_EQ(m2->size(), 48u);
    EXPECT_EQ(m3->size(), 64u);
    EXPECT_TRUE(payload3->empty());
    // Random ephemerals: two runs never produce the same first message.
    auto other = build_initiator(p.init_static, p.resp_static.public_key).value().write_message({});
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *m1);
}

// Each fault is raised at a given step; afterwards the state refuses everything.
TEST(NoiseHandshake, FailuresCarryTheReasonAndCloseTheState) {
    struct Case {
        // Shown by SCOPED_TRACE when a case fails; it takes no part in the checks.
        const char* name;
        // Returns the failing state after provoking the fault, and the error it gave.
        std::function<std::pair<HandshakeState*, std::string>(FreshPair&)> provoke;
        // Just the part after "Noise handshake failed: ", which the loop puts in front.
        std::string reason;
    };
    auto write1 = [](FreshPair& p) { return p.init.write_message({}).value(); };
    const std::vector<Case> cases = {
        {"tampered message 1",
         [&](FreshPair& p) {
             auto m = write1(p);
             // The last byte belongs to the payload tag, so the length and the ephemeral key stay
             // valid and only authentication fails.
             m.back() ^= 1;
             return std::pair{&p.resp, error_text(p.resp.read_message(m))};
         },
         "decrypt error"},
        {"message 1 cut short",
         [&](FreshPair& p) {
             auto m = write1(p);
             // One byte under the 48 that an empty first message takes, so the length is refused
             // and no tag gets compared.
             m.resize(47);
             return std::pair{&p.resp, error_text(p.resp.read_message(m))};
         },
         "input error"},
        {"all-zero ephemeral key",
         [&](FreshPair& p) {
             Bytes m(48, 0);
             // The length is right, so the refusal comes from the key agreement, before the tag is
             // looked at.
             return std::pair{&p.resp, error_text(p.resp.read_message(m))};
         },
         "diffie-hellman error"},
        {"responder writes first",
         [&](FreshPair& p) { return std::pair{&p.resp, error_text(p.resp.write_message({}))}; },
         "state error: NotTurnToWrite"},
        {"initiator reads first",
         [&](FreshPair& p) { return std::pair{&p.init, error_text(p.init.read_message(Bytes(48, 1)))}; },
         "state error: NotTurnToRead"},
        {"tampered static key in message 3",
         [&](FreshPair& p) {
             // The first two messages must go through untouched, since the static key travels only
             // in the third.
             auto m1 = write1(p);
             (void)p.resp.read_message(m1).value();
             auto m2 = p.resp.write_message({}).value();
             (void)p.init.read_message(m2).value();
             auto m3 = p.init.write_message({}).value();
             // The encrypted key fills bytes 0 to 31 and its tag bytes 32 to 47, so index 10 hits
             // the key and not the payload tag behind it.
             m3[10] ^= 0x80;  // inside the encrypted static key
             return std::pair{&p.resp, error_text(p.resp.read_message(m3))};
         },
         "decrypt error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, because the fault leaves its state unusable. The pointer that
        // provoke returns points into p, so p has to live until the end of the loop body.
        FreshPair p;
        auto [state, text] = c.provoke(p);
        EXPECT_EQ(text, "Noise handshake failed: " + c.reason);
        const std::string closed = "Noise handshake failed: state error: HandshakeFailed";
        // The closed state answers with the same error whatever is asked and whoever's turn it
        // was: a responder that failed to read would otherwise report NotTurnToWrite here.
        EXPECT_EQ(error_text(state->write_message({})), closed);
        EXPECT_EQ(error_text(state->read_message(Bytes(64, 0))), closed);
        EXPECT_FALSE(state->is_finished());
        // Comes last because it consumes the state.
        EXPECT_EQ(error_text(std::move(*state).into_transport()), closed);
    }
}

// One of three messages has been exchanged and nothing has failed, so the reason is
// HandshakeNotFinished and not the HandshakeFailed of a closed state.
TEST(NoiseHandshake, NoTransportBeforeTheLastMessage) {
    FreshPair p;
    auto m1 = p.init.write_message({});
    ASSERT_TRUE(m1 && p.resp.read_message(*m1));
    EXPECT_EQ(error_text(std::move(p.resp).into_transport()),
              "Noise handshake failed: state error: HandshakeNotFinished");
}

// An empty remote key counts as missing and gives a prerequisite error, while one of the wrong
// length, here 31 bytes, gives an initialization error. A default-made KeyPair counts as having no
// secret key.
TEST(NoiseHandshake, BuildingRefusesMissingOrMalformedKeys) {
    const KeyPair own = random_keypair();
    const Bytes short_key(31, 7);
    EXPECT_EQ(error_text(build_initiator(own, short_key)),
              "Noise handshake failed: initialization error: RemotePublicKeyLength");
    EXPECT_EQ(error_text(build_initiator(own, Bytes{})),
              "Noise handshake failed: prerequisite error: RemotePublicKey");
    const KeyPair no_secret;
    EXPECT_EQ(error_text(build_responder(no_secret)),
              "Noise handshake failed: prerequisite error: LocalPrivateKey");
    // The public half comes from the secret, whatever the caller's pair says.
    KeyPair stale = own;
    // Only the public half is changed. The state must still report the public key that belongs to
    // the secret, or the peer would be working with a different key.
    stale.public_key[0] ^= 1;
    auto hs = build_responder(stale);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->local_static_public(), own.public_key);
}

// The first four refused names differ from the accepted one in a single part, so each reason
// points at the pattern, the curve, the cipher or the hash. A name with parts left out, down to
// the empty string, gives TooFewParameters.
TEST(NoiseHandshake, OnlyTheOneProtocolNameIsAccepted) {
    EXPECT_TRUE(check_protocol_name("Noise_XK_25519_ChaChaPoly_BLAKE2b"));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Noise_XX_25519_ChaChaPoly_BLAKE2b", "HandshakePatternNotSupported"},
        {"Noise_XK_448_ChaChaPoly_BLAKE2b", "DhNotSupported"},
        {"Noise_XK_25519_AESGCM_BLAKE2b", "CipherNotSupported"},
        {"Noise_XK_25519_ChaChaPoly_SHA256", "HashNotSupported"},
        {"Noise_XK_25519_ChaChaPoly", "TooFewParameters"},
        {"", "TooFewParameters"},
    };
    for (const auto& [name, reason] : refused) {
        auto r = check_protocol_name(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "pattern error: " + reason) << name;
    }
}

// The 96-bit nonce is four zero bytes and the little-endian counter; 2^64-1 is never used.
TEST(NoiseCipherState, NonceLayoutAndExhaustion) {
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    CipherState enc;
    CipherState dec;
    enc.initialize_key(key);
    dec.initialize_key(key);
    // This is 2^64-2, the highest nonce that may still be used. One successful call moves the
    // counter to 2^64-1, where the cipher has to stop.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
    enc.set_nonce(last);
    dec.set_nonce(last);
    const Bytes msg = {'a', 'b', 'c'};
    const Bytes ad = {1, 2};

    auto ct = enc.encrypt_with_ad(ad, msg);
    ASSERT_TRUE(ct);
    std::array<std::uint8_t, 12> nonce{};
    // Writes the counter lowest byte first into bytes 4 to 11: for 2^64-2 byte 4 becomes 0xfe and
    // bytes 5 to 11 become 0xff, while bytes 0 to 3 stay zero.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(last >> (8 * i));
    Bytes expected(msg.size() + 16);
    unsigned long long len = 0;
    // Computes the same message directly with libsodium, so the nonce layout is checked against an
    // independent result and not just by a round trip, which would also pass if both sides shared
    // a wrong layout. The null argument is the secret nonce, which this cipher does not use.
    crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, msg.data(), msg.size(), ad.data(), ad.size(),
                                              nullptr, nonce.data(), key.data());
    EXPECT_EQ(*ct, expected);

    // A forged message leaves the receiving nonce in place; the genuine one still opens.
    Bytes forged = *ct;
    forged[0] ^= 1;
    EXPECT_EQ(error_text(dec.decrypt_with_ad(ad, forged)), "decrypt error");
    // 15 bytes cannot even hold the 16-byte tag, so this is an input error and not a failed
    // decryption.
    EXPECT_EQ(error_text(dec.decrypt_with_ad(ad, Bytes(15, 0))), "input error");
    // Neither refusal used up the nonce. Had it moved, the receiver would be at 2^64-1 and the
    // genuine message below could no longer be opened.
    EXPECT_EQ(dec.nonce(), last);
    auto pt = dec.decrypt_with_ad(ad, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, msg);

    // Both counters now stand at 2^64-1, since each side has completed one call. The refusal comes
    // before any decryption, even for a ciphertext that was valid a moment ago.
    EXPECT_EQ(error_text(enc.encrypt_with_ad(ad, msg)), "state error: Exhausted");
    EXPECT_EQ(error_text(dec.decrypt_with_ad(ad, *ct)), "state error: Exhausted");

    // Mapped onto the error kinds of a channel.
    TransportState transport(enc, dec);
    auto send_err = transport.encrypt(msg);
    ASSERT_FALSE(send_err);
    EXPECT_EQ(send_err.error().kind(), PairingError::Kind::Handshake);
    EXPECT_EQ(send_err.error().text(), "Noise handshake failed: state error: Exhausted");
    // The same exhaustion is worded by direction: sending reports it as a handshake failure,
    // receiving as a failed decryption of a transport message.
    auto recv_err = transport.decrypt(*ct);
    ASSERT_FALSE(recv_err);
    EXPECT_EQ(recv_err.error().text(), "transport message decrypt failed: state error: Exhausted");
}

}  // namespace
