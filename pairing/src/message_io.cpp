/*
 * Carries one pairing message over a secure channel: sending encodes it and hands the bytes over
 * in fragments, receiving collects the fragments and decodes them.
 */
#include "yol/pairing/message_io.hpp"

namespace yol::pairing {

asio::awaitable<Result<void, PairingError>> send_message(noise::SecureChannel& channel, const YolMessage& message) {
    const std::vector<std::uint8_t> body = encode_message(message);
    // A body of exactly kMaxMessageBody bytes passes; a longer one fails before anything is sent.
    if (body.size() > noise::kMaxMessageBody) co_return unexpected(PairingError::too_large(body.size(), noise::kMaxMessageBody));
    auto send = channel.send_fragmented(body);
    auto sent = co_await std::move(send);
    co_return sent;
}

asio::awaitable<Result<YolMessage, PairingError>> recv_message(noise::SecureChannel& channel) {
    auto recv = channel.recv_fragmented();
    auto body = co_await std::move(recv);
    if (!body) co_return unexpected(std::move(body).error());
    co_return decode_message(*body);
}

}  // namespace yol::pairing
