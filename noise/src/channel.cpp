/*
 * Moves Noise messages over an Asio socket, each as a 2-byte big-endian length followed by that
 * many bytes. Reads, writes and connects run through within, so a silent peer ends in a timeout
 * error instead of an endless wait. A handshake passes three messages between HandshakeState and
 * the frame functions, then turns the state into the TransportState that the returned
 * SecureChannel owns together with the socket. After that, sending encrypts and then frames, and
 * receiving does the reverse. Both ends must handle frames in the same order, because each cipher
 * state counts its own nonces.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sodium.h>

#include "yol/noise/channel.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/listen.hpp"
#include "yol/noise/fragment.hpp"
#include "yol/noise/handshake_state.hpp"
#include "yol/noise/timeout.hpp"

namespace yol::noise {

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Millis = std::chrono::milliseconds;

std::string io_text(const std::error_code& ec) {
    if (ec == asio::error::eof) return "connection closed by the peer";
    return socket_error_text(ec);
}

ErrorCode io_code(const std::error_code& ec) { return socket_error_code(ec); }

PairingError io_error(const std::error_code& ec) { return PairingError::io(io_text(ec), io_code(ec)); }

// The far end hung up (or reset) instead of answering.
bool closed_by_peer(const PairingError& e) {
    // An expired wait is an Io error too, but with the Timeout code, so comparing the code keeps
    // it from passing for a hang-up.
    return e.kind() == PairingError::Kind::Io && e.code() == ErrorCode::Io;
}

// Reads exactly the buffer's size, or gives up after `timeout`.
asio::awaitable<Result<void, PairingError>> read_exact(tcp::socket& socket, asio::mutable_buffer buffer,
                                                       Millis timeout) {
    // async_read succeeds only when the buffer is full, so a short read comes back as an error.
    // The limit covers the whole buffer, not each piece that arrives.
    auto read = asio::async_read(socket, buffer, kAsTuple);
    auto outcome = co_await within(socket.get_executor(), timeout, std::move(read));
    // Some bytes may already have been taken from the stream when the read is cancelled, so the
    // caller cannot pick up again at a frame boundary.
    if (!outcome) co_return unexpected(PairingError::io("timed out waiting for the peer", ErrorCode::Timeout));
    if (const auto ec = std::get<0>(*outcome)) co_return unexpected(io_error(ec));
    co_return Result<void, PairingError>{};
}

asio::awaitable<Result<void, PairingError>> write_all(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers,
                                                      Millis timeout) {
    // The two buffers are only views. The bytes behind them must stay alive in the caller until
    // this write has finished.
    auto write = asio::async_write(socket, buffers, kAsTuple);
    auto outcome = co_await within(socket.get_executor(), timeout, std::move(write));
    if (!outcome) co_return unexpected(PairingError::io("timed out sending to the peer", ErrorCode::Timeout));
    if (const auto ec = std::get<0>(*outcome)) co_return unexpected(io_error(ec));
    co_return Result<void, PairingError>{};
}

}  // namespace

// ---- frames ----

asio::awaitable<Result<void, PairingError>> send_frame(tcp::socket& socket, ByteSpan message, Millis timeout) {
    // The length must fit in two bytes: 65536 would be sent as 0, 0 and read as an empty frame.
    if (message.size() > kMaxFrame) co_return unexpected(PairingError::too_large(message.size(), kMaxFrame));
    // High byte first: a message of 300 bytes gets the prefix 1, 44.
    std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(message.size() >> 8),
                                       static_cast<std::uint8_t>(message.size())};
    // Prefix and message go out in one gathered write. The length array lives in this coroutine's
    // frame, which lasts until the write is done.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(length), asio::buffer(message.data(), message.size())};
    co_return co_await write_all(socket, buffers, timeout);
}

namespace {

// One frame into `frame`, whose capacity is reused from call to call.
asio::awaitable<Result<void, PairingError>> recv_frame_into(tcp::socket& socket, Bytes& frame, Millis timeout) {
    std::array<std::uint8_t, 2> length{};
    // Prefix and body are two reads with a full limit each, so one frame may take up to twice the
    // timeout.
    auto got_length = co_await read_exact(socket, asio::buffer(length), timeout);
    if (!got_length) co_return got_length;
    // Prefix 1, 44 gives 256 + 44 = 300. Two bytes cannot ask for more than 65535, which bounds
    // what a peer can make this buffer grow to.
    frame.resize((std::size_t{length[0]} << 8) | length[1]);
    // A zero length is a complete frame, with no body left to wait for.
    if (frame.empty()) co_return Result<void, PairingError>{};
    co_return co_await read_exact(socket, asio::buffer(frame), timeout);
}

}  // namespace

asio::awaitable<Result<Bytes, PairingError>> recv_frame(tcp::socket& socket, Millis timeout) {
    Bytes frame;
    auto got = co_await recv_frame_into(socket, frame, timeout);
    if (!got) co_return unexpected(std::move(got).error());
    co_return frame;
}

asio::awaitable<Result<tcp::socket, Error>> connect_with_timeout(asio::any_io_executor executor,
                                                                 tcp::endpoint endpoint, Millis timeout) {
    tcp::socket socket(executor);
    auto connect = socket.async_connect(endpoint, kAsTuple);
    auto outcome = co_await within(executor, timeout, std::move(connect));
    // The cancelled connect leaves no system error to report, so ETIMEDOUT stands in for it. On
    // this and the next error return the local socket is destroyed, which closes it.
    if (!outcome) co_return unexpected(os_error(ETIMEDOUT));
    if (const auto ec = std::get<0>(*outcome)) co_return unexpected(make_error(io_code(ec), io_text(ec)));
    co_return std::move(socket);
}

// ---- channel ----

SecureChannel::SecureChannel(tcp::socket socket, std::unique_ptr<TransportState> transport, Key32 local_static,
                             Key32 remote_static, Millis step_timeout)
    : socket_(std::move(socket)),
      transport_(std::move(transport)),
      local_static_(local_static),
      remote_static_(remote_static),
      step_timeout_(step_timeout) {}

// These are defaulted here because the header only forward-declares TransportState, and unique_ptr
// needs the complete type to delete it.
SecureChannel::SecureChannel(SecureChannel&&) noexcept = default;
SecureChannel& SecureChannel::operator=(SecureChannel&&) noexcept = default;
SecureChannel::~SecureChannel() = default;

asio::awaitable<Result<void, PairingError>> SecureChannel::send_transport(ByteSpan plaintext) {
    // The tag must still fit in the frame: 65519 + 16 = 65535.
    if (plaintext.size() > kMaxTransportPlaintext) {
        co_return unexpected(PairingError::too_large(plaintext.size(), kMaxTransportPlaintext));
    }
    // The caller's bytes are read-only, so a copy is encrypted in place, with room reserved for
    // the tag.
    Bytes buffer;
    buffer.reserve(plaintext.size() + kTagLen);
    buffer.assign(plaintext.begin(), plaintext.end());
    // Encrypting uses up a nonce. If the frame then fails to go out, the peer's count no longer
    // matches, and later messages on this channel will not decrypt.
    auto sealed = transport_->encrypt_in_place(buffer);
    if (!sealed) co_return unexpected(std::move(sealed).error());
    const ByteSpan frame = buffer;
    co_return co_await send_frame(socket_, frame, step_timeout_);
}

asio::awaitable<Result<Bytes, PairingError>> SecureChannel::recv_transport() {
    auto frame = co_await recv_frame(socket_, step_timeout_);
    if (!frame) co_return unexpected(std::move(frame).error());
    Bytes buffer = std::move(frame).value();
    // The plaintext replaces the ciphertext in the same buffer, which shrinks by the tag.
    auto opened = transport_->decrypt_in_place(buffer);
    if (!opened) co_return unexpected(std::move(opened).error());
    co_return buffer;
}

asio::awaitable<Result<void, PairingError>> SecureChannel::send_fragmented(ByteSpan body) {
    if (body.size() > kMaxMessageBody) co_return unexpected(PairingError::too_large(body.size(), kMaxMessageBody));
    // One buffer for every fragment, encrypted where it lies.
    Bytes fragment;
    // Header, largest chunk and tag make 8 + 65511 + 16 = 65535 bytes, so the buffer does not have
    // to grow during the loop.
    fragment.reserve(kMaxFrame);
    std::size_t offset = 0;
    std::uint32_t index = 0;
    // An empty body still travels as one header-only fragment.
    do {
        // A body of 100000 bytes goes out as chunks of 65511 and 34489. The offset grows by
        // exactly the chunk, so it cannot pass the body's size and the subtraction cannot wrap.
        const std::size_t chunk = std::min(kMaxChunk, body.size() - offset);
        // This cuts the buffer back to the header, dropping the previous fragment's ciphertext.
        // The size check above also keeps the cast to 32 bits exact.
        write_fragment_header(fragment, static_cast<std::uint32_t>(body.size()), index);
        fragment.insert(fragment.end(), body.begin() + offset, body.begin() + offset + chunk);
        auto sealed = transport_->encrypt_in_place(fragment);
        if (!sealed) co_return unexpected(std::move(sealed).error());
        const ByteSpan frame = fragment;
        auto sent = co_await send_frame(socket_, frame, step_timeout_);
        if (!sent) co_return sent;
        offset += chunk;
        ++index;
    } while (offset < body.size());
    co_return Result<void, PairingError>{};
}

asio::awaitable<Result<Bytes, PairingError>> SecureChannel::recv_fragmented() {
    Reassembler assembler;
    Bytes fragment;  // reused for every frame of the message
    while (true) {
        // The limit starts anew for each read, so it does not bound the time for the whole body.
        auto got = co_await recv_frame_into(socket_, fragment, step_timeout_);
        if (!got) co_return unexpected(std::move(got).error());
        auto opened = transport_->decrypt_in_place(fragment);
        if (!opened) co_return unexpected(std::move(opened).error());
        // The reassembler sees only decrypted fragments, header included. An error here drops
        // whatever was collected, since the assembler is local to this call.
        auto complete = assembler.push(fragment);
        if (!complete) co_return unexpected(std::move(complete).error());
        if (*complete) co_return assembler.take();
    }
}

// ---- handshakes ----

namespace {

// Small request/answer messages: without this, Nagle holds the first message after the
// handshake until the peer's delayed acknowledgement (about 40 ms).
void disable_nagle(tcp::socket& socket) {
    // A failure to set the option costs only delay, so it does not stop the handshake.
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// The socket is taken by value, so every error return closes it. Both keys are references, and
// expected_remote is read again after the last wait, so the caller must keep them alive until the
// coroutine ends.
asio::awaitable<Result<SecureChannel, PairingError>> initiator_handshake(tcp::socket socket, const KeyPair& own,
                                                                         const Key32& expected_remote,
                                                                         Millis step_timeout) {
    auto built = build_initiator(own, expected_remote);
    if (!built) co_return unexpected(std::move(built).error());
    disable_nagle(socket);
    HandshakeState hs = std::move(built).value();
    const ByteSpan no_payload;

    /* -> e, es */
    auto msg1 = hs.write_message(no_payload);
    if (!msg1) co_return unexpected(std::move(msg1).error());
    const ByteSpan out1 = *msg1;
    auto sent1 = co_await send_frame(socket, out1, step_timeout);
    if (!sent1) co_return unexpected(std::move(sent1).error());

    /* <- e, ee */
    auto msg2 = co_await recv_frame(socket, step_timeout);
    if (!msg2) {
        // A responder that cannot read "es" holds another static key, and hangs up.
        if (closed_by_peer(msg2.error())) co_return unexpected(std::move(msg2).error().with_code(ErrorCode::WrongKey));
        // Only a hang-up while waiting for this answer becomes WrongKey. A timeout keeps its own
        // code, as do failures to send messages 1 and 3.
        co_return unexpected(std::move(msg2).error());
    }
    auto payload2 = hs.read_message(*msg2);  // a payload, if any, is ignored
    if (!payload2) co_return unexpected(std::move(payload2).error());

    /* -> s, se */
    auto msg3 = hs.write_message(no_payload);
    if (!msg3) co_return unexpected(std::move(msg3).error());
    const ByteSpan out3 = *msg3;
    // No answer follows message 3, so success here means it was written, not that the responder
    // accepted it.
    auto sent3 = co_await send_frame(socket, out3, step_timeout);
    if (!sent3) co_return unexpected(std::move(sent3).error());

    const auto held = hs.remote_static();
    // The size is compared first because sodium_memcmp reads kKeyLen bytes from both sides. It
    // takes the same time wherever the keys differ.
    if (held.size() != kKeyLen || sodium_memcmp(held.data(), expected_remote.data(), kKeyLen) != 0) {
        co_return unexpected(PairingError::handshake("responder static mismatch \u2014 possible MITM"));
    }
    // Copied now because into_transport consumes the handshake state. The held view points into
    // that state too and must not be used afterwards.
    const Key32 local = hs.local_static_public();
    auto transport = std::move(hs).into_transport();
    if (!transport) co_return unexpected(std::move(transport).error());
    auto state = std::make_unique<TransportState>(std::move(transport).value());
    co_return SecureChannel(std::move(socket), std::move(state), local, expected_remote, step_timeout);
}

