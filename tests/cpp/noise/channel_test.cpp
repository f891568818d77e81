/*
 * Runs the secure channel over real loopback sockets, from the handshake through single frames and
 * encrypted messages to bodies cut into fragments, and ends with plain connecting. The tests spawn
 * coroutines for both ends on one io_context, run it until they finish, and then read the results
 * out of optionals. Where the exact bytes matter, one end is played by hand, with raw frames or a
 * bare handshake state, against the real code at the other end. The size limits build on each
 * other: a frame holds 65535 bytes, a message 16 fewer for its tag, and a fragment 8 fewer again
 * for its header.
 */
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "yol/noise/channel.hpp"
#include "yol/noise/handshake_state.hpp"

namespace {

using namespace yol;
using namespace yol::noise;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ChannelResult = Result<SecureChannel, PairingError>;
using namespace std::chrono_literals;

// For tests in which the wait is meant to run out, so it sets how long they take.
constexpr std::chrono::milliseconds kShortStep = 300ms;
// For steps that are expected to finish; long enough that a slow machine does not turn them into
// timeouts.
constexpr std::chrono::milliseconds kStep = 10s;

KeyPair random_keypair() {
    KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

// Zero is a valid size here and gives an empty buffer; the data pointer of an empty vector may be
// null, so the fill is skipped.
Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n > 0) randombytes_buf(b.data(), b.size());
    return b;
}

// Builds a fragment by hand: total and index as four big-endian bytes each, then filler. The total
// is not tied to the chunk size, which lets a test announce what it does not send. For example,
// fragment(100, 2, 10) is 18 bytes: 0 0 0 100, 0 0 0 2 and ten of 0xab.
Bytes fragment(std::uint32_t total, std::uint32_t index, std::size_t chunk) {
    Bytes f = {static_cast<std::uint8_t>(total >> 24), static_cast<std::uint8_t>(total >> 16),
               static_cast<std::uint8_t>(total >> 8),  static_cast<std::uint8_t>(total),
               static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
               static_cast<std::uint8_t>(index >> 8),  static_cast<std::uint8_t>(index)};
    f.resize(8 + chunk, 0xab);
    return f;
}

// Reads the header fields that fragment() writes; at + 3 must lie inside the buffer. The bytes are
// widened before the shift because a plain byte would become a signed int, and shifting that by 24
// can reach the sign bit.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Awaits `task` and keeps its result for the test body.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    // The slot is held by reference, so it must outlive the run. It stays empty if the task
    // throws. In the tests *slot is therefore the Result itself, and testing it asks whether the
    // operation succeeded.
    auto value = co_await std::move(task);
    out.emplace(std::move(value));
}

// A connected pair of loopback sockets and the loop both ends run on.
class Loopback : public ::testing::Test {
protected:
    // sodium_init gives 1 when it had already run, so only a negative value is a failure. Port 0
    // lets the system pick a free port. The blocking connect can come before accept because the
    // listening socket completes the connection from its backlog.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
    }

    // Only queues the task; nothing moves until run(). Rethrowing in the completion handler
    // carries an exception out of io_.run() into the test body, where it fails the test instead of
    // being lost.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }
    // Returns when the spawned tasks have finished. The context is stopped after that, and without
    // restart() the next run would return at once and leave new tasks undone.
    void run() {
        io_.restart();
        io_.run();
    }

    // Both handshakes over the socket pair; fails the test unless both succeed.
    void establish(std::chrono::milliseconds step = kStep) {
        // Both sockets are moved into the handshakes, so after this the tests reach the wire
        // through the channels' socket(). Both sides are spawned before run() because each waits
        // for the other's messages.
        spawn(store(initiator_handshake(std::move(client_), initiator_key_, responder_key_.public_key, step),
                    initiator_));
        spawn(store(responder_handshake(std::move(server_), responder_key_, step), responder_));
        run();
        ASSERT_TRUE(initiator_ && responder_);
        ASSERT_TRUE(*initiator_) << initiator_->error().text();
        ASSERT_TRUE(*responder_) << responder_->error().text();
    }
    // Usable once the handshake on that side has succeeded; before that there is no channel to
    // refer to.
    SecureChannel& initiator() { return initiator_->value(); }
    SecureChannel& responder() { return responder_->value(); }

    // Declared first so that it is destroyed last: the sockets and channels below are bound to it.
    asio::io_context io_;
    tcp::socket client_{io_};
    tcp::socket server_{io_};
    KeyPair initiator_key_ = random_keypair();
    KeyPair responder_key_ = random_keypair();
    std::optional<ChannelResult> initiator_;
    std::optional<ChannelResult> responder_;
};

