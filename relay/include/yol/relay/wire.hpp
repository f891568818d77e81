// The relay protocol's messages: one CBOR map per request or reply, carried as one
// transport message of the secure channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/limits.hpp"

namespace yol::relay {

inline constexpr std::size_t MAX_ENVELOPE_BYTES = noise::kMaxMessageBody;
inline constexpr std::size_t MAX_TUNNEL_PAYLOAD_BYTES = 4096;
// What one transport message really carries, below MAX_ENVELOPE_BYTES: a Deliver to a 32-byte
// key holds an envelope of at most kMaxDepositEnvelope bytes, and the FetchResult that hands it
// back (with the largest id, sender and time) one of at most kMaxFetchableEnvelope. The
// encoder's sizes; a test checks both against it.
inline constexpr std::size_t kMaxDepositEnvelope = 65453;
inline constexpr std::size_t kMaxFetchableEnvelope = 65384;
inline constexpr std::size_t kEnvelopeIdLen = 16;
inline constexpr std::size_t kDeviceKeyLen = kKeyLen;
// Most senders one AcceptSenders request may name: paired devices, with room to spare, and a
// list the relay keeps per mailbox stays small.
inline constexpr std::size_t kMaxAcceptedSenders = 256;

using Bytes = std::vector<std::uint8_t>;

struct WireEnvelope {
    Bytes id;
    Bytes from;
    Bytes envelope;
    std::uint64_t created_at = 0;
};

struct Deliver { Bytes to; Bytes envelope; };
struct DeliverResult { Bytes id; };
struct Fetch { std::uint32_t limit = 0; };
struct FetchResult { std::vector<WireEnvelope> envelopes; bool has_more = false; };
struct Ack { std::vector<Bytes> ids; };  // written as arrays of byte-valued integers
struct AckResult { std::uint32_t deleted = 0; };
struct Error { std::string code; std::string msg; };
struct Hello { std::string version; std::uint32_t max_envelope_bytes = 0; };
struct LinkAttach {};
struct LinkAttachAck { std::string version; std::uint32_t max_payload_bytes = 0; };
struct LinkTunnel { Bytes to; Bytes payload; };
struct LinkInbound { Bytes from; Bytes payload; };
struct LinkUnreachable { Bytes to; };
// The mailbox owner's list of senders that get the whole mailbox; an empty list drops it.
struct AcceptSenders { std::vector<Bytes> senders; };
struct AcceptSendersResult { std::uint32_t count = 0; };

using RelayMessage = std::variant<Deliver, DeliverResult, Fetch, FetchResult, Ack, AckResult, Error, Hello,
                                  LinkAttach, LinkAttachAck, LinkTunnel, LinkInbound, LinkUnreachable,
                                  AcceptSenders, AcceptSendersResult>;

// Exact bytes: definite lengths, shortest integers, fields in their fixed order.
std::vector<std::uint8_t> encode_relay_message(const RelayMessage& message);
// Lenient on key order and unknown keys, strict on types; the error is the decoder's reason
// ("missing field `to`", "duplicate field `id`", "unknown variant `x`, expected ...", ...).
yol::Result<RelayMessage, std::string> decode_relay_message(std::span<const std::uint8_t> bytes);
// "Deliver", "DeliverResult", ... as used in protocol errors.
std::string_view variant_name(const RelayMessage& message);

}  // namespace yol::relay