// The initiator's key is not known beforehand and is compared with nothing here. Whoever completes
// the handshake gets a channel, and the caller has to check remote_static() to decide whom to
// serve.
asio::awaitable<Result<SecureChannel, PairingError>> responder_handshake(tcp::socket socket, const KeyPair& own,
                                                                         Millis step_timeout) {
    auto built = build_responder(own);
    if (!built) co_return unexpected(std::move(built).error());
    disable_nagle(socket);
    HandshakeState hs = std::move(built).value();
    const ByteSpan no_payload;

    /* -> e, es */
    auto msg1 = co_await recv_frame(socket, step_timeout);
    if (!msg1) co_return unexpected(std::move(msg1).error());
    auto payload1 = hs.read_message(*msg1);
    // Returning destroys the socket without an answer, which initiator_handshake reports as
    // WrongKey.
    if (!payload1) co_return unexpected(std::move(payload1).error());

    /* <- e, ee */
    auto msg2 = hs.write_message(no_payload);
    if (!msg2) co_return unexpected(std::move(msg2).error());
    const ByteSpan out2 = *msg2;
    auto sent2 = co_await send_frame(socket, out2, step_timeout);
    if (!sent2) co_return unexpected(std::move(sent2).error());

    /* -> s, se */
    auto msg3 = co_await recv_frame(socket, step_timeout);
    if (!msg3) co_return unexpected(std::move(msg3).error());
    auto payload3 = hs.read_message(*msg3);
    if (!payload3) co_return unexpected(std::move(payload3).error());

    // The initiator's static key arrives in message 3, so it can be asked for only after that
    // read.
    const auto held = hs.remote_static();
    if (held.empty()) co_return unexpected(PairingError::handshake("initiator did not transmit static key in msg 3"));
    if (held.size() != kKeyLen) {
        co_return unexpected(PairingError::handshake("initiator static wrong length: " + std::to_string(held.size())));
    }
    Key32 remote{};
    // The key is copied out of the handshake state before the state is consumed below.
    std::memcpy(remote.data(), held.data(), kKeyLen);
    const Key32 local = hs.local_static_public();
    auto transport = std::move(hs).into_transport();
    if (!transport) co_return unexpected(std::move(transport).error());
    auto state = std::make_unique<TransportState>(std::move(transport).value());
    co_return SecureChannel(std::move(socket), std::move(state), local, remote, step_timeout);
}

}  // namespace yol::noise