// ---- handshake over sockets ----

TEST_F(Loopback, HandshakeLearnsBothKeysAndCarriesMessagesBothWays) {
    establish();
    // The initiator was given this key beforehand, whereas the responder was given no peer key and
    // learns the initiator's from the handshake.
    EXPECT_EQ(initiator().remote_static(), responder_key_.public_key);
    EXPECT_EQ(initiator().local_static(), initiator_key_.public_key);
    EXPECT_EQ(responder().remote_static(), initiator_key_.public_key);
    EXPECT_EQ(responder().local_static(), responder_key_.public_key);

    const Bytes ping = {'p', 'i', 'n', 'g'};
    const Bytes pong = {'p', 'o', 'n', 'g', '!'};
    std::optional<Result<void, PairingError>> sent1, sent2;
    std::optional<Result<Bytes, PairingError>> got1, got2;
    spawn(store(initiator().send_transport(ping), sent1));
    spawn(store(responder().recv_transport(), got1));
    run();
    spawn(store(responder().send_transport(pong), sent2));
    spawn(store(initiator().recv_transport(), got2));
    run();
    ASSERT_TRUE(*sent1 && *sent2 && *got1 && *got2);
    EXPECT_EQ(**got1, ping);
    EXPECT_EQ(**got2, pong);
}

// The test plays the responder by hand to see the frames and to send handshake payloads,
// which the real initiator must read and ignore.
TEST_F(Loopback, InitiatorSendsFramesOf48And64AndIgnoresPayloads) {
    spawn(store(initiator_handshake(std::move(client_), initiator_key_, responder_key_.public_key, kStep),
                initiator_));
    // Sizes of messages 1 and 3 with empty payloads. Message 1 is a 32-byte ephemeral key and a
    // 16-byte tag, 48 in all. Message 3 is the 32-byte static key with its tag and a second tag
    // for the payload: 32 + 16 + 16 = 64.
    std::vector<std::size_t> frame_sizes;
    std::optional<TransportState> responder_transport;
    // Takes what it uses as parameters, not captures: parameters are kept in the coroutine's
    // frame, while captures live in the lambda object. The referenced objects must still outlive
    // run().
    auto manual = [](tcp::socket& s, const KeyPair& own, std::vector<std::size_t>& sizes,
                     std::optional<TransportState>& out) -> asio::awaitable<void> {
        auto hs = build_responder(own).value();
        auto m1 = (co_await recv_frame(s, kStep)).value();
        sizes.push_back(m1.size());
        EXPECT_TRUE(hs.read_message(m1));
        // Makes message 2 five bytes longer than the bare 48, so the initiator must accept a
        // length it would not send itself.
        const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
        auto m2 = hs.write_message(payload).value();
        const std::span<const std::uint8_t> m2_span = m2;
        EXPECT_TRUE(co_await send_frame(s, m2_span, kStep));
        auto m3 = (co_await recv_frame(s, kStep)).value();
        sizes.push_back(m3.size());
        EXPECT_TRUE(hs.read_message(m3));
        // Allowed only now that the third message has been read; the handshake state is used up by
        // the move.
        out.emplace(std::move(hs).into_transport().value());
    };
    spawn(manual(server_, responder_key_, frame_sizes, responder_transport));
    run();
    ASSERT_TRUE(*initiator_) << initiator_->error().text();
    EXPECT_EQ(frame_sizes, (std::vector<std::size_t>{48, 64}));
    ASSERT_TRUE(responder_transport);

    // The channel's first transport frame opens with the hand-made responder's keys.
    const Bytes hello = {1, 2, 3};
    std::optional<Result<void, PairingError>> sent;
    std::optional<Result<Bytes, PairingError>> frame;
    spawn(store(initiator().send_transport(hello), sent));
    spawn(store(recv_frame(server_, kStep), frame));
    run();
    ASSERT_TRUE(*sent && *frame);
    // The three bytes of text plus the 16-byte tag give 19.
    EXPECT_EQ(frame->value().size(), hello.size() + 16);
    EXPECT_EQ(responder_transport->decrypt(**frame).value(), hello);
}

