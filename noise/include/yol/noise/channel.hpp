// A Noise_XK_25519_ChaChaPoly_BLAKE2b channel over one TCP connection: frames, transport
// messages and fragmented message bodies. The handshake logic itself is sans-IO
// (handshake.hpp); this file puts it on an Asio socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/error.hpp"
#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/noise/limits.hpp"

namespace yol::noise {

class TransportState;  // the two cipher states after the handshake

class SecureChannel {
public:
    SecureChannel(asio::ip::tcp::socket socket, std::unique_ptr<TransportState> transport, Key32 local_static,
                  Key32 remote_static, std::chrono::milliseconds step_timeout);
    SecureChannel(SecureChannel&&) noexcept;
    SecureChannel& operator=(SecureChannel&&) noexcept;
    ~SecureChannel();

    const Key32& remote_static() const { return remote_static_; }
    const Key32& local_static() const { return local_static_; }
    asio::ip::tcp::socket& socket() { return socket_; }
    // The limit of each later step (a handshake may have run under a shorter one).
    void set_step_timeout(std::chrono::milliseconds limit) { step_timeout_ = limit; }

    asio::awaitable<Result<void, PairingError>> send_transport(std::span<const std::uint8_t> plaintext);
    asio::awaitable<Result<std::vector<std::uint8_t>, PairingError>> recv_transport();
    asio::awaitable<Result<void, PairingError>> send_fragmented(std::span<const std::uint8_t> body);
    asio::awaitable<Result<std::vector<std::uint8_t>, PairingError>> recv_fragmented();

private:
    asio::ip::tcp::socket socket_;
    std::unique_ptr<TransportState> transport_;
    Key32 local_static_;
    Key32 remote_static_;
    std::chrono::milliseconds step_timeout_;
};

asio::awaitable<Result<void, PairingError>> send_frame(asio::ip::tcp::socket& socket,
                                                       std::span<const std::uint8_t> message,
                                                       std::chrono::milliseconds timeout = kDefaultStepTimeout);
asio::awaitable<Result<std::vector<std::uint8_t>, PairingError>> recv_frame(
    asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout = kDefaultStepTimeout);

// Connects within `timeout`; the error is the operating system's reason text (an expiry reads
// as a connection time-out) with its code (Timeout, Refused, Io).
asio::awaitable<Result<asio::ip::tcp::socket, Error>> connect_with_timeout(
    asio::any_io_executor executor, asio::ip::tcp::endpoint endpoint,
    std::chrono::milliseconds timeout = kConnectTimeout);

// Errors carry Timeout for a step past its limit and WrongKey when the responder proves
// another key or hangs up before its answer.
asio::awaitable<Result<SecureChannel, PairingError>> initiator_handshake(
    asio::ip::tcp::socket socket, const KeyPair& own, const Key32& expected_remote,
    std::chrono::milliseconds step_timeout = kDefaultStepTimeout);
asio::awaitable<Result<SecureChannel, PairingError>> responder_handshake(
    asio::ip::tcp::socket socket, const KeyPair& own, std::chrono::milliseconds step_timeout = kDefaultStepTimeout);

}  // namespace yol::noise
