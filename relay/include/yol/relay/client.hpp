// The device side of the relay: one request per connection over a Noise channel that
// pins the relay's static key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/error.hpp"
#include "yol/base/error_code.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/wire.hpp"

namespace yol::relay {

// A failed relay request: the kind of step that failed, its display text, and the code a
// caller decides on (from the cause: a time-out, a refused connection, a relay that did not
// prove the pinned key, ...).
class RelayError {
public:
    enum class Kind { Io, Pairing, Cbor, Relay, Protocol, EnvelopeTooLarge, Internal };
    RelayError(Kind kind, std::string text, yol::ErrorCode code)
        : kind_(kind), code_(code), text_(std::move(text)) {}

    static RelayError io(std::string os_text, yol::ErrorCode code = yol::ErrorCode::Io);  // "io: {}"
    static RelayError pairing(const yol::PairingError& e);    // "pairing: {}", the channel's code
    static RelayError cbor(std::string reason);                       // "cbor: decode: {}"
    static RelayError relay(std::string code, std::string msg);       // "relay: {}: {}"
    static RelayError protocol(std::string expected, std::string got);  // "protocol: unexpected response: expected {}, got {}"
    static RelayError too_large(std::size_t actual, std::size_t limit);  // "envelope too large: {} bytes (max {})"
    static RelayError internal(std::string detail, yol::ErrorCode code = yol::ErrorCode::Internal);  // "internal: {}"

    Kind kind() const { return kind_; }
    yol::ErrorCode code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    yol::ErrorCode code_;
    std::string text_;
};

using EnvelopeId = std::array<std::uint8_t, kEnvelopeIdLen>;

struct FetchedEnvelope {
    EnvelopeId id{};
    yol::Key32 from{};
    Bytes envelope;
    std::uint64_t created_at = 0;
};

struct FetchOutcome {
    std::vector<FetchedEnvelope> envelopes;
    bool has_more = false;
};

// A relay that accepts the connection but does not answer a handshake step or a request in
// this time is taken for down: a frozen relay then costs a send this long, not the longer step
// limit.
inline constexpr std::chrono::seconds kRelayHandshakeLimit{10};

// Connect is bounded by kConnectTimeout, each handshake step and the wait for the reply by
// kRelayHandshakeLimit (the relay answers at once), and writing the request (a large envelope)
// by the channel's longer step timeout; expiries are io errors.
class RelayClient {
public:
    RelayClient(asio::any_io_executor executor, asio::ip::tcp::endpoint relay, yol::KeyPair own,
                yol::Key32 relay_static);

    asio::awaitable<yol::Result<RelayMessage, RelayError>> request(RelayMessage message);
    asio::awaitable<yol::Result<EnvelopeId, RelayError>> deliver(yol::Key32 to, Bytes envelope);
    asio::awaitable<yol::Result<FetchOutcome, RelayError>> fetch(std::uint32_t limit);
    asio::awaitable<yol::Result<std::uint32_t, RelayError>> ack(std::vector<EnvelopeId> ids);
    // Tells the relay which senders this device's mailbox accepts in full (at most
    // kMaxAcceptedSenders; empty drops the list); the count the relay now holds. A relay that
    // does not know the request answers with an Error (kind Relay).
    asio::awaitable<yol::Result<std::uint32_t, RelayError>> accept_senders(std::vector<yol::Key32> senders);

private:
    asio::any_io_executor executor_;
    asio::ip::tcp::endpoint relay_;
    yol::KeyPair own_;
    yol::Key32 relay_static_;
};

}  // namespace yol::relay