// The mirror of the test above: the initiator is played by hand and puts a payload on messages 1
// and 3. The one frame the real responder sends, message 2, must stay at 48 bytes: a 32-byte
// ephemeral key and a 16-byte tag.
TEST_F(Loopback, ResponderSendsFrameOf48AndIgnoresPayloads) {
    spawn(store(responder_handshake(std::move(server_), responder_key_, kStep), responder_));
    std::vector<std::size_t> frame_sizes;
    auto manual = [](tcp::socket& s, const KeyPair& own, const Key32& remote,
                     std::vector<std::size_t>& sizes) -> asio::awaitable<void> {
        auto hs = build_initiator(own, remote).value();
        const Bytes payload = {'x', 'y'};
        auto m1 = hs.write_message(payload).value();
        const std::span<const std::uint8_t> m1_span = m1;
        EXPECT_TRUE(co_await send_frame(s, m1_span, kStep));
        auto m2 = (co_await recv_frame(s, kStep)).value();
        sizes.push_back(m2.size());
        // Message 2 must be read before message 3 is written, since the keys for the third message
        // depend on it.
        EXPECT_TRUE(hs.read_message(m2));
        auto m3 = hs.write_message(payload).value();
        const std::span<const std::uint8_t> m3_span = m3;
        EXPECT_TRUE(co_await send_frame(s, m3_span, kStep));
    };
    spawn(manual(client_, initiator_key_, responder_key_.public_key, frame_sizes));
    run();
    ASSERT_TRUE(*responder_) << responder_->error().text();
    EXPECT_EQ(frame_sizes, (std::vector<std::size_t>{48}));
    // The initiator's static key travels in message 3, so this also shows that the payload behind
    // it did not disturb reading it.
    EXPECT_EQ(responder().remote_static(), initiator_key_.public_key);
}

// Message 1 is sealed for the key the initiator expects. The responder, holding another key,
// derives a different secret and fails on the tag. It is therefore the side that sees the decrypt
// error, while the initiator sees only a closed connection.
TEST_F(Loopback, WrongResponderKeyFailsOnBothSides) {
    const KeyPair someone_else = random_keypair();
    spawn(store(initiator_handshake(std::move(client_), initiator_key_, someone_else.public_key, kStep), initiator_));
    spawn(store(responder_handshake(std::move(server_), responder_key_, kStep), responder_));
    run();
    ASSERT_FALSE(*responder_);
    EXPECT_EQ(responder_->error().text(), "Noise handshake failed: decrypt error");
    EXPECT_EQ(responder_->error().code(), yol::ErrorCode::WrongKey);
    ASSERT_FALSE(*initiator_);
    // The responder hung up without answering: the text says what happened, the code why.
    EXPECT_EQ(initiator_->error().kind(), PairingError::Kind::Io);
    EXPECT_EQ(initiator_->error().text(), "io: connection closed by the peer");
    EXPECT_EQ(initiator_->error().code(), yol::ErrorCode::WrongKey);
}

