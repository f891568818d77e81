// Peer messages on a secure channel: one encoded YolMessage per fragmented body.
#pragma once

#include <asio/awaitable.hpp>

#include "yol/noise/channel.hpp"
#include "yol/base/error.hpp"
#include "yol/pairing/messages.hpp"
#include "yol/base/result.hpp"

namespace yol::pairing {

// Encodes and sends; an encoding above noise::kMaxMessageBody is TooLarge and nothing is sent.
asio::awaitable<Result<void, PairingError>> send_message(noise::SecureChannel& channel, const YolMessage& message);
// Receives one body and decodes it (Cbor "decode: {}" when it is not a message).
asio::awaitable<Result<YolMessage, PairingError>> recv_message(noise::SecureChannel& channel);

}  // namespace yol::pairing
