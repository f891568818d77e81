/*
 * Talks to the relay in single exchanges: a connection is opened, secured, used for one request
 * and one reply, and closed. The typed calls build a message, pass it through request(), and turn
 * the reply into a plain value. They share one scheme for replies: the expected variant gives the
 * value, an Error variant becomes a relay error with its code and text, and any other variant is a
 * protocol error. No connection state is kept between calls.
 */
#include "yol/relay/client.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "yol/noise/channel.hpp"

namespace yol::relay {

// These factories tie each Kind to its text prefix. io, pairing and internal take their ErrorCode
// from the caller or the wrapped error; the others have a fixed one.
RelayError RelayError::io(std::string os_text, ErrorCode code) { return {Kind::Io, "io: " + os_text, code}; }
RelayError RelayError::pairing(const yol::PairingError& e) { return {Kind::Pairing, "pairing: " + e.text(), e.code()}; }
RelayError RelayError::cbor(std::string reason) { return {Kind::Cbor, "cbor: decode: " + reason, ErrorCode::Damaged}; }
RelayError RelayError::relay(std::string code, std::string msg) {
    return {Kind::Relay, "relay: " + code + ": " + msg, ErrorCode::RelayRefused};
}
RelayError RelayError::protocol(std::string expected, std::string got) {
    return {Kind::Protocol, "protocol: unexpected response: expected " + expected + ", got " + got, ErrorCode::Damaged};
}
RelayError RelayError::too_large(std::size_t actual, std::size_t limit) {
    return {Kind::EnvelopeTooLarge,
            "envelope too large: " + std::to_string(actual) + " bytes (max " + std::to_string(limit) + ")",
            ErrorCode::TooLarge};
}
RelayError RelayError::internal(std::string detail, ErrorCode code) {
    return {Kind::Internal, "internal: " + detail, code};
}

namespace {

// A reply field of the wrong size: the relay's answer is damaged, not this program.
RelayError wrong_length(std::string_view field, std::size_t expected, std::size_t got) {
    // The kind stays Internal, but the explicit code lets a caller tell a damaged reply from a
    // local failure.
    return RelayError::internal(std::string(field) + " must be " + std::to_string(expected) + " bytes (got " +
                                    std::to_string(got) + ")",
                                ErrorCode::Damaged);
}

// The size a request may not exceed before it is encoded, if any.
std::optional<RelayError> oversized(const RelayMessage& message) {
    // The limits are inclusive: an envelope of exactly MAX_ENVELOPE_BYTES passes. Variants other
    // than these two are not limited here.
    if (auto* d = std::get_if<Deliver>(&message); d && d->envelope.size() > MAX_ENVELOPE_BYTES)
        return RelayError::too_large(d->envelope.size(), MAX_ENVELOPE_BYTES);
    if (auto* t = std::get_if<LinkTunnel>(&message); t && t->payload.size() > MAX_TUNNEL_PAYLOAD_BYTES)
        return RelayError::too_large(t->payload.size(), MAX_TUNNEL_PAYLOAD_BYTES);
    return std::nullopt;
}

void close_quietly(asio::ip::tcp::socket& socket) {
    // Errors are dropped because the peer may have gone already, which makes shutdown fail; close
    // must still run then.
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

// Only stores the address and keys; connecting is left to request().
RelayClient::RelayClient(asio::any_io_executor executor, asio::ip::tcp::endpoint relay, yol::KeyPair own,
                         yol::Key32 relay_static)
    : executor_(std::move(executor)), relay_(relay), own_(std::move(own)), relay_static_(relay_static) {}

// The message is taken by value so that it lives in the coroutine frame across every suspension.
// The client itself is reached through `this`, so it must outlive the awaitable.
asio::awaitable<Result<RelayMessage, RelayError>> RelayClient::request(RelayMessage message) {
    // Each operation is a named local before it is awaited: g++ 12 mishandles temporaries in co_await.
    auto connect = yol::noise::connect_with_timeout(executor_, relay_, yol::noise::kConnectTimeout);
    auto connected = co_await std::move(connect);
    if (!connected) {
        yol::Error failed = std::move(connected).error();
        co_return unexpected(RelayError::io(std::move(failed.text), failed.code));
    }

    // The socket moves on into the handshake and then the channel, which is why it is later closed
    // through channel.socket().
    asio::ip::tcp::socket socket = std::move(connected).value();
    auto shake = yol::noise::initiator_handshake(std::move(socket), own_, relay_static_, kRelayHandshakeLimit);
    auto handshake = co_await std::move(shake);
    if (!handshake) co_return unexpected(RelayError::pairing(handshake.error()));
    yol::noise::SecureChannel channel = std::move(handshake).value();

    // Whatever happens below, the connection ends with this exchange.
    struct Closer {
        yol::noise::SecureChannel& channel;
        // The closer is declared after the channel, so it is destroyed first and still finds a
        // live socket on each return path below.
        ~Closer() { close_quietly(channel.socket()); }
    } closer{channel};

    // Checked before encoding, so an oversized payload is not copied into a second buffer.
    // deliver() makes its own check sooner, before a connection is opened.
    if (auto refused = oversized(message)) co_return unexpected(std::move(*refused));

    const std::vector<std::uint8_t> encoded = encode_relay_message(message);
    // The span only refers to `encoded`, which therefore has to stay alive until the send has
    // finished.
    const std::span<const std::uint8_t> request_bytes = encoded;
    // Sending runs under its own step limit; the wait for the reply goes back to the limit the
    // handshake was given.
    channel.set_step_timeout(yol::noise::kDefaultStepTimeout);
    auto send = channel.send_transport(request_bytes);
    auto sent = co_await std::move(send);
    if (!sent) co_return unexpected(RelayError::pairing(sent.error()));
    channel.set_step_timeout(kRelayHandshakeLimit);

    auto recv = channel.recv_transport();
    auto reply = co_await std::move(recv);
    if (!reply) co_return unexpected(RelayError::pairing(reply.error()));

    // Success here means only that the reply could be decoded. An Error sent by the relay is also
    // returned as a value, so each caller has to check which variant it got.
    auto decoded = decode_relay_message(*reply);
    if (!decoded) co_return unexpected(RelayError::cbor(std::move(decoded).error()));
    co_return std::move(decoded).value();
}

asio::awaitable<Result<EnvelopeId, RelayError>> RelayClient::deliver(yol::Key32 to, Bytes envelope) {
    // Refuses an oversized envelope without any network traffic.
    if (envelope.size() > MAX_ENVELOPE_BYTES)
        co_return unexpected(RelayError::too_large(envelope.size(), MAX_ENVELOPE_BYTES));

    RelayMessage message = Deliver{Bytes(to.begin(), to.end()), std::move(envelope)};
    auto exchange = request(std::move(message));
    auto reply = co_await std::move(exchange);
    if (!reply) co_return unexpected(std::move(reply).error());

    if (auto* result = std::get_if<DeliverResult>(&*reply)) {
        // The id is a byte string of any length on the wire. Without this check the copy below
        // would read past the end of a short one and silently cut a long one.
        if (result->id.size() != kEnvelopeIdLen)
            co_return unexpected(wrong_length("DeliverResult.id", kEnvelopeIdLen, result->id.size()));
        EnvelopeId id{};
        std::memcpy(id.data(), result->id.data(), kEnvelopeIdLen);
        co_return id;
    }
    if (auto* error = std::get_if<Error>(&*reply)) co_return unexpected(RelayError::relay(error->code, error->msg));
    // An AckResult arriving here, for example, gives "expected DeliverResult, got AckResult".
    co_return unexpected(RelayError::protocol("DeliverResult", std::string(variant_name(*reply))));
}

// Makes one exchange and does not loop: has_more is passed on, and fetching the rest is up to the
// caller. The limit is sent as given, zero included.
asio::awaitable<Result<FetchOutcome, RelayError>> RelayClient::fetch(std::uint32_t limit) {
    auto exchange = request(RelayMessage{Fetch{limit}});
    auto reply = co_await std::move(exchange);
    if (!reply) co_return unexpected(std::move(reply).error());

    if (auto* result = std::get_if<FetchResult>(&*reply)) {
        FetchOutcome outcome;
        outcome.has_more = result->has_more;
        outcome.envelopes.reserve(result->envelopes.size());
        // One malformed envelope fails the whole fetch: nothing is handed on half-checked.
        for (auto& wire : result->envelopes) {
            // Both lengths are checked before the fixed-size copies below, which trust them.
            if (wire.id.size() != kEnvelopeIdLen)
                co_return unexpected(wrong_length("envelope.id", kEnvelopeIdLen, wire.id.size()));
            if (wire.from.size() != kDeviceKeyLen)
                co_return unexpected(wrong_length("envelope.from", kDeviceKeyLen, wire.from.size()));
            FetchedEnvelope e;
            std::memcpy(e.id.data(), wire.id.data(), kEnvelopeIdLen);
            std::memcpy(e.from.data(), wire.from.data(), kDeviceKeyLen);
            // Moved out of the reply, which is discarded afterwards, to spare a copy of the
            // payload.
            e.envelope = std::move(wire.envelope);
            e.created_at = wire.created_at;
            outcome.envelopes.push_back(std::move(e));
        }
        co_return outcome;
    }
    if (auto* error = std::get_if<Error>(&*reply)) co_return unexpected(RelayError::relay(error->code, error->msg));
    co_return unexpected(RelayError::protocol("FetchResult", std::string(variant_name(*reply))));
}

// Returns the number of deletions the relay reports, without comparing it to the number of ids
// sent. An empty list still costs a full exchange.
asio::awaitable<Result<std::uint32_t, RelayError>> RelayClient::ack(std::vector<EnvelopeId> ids) {
    Ack request_body;
    request_body.ids.reserve(ids.size());
    // Turns each fixed-size id into the variable-length Bytes the message holds.
    for (const auto& id : ids) request_body.ids.emplace_back(id.begin(), id.end());
    auto exchange = request(RelayMessage{std::move(request_body)});
    auto reply = co_await std::move(exchange);
    if (!reply) co_return unexpected(std::move(reply).error());

    if (auto* result = std::get_if<AckResult>(&*reply)) co_return result->deleted;
    if (auto* error = std::get_if<Error>(&*reply)) co_return unexpected(RelayError::relay(error->code, error->msg));
    co_return unexpected(RelayError::protocol("AckResult", std::string(variant_name(*reply))));
}

// Returns the count the relay reports. The list length is not checked here, but
// decode_relay_message() refuses a message with more than kMaxAcceptedSenders entries.
asio::awaitable<Result<std::uint32_t, RelayError>> RelayClient::accept_senders(std::vector<yol::Key32> senders) {
    AcceptSenders request_body;
    request_body.senders.reserve(senders.size());
    for (const auto& key : senders) request_body.senders.emplace_back(key.begin(), key.end());
    auto exchange = request(RelayMessage{std::move(request_body)});
    auto reply = co_await std::move(exchange);
    if (!reply) co_return unexpected(std::move(reply).error());

    if (auto* result = std::get_if<AcceptSendersResult>(&*reply)) co_return result->count;
    if (auto* error = std::get_if<Error>(&*reply)) co_return unexpected(RelayError::relay(error->code, error->msg));
    co_return unexpected(RelayError::protocol("AcceptSendersResult", std::string(variant_name(*reply))));
}

}  // namespace yol::relay