// What a stranger might send where a handshake message belongs.
TEST_F(Loopback, GarbageHandshakeFramesAreRefused) {
    struct Case {
        const char* name;
        Bytes frame;
        std::string responder_error;
    };
    // The texts tell the stages apart. Ten bytes or none cannot hold the 32-byte key, so the
    // length is refused first. Random 48 bytes have the right length and get as far as the tag.
    // The last row stops in between, at the key agreement.
    const std::vector<Case> cases = {
        {"random 48 bytes", random_bytes(48), "Noise handshake failed: decrypt error"},
        {"short frame", random_bytes(10), "Noise handshake failed: input error"},
        {"empty frame", {}, "Noise handshake failed: input error"},
        {"low-order key", Bytes(48, 0), "Noise handshake failed: diffie-hellman error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row uses up a connection, so it gets its own; the fixture's pair is kept for the
        // initiator's turn below.
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        std::optional<ChannelResult> responder;
        asio::co_spawn(io, store(responder_handshake(acceptor.accept(), responder_key_, kStep), responder),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
        std::optional<Result<void, PairingError>> sent;
        asio::co_spawn(io, store(send_frame(client, c.frame, kStep), sent), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        // The send succeeds even though the frame is refused: it ends when the bytes are handed to
        // the system, not when the peer accepts them.
        ASSERT_TRUE(*sent);
        ASSERT_FALSE(*responder);
        EXPECT_EQ(responder->error().text(), c.responder_error);
    }

    // The initiator refuses a bad message 2 the same way.
    std::optional<Result<Bytes, PairingError>> first;
    spawn(store(initiator_handshake(std::move(client_), initiator_key_, responder_key_.public_key, kStep), initiator_));
    spawn(store(recv_frame(server_, kStep), first));
    // As long as a real message 2, so the refusal comes from the tag and not from the length. It
    // is sent without regard to message 1, which the task above merely takes off the socket.
    const Bytes junk = random_bytes(48);
    std::optional<Result<void, PairingError>> sent;
    spawn(store(send_frame(server_, junk, kStep), sent));
    run();
    ASSERT_FALSE(*initiator_);
    EXPECT_EQ(initiator_->error().text(), "Noise handshake failed: decrypt error");
}

// The fixture keeps client_ open, so the responder meets silence and not a hang-up, which would
// give a different text and code.
TEST_F(Loopback, SilentPeerTimesOutAsIo) {
    // The client connects and never speaks.
    spawn(store(responder_handshake(std::move(server_), responder_key_, kShortStep), responder_));
    run();
    ASSERT_FALSE(*responder_);
    EXPECT_EQ(responder_->error().text(), "io: timed out waiting for the peer");
    EXPECT_EQ(responder_->error().code(), yol::ErrorCode::Timeout);
}

TEST_F(Loopback, SilentPeerAfterHandshakeTimesOutAsIo) {
    // The step passed to the handshake also limits later receives on the channel:
    // recv_fragmented() below takes no time of its own.
    establish(kShortStep);
    std::optional<Result<Bytes, PairingError>> got;
    spawn(store(responder().recv_fragmented(), got));
    run();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().text(), "io: timed out waiting for the peer");
    EXPECT_EQ(got->error().code(), yol::ErrorCode::Timeout);
}

// ---- frames ----

TEST_F(Loopback, FramesKeepTheirBoundariesAndRefuseOversizeBeforeWriting) {
    // The largest length that the two-byte frame prefix can hold; one byte more no longer fits.
    const Bytes big = random_bytes(65535);
    const Bytes too_big(65536, 1);
    const Bytes empty;
    const Bytes small = {9, 8, 7};
    std::vector<Result<void, PairingError>> sends;
    // One coroutine sends the frames one after another; separate tasks on the same socket could
    // mix their writes. A refusal is recorded and the loop goes on, so the frames after it are
    // tested too.
    auto sender = [](tcp::socket& s, std::vector<std::span<const std::uint8_t>> frames,
                     std::vector<Result<void, PairingError>>& out) -> asio::awaitable<void> {
        for (auto f : frames) {
            auto r = co_await send_frame(s, f, kStep);
            out.push_back(std::move(r));
        }
    };
    std::vector<Bytes> received;
    auto receiver = [](tcp::socket& s, std::vector<Bytes>& out) -> asio::awaitable<void> {
        // Three of the four frames arrive, as the oversized one is refused. Had its prefix been
        // written before the check, the frames behind it would be read at the wrong boundaries.
        for (int i = 0; i < 3; ++i) {
            auto r = co_await recv_frame(s, kStep);
            EXPECT_TRUE(r);
            if (r) out.push_back(std::move(r).value());
        }
    };
    // The frames are passed as views, so the buffers above must stay alive until run() returns.
    spawn(sender(client_, {big, too_big, empty, small}, sends));
    spawn(receiver(server_, received));
    run();
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_TRUE(sends[0] && sends[2] && sends[3]);
    ASSERT_FALSE(sends[1]);
    EXPECT_EQ(sends[1].error().text(), "transport message too large: 65536 bytes (max 65535)");
    EXPECT_EQ(received, (std::vector<Bytes>{big, empty, small}));
}

TEST_F(Loopback, StreamEndingInsideAFrameIsIo) {
    // The stream ends before a frame, inside the two-byte length, and inside a body that announces
    // five bytes and brings two. The three give the same error, so a close between frames is not
    // told apart from one within a frame.
    const std::vector<Bytes> cut_offs = {{}, {0x00}, {0x00, 0x05, 1, 2}};
    for (const auto& partial : cut_offs) {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        // Written and closed before the receiver starts; the bytes wait in the system's buffers
        // and are followed by the end of the stream.
        if (!partial.empty()) asio::write(client, asio::buffer(partial));
        client.close();
        std::optional<Result<Bytes, PairingError>> got;
        asio::co_spawn(io, store(recv_frame(server, kStep), got), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        ASSERT_FALSE(*got) << partial.size();
        EXPECT_EQ(got->error().text(), "io: connection closed by the peer");
        // During a handshake the initiator reports the same text with the code WrongKey; on a bare
        // frame it is plain Io.
        EXPECT_EQ(got->error().code(), yol::ErrorCode::Io);
    }
}

// ---- transport messages ----

TEST_F(Loopback, TransportSizeLimit) {
    establish();
    // The frame limit less the tag: 65535 - 16 = 65519.
    const Bytes largest = random_bytes(65519);
    const Bytes too_large(65520, 0);
    const Bytes after = {42};
    std::optional<Result<void, PairingError>> ok, refused, ok_after;
    std::optional<Result<Bytes, PairingError>> frame;
    std::optional<Result<Bytes, PairingError>> next;
    spawn(store(initiator().send_transport(largest), ok));
    // Reads the raw frame to see its size on the wire. The responder's channel does not decrypt
    // it, so its message count falls behind the initiator's. That is why the last message below is
    // also read as a raw frame.
    spawn(store(recv_frame(responder().socket(), kStep), frame));
    run();
    ASSERT_TRUE(*ok && *frame);
    EXPECT_EQ(frame->value().size(), 65535u);

    spawn(store(initiator().send_transport(too_large), refused));
    run();
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().kind(), PairingError::Kind::TooLarge);
    EXPECT_EQ(refused->error().text(), "transport message too large: 65520 bytes (max 65519)");

    // Nothing of the refused message reached the wire: the next frame is the next message.
    spawn(store(initiator().send_transport(after), ok_after));
    spawn(store(recv_frame(responder().socket(), kStep), next));
    run();
    ASSERT_TRUE(*ok_after && *next);
    EXPECT_EQ(next->value().size(), after.size() + 16);
}

TEST_F(Loopback, UndecryptableFramesAreDecryptErrors) {
    struct Case {
        const char* name;
        Bytes frame;
        std::string error;
    };
    // Fewer than 16 bytes cannot hold a tag and are refused by length; 40 bytes are long enough to
    // be decrypted and fail there.
    const std::vector<Case> cases = {
        {"empty frame", {}, "transport message decrypt failed: input error"},
        {"shorter than the tag", random_bytes(15), "transport message decrypt failed: input error"},
        {"forged", random_bytes(40), "transport message decrypt failed: decrypt error"},
    };
    // One channel serves all the rows, so each refused frame must have been read whole: otherwise
    // the next row would start in the middle of it.
    establish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Result<void, PairingError>> sent;
        std::optional<Result<Bytes, PairingError>> got;
        // Writing to the channel's socket goes around its encryption, so the receiver gets exactly
        // these bytes.
        spawn(store(send_frame(initiator().socket(), c.frame, kStep), sent));
        spawn(store(responder().recv_transport(), got));
        run();
        ASSERT_TRUE(*sent);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().kind(), PairingError::Kind::Decrypt);
        EXPECT_EQ(got->error().text(), c.error);
    }
}

TEST_F(Loopback, ReplayedTransportMessageIsRefused) {
    establish();
    const Bytes msg = {'o', 'n', 'c', 'e'};
    std::optional<Result<void, PairingError>> sent, replayed;
    std::optional<Result<Bytes, PairingError>> frame, first, second;
    // Capture the frame on its way, then hand it to the receiver twice.
    spawn(store(initiator().send_transport(msg), sent));
    spawn(store(recv_frame(responder().socket(), kStep), frame));
    run();
    ASSERT_TRUE(*sent && *frame);
    // Messages are numbered implicitly by a counter on each side. The capture bypassed the
    // responder's channel, so its counter still stands at 0 and the first delivery opens. That
    // moves it to 1, and the same bytes no longer match.
    for (auto* slot : {&first, &second}) {
        // The send works on a view of this copy, which lives until the run in this round has
        // ended.
        const Bytes copy = frame->value();
        spawn(store(send_frame(initiator().socket(), copy, kStep), replayed));
        spawn(store(responder().recv_transport(), *slot));
        run();
    }
    ASSERT_TRUE(*first) << first->error().text();
    EXPECT_EQ(**first, msg);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().text(), "transport message decrypt failed: decrypt error");
}

// ---- fragmented messages ----

// Reads fragments one transport message at a time until the announced body is complete.
asio::awaitable<void> collect_fragments(SecureChannel& ch, std::vector<Bytes>& out) {
    std::size_t assembled = 0;
    std::size_t total = 0;
    // The check comes after the read because an empty body is still sent as one fragment. For
    // 65512 bytes the first round brings 65511, which is less than the total, and the second
    // brings the last byte.
    do {
        auto r = co_await ch.recv_transport();
        EXPECT_TRUE(r);
        // There is no message to parse after a failure. The caller then notices the missing
        // fragments by their count.
        if (!r) co_return;
        total = be32(*r, 0);
        assembled += r->size() - 8;
        // Moves the message away, so the total and the size have to be taken from it first.
        out.push_back(std::move(r).value());
    } while (assembled < total);
}

TEST_F(Loopback, BodiesAreCutIntoNumberedFragments) {
    struct Case {
        std::size_t body;
        std::vector<std::size_t> chunks;
    };
    // The largest body: 16 full chunks make 1048176 bytes, and 4496 more reach 1052672. A full
    // chunk is 65511 bytes, the 65519 of a message less the 8-byte header.
    std::vector<std::size_t> seventeen(16, 65511);
    seventeen.push_back(4496);
    const std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {65511, {65511}},
        {65512, {65511, 1}},
        {1052672, seventeen},
    };
    // The rows share one channel, so the fragment index has to start again at 0 for each body.
    establish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Bytes body = random_bytes(c.body);
        std::optional<Result<void, PairingError>> sent;
        std::vector<Bytes> fragments;
        spawn(store(initiator().send_fragmented(body), sent));
        spawn(collect_fragments(responder(), fragments));
        run();
        ASSERT_TRUE(*sent);
        ASSERT_EQ(fragments.size(), c.chunks.size());
        Bytes joined;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            // Every fragment repeats the total of the whole body, not its own size.
            EXPECT_EQ(be32(fragments[i], 0), c.body);
            EXPECT_EQ(be32(fragments[i], 4), i);
            EXPECT_EQ(fragments[i].size() - 8, c.chunks[i]);
            joined.insert(joined.end(), fragments[i].begin() + 8, fragments[i].end());
        }
        EXPECT_EQ(joined, body);
    }
}

TEST_F(Loopback, FragmentedBodiesRoundTrip) {
    establish();
    // Sent by the responder this time, the other way round from the test above. The sizes cover an
    // empty body, one byte past a single chunk, several chunks, and the limit itself.
    for (std::size_t size : {std::size_t{0}, std::size_t{65512}, std::size_t{300000}, kMaxMessageBody}) {
        SCOPED_TRACE(size);
        const Bytes body = random_bytes(size);
        std::optional<Result<void, PairingError>> sent;
        std::optional<Result<Bytes, PairingError>> got;
        spawn(store(responder().send_fragmented(body), sent));
        spawn(store(initiator().recv_fragmented(), got));
        run();
        ASSERT_TRUE(*sent);
        ASSERT_TRUE(*got) << got->error().text();
        EXPECT_EQ(**got, body);
    }
    const Bytes too_big(kMaxMessageBody + 1, 0);
    std::optional<Result<void, PairingError>> refused;
    // No receiver is spawned: the sender must refuse by itself, before it puts a fragment on the
    // wire.
    spawn(store(responder().send_fragmented(too_big), refused));
    run();
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().text(), "transport message too large: 1052673 bytes (max 1052672)");
}

// A peer that writes its own fragments: the reassembler's refusal reaches the receiver (the
// reassembler's own case table is in fragment_test.cpp).
TEST_F(Loopback, ReassemblyRefusesMalformedSequences) {
    struct Case {
        const char* name;
        std::vector<Bytes> fragments;
        std::string error;
    };
    // In the first row fragment 0 is accepted and 90 bytes are outstanding, so index 1 is due when
    // 2 arrives. In the second the header alone is enough for a refusal, though only ten bytes of
    // body came with it.
    const std::vector<Case> cases = {
        {"skipped index",
         {fragment(100, 0, 10), fragment(100, 2, 10)},
         "transport message decrypt failed: out-of-order fragment: got 2, expected 1"},
        {"announced total too large", {fragment(1052673, 0, 10)},
         "transport message too large: 1052673 bytes (max 1052672)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel per case: a failed reassembly leaves the stream mid-message.
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        std::optional<ChannelResult> a, b;
        auto rethrow = [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        };
        asio::co_spawn(io, store(initiator_handshake(std::move(client), initiator_key_, responder_key_.public_key, kStep), a),
                       rethrow);
        // The blocking accept does not hold up the loop: the client connected above, so the
        // connection is already waiting.
        asio::co_spawn(io, store(responder_handshake(acceptor.accept(), responder_key_, kStep), b), rethrow);
        io.run();
        ASSERT_TRUE(*a && *b);

        // Sends the hand-made fragments as ordinary encrypted messages. They decrypt correctly, so
        // the refusal comes from putting the body together and not from the tag.
        auto peer = [](SecureChannel& ch, const std::vector<Bytes>& frags) -> asio::awaitable<void> {
            for (const auto& f : frags) {
                const std::span<const std::uint8_t> plain = f;
                EXPECT_TRUE(co_await ch.send_transport(plain));
            }
        };
        std::optional<Result<Bytes, PairingError>> got;
        asio::co_spawn(io, peer(a->value(), c.fragments), rethrow);
        asio::co_spawn(io, store(b->value().recv_fragmented(), got), rethrow);
        // The handshake run left the context stopped. Tasks spawned in the meantime stay queued
        // until it is restarted and run.
        io.restart();
        io.run();
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().text(), c.error);
    }
}

// ---- connecting ----

TEST(ConnectWithTimeout, ConnectsOrGivesTheSystemReason) {
    asio::io_context io;
    // Nothing accepts on this socket; listening is enough for the system to complete a connection.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto open_endpoint = acceptor.local_endpoint();
    // A port that was just free: bound and released, so nothing listens there.
    tcp::endpoint closed_endpoint;
    {
        // The inner scope closes the probe, while its port number is kept for the refused attempt.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_endpoint = probe.local_endpoint();
    }
    std::optional<Result<tcp::socket, yol::Error>> good, refused;
    auto rethrow = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io, store(connect_with_timeout(io.get_executor(), open_endpoint, 2s), good), rethrow);
    asio::co_spawn(io, store(connect_with_timeout(io.get_executor(), closed_endpoint, 2s), refused), rethrow);
    io.run();
    ASSERT_TRUE(*good) << good->error().text;
    EXPECT_EQ(good->value().remote_endpoint(), open_endpoint);
    ASSERT_FALSE(*refused);
    // The system's own words and number, on each system ("Connection refused (os error 111)").
    const std::string& text = refused->error().text;
    // Leaves out the first letter because systems differ in whether they capitalise the word.
    EXPECT_NE(text.find("efused"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
    // The number is taken from the platform's own constant, since it differs between systems; 111
    // is the one on Linux.
    EXPECT_NE(text.find(" (os error " + std::to_string(asio::error_code(asio::error::connection_refused).value()) + ")"),
              std::string::npos) << text;
    EXPECT_EQ(refused->error().code, yol::ErrorCode::Refused);
}

}  // namespace
