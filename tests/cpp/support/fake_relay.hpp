// A scripted relay on 127.0.0.1: answers the Noise handshake with its own static key, reads one
// request per connection, records it and answers with whatever the test scripted. It runs on a
// thread of its own, so the code under test may use any runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <sodium.h>

#include "yol/noise/channel.hpp"
#include "yol/base/keys.hpp"
#include "yol/relay/wire.hpp"

namespace yol::test {

inline yol::KeyPair random_key_pair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    yol::KeyPair kp;
    crypto_box_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

class FakeRelay {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The plaintext to answer a request with; nullopt closes the connection without an answer.
    using Script = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit FakeRelay(yol::KeyPair key = random_key_pair()) : key_(std::move(key)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        endpoint_ = acceptor_.local_endpoint();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeRelay() {
        io_.stop();
        thread_.join();
    }
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    const yol::Key32& public_key() const { return key_.public_key; }

    void script(Script s) {
        std::lock_guard lock(mu_);
        script_ = [s = std::move(s)](const yol::Key32&, const Bytes& request) { return s(request); };
    }
    // The same with the static key the client proved (whose mailbox a request is about).
    using KeyedScript = std::function<std::optional<Bytes>(const yol::Key32& client, const Bytes& request)>;
    void script_keyed(KeyedScript s) {
        std::lock_guard lock(mu_);
        script_ = std::move(s);
    }
    // Every request gets this reply.
    void reply_with(const yol::relay::RelayMessage& reply) { reply_raw(yol::relay::encode_relay_message(reply)); }
    void reply_raw(Bytes plaintext) {
        script([plaintext = std::move(plaintext)](const Bytes&) { return std::optional<Bytes>(plaintext); });
    }

    // Waits until `n` connections have been dealt with completely (including the wait for the
    // client to hang up); false on time-out.
    bool wait_handled(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return handled_ >= n; });
    }

    std::size_t accepted() const { std::lock_guard lock(mu_); return accepted_; }
    std::size_t handled() const { std::lock_guard lock(mu_); return handled_; }
    // Plaintexts of the requests received, in order.
    std::vector<Bytes> requests() const { std::lock_guard lock(mu_); return requests_; }
    // Static keys the clients proved in their handshakes.
    std::vector<yol::Key32> clients() const { std::lock_guard lock(mu_); return clients_; }
    // Handshake and receive failures on the relay side.
    std::vector<std::string> errors() const { std::lock_guard lock(mu_); return errors_; }
    // Connections the client closed by itself after the exchange.
    std::size_t closed_by_client() const { std::lock_guard lock(mu_); return closed_by_client_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accept = acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            auto [ec, socket] = co_await std::move(accept);
            if (ec) co_return;
            {
                std::lock_guard lock(mu_);
                ++accepted_;
            }
            auto session = serve(std::move(socket));
            asio::co_spawn(io_, std::move(session), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        using namespace std::chrono_literals;
        auto shake = yol::noise::responder_handshake(std::move(socket), key_, 5s);
        auto channel = co_await std::move(shake);
        if (!channel) co_return finish(channel.error().text());
        {
            std::lock_guard lock(mu_);
            clients_.push_back(channel->remote_static());
        }
        auto recv = channel->recv_transport();
        auto request = co_await std::move(recv);
        if (!request) co_return finish(request.error().text());
        std::optional<Bytes> reply;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(*request);
            if (script_) reply = script_(channel->remote_static(), *request);
        }
        if (!reply) co_return finish({});
        const std::span<const std::uint8_t> out = *reply;
        auto send = channel->send_transport(out);
        auto sent = co_await std::move(send);
        if (!sent) co_return finish(sent.error().text());
        // A well-behaved client hangs up now; anything but a time-out counts as that.
        auto wait = yol::noise::recv_frame(channel->socket(), 2s);
        auto after = co_await std::move(wait);
        const bool closed = !after && after.error().text().find("timed out") == std::string::npos;
        finish({}, closed);
    }

    void finish(std::string error, bool closed_by_client = false) {
        std::lock_guard lock(mu_);
        if (!error.empty()) errors_.push_back(std::move(error));
        if (closed_by_client) ++closed_by_client_;
        ++handled_;
        cv_.notify_all();
    }

    yol::KeyPair key_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::ip::tcp::endpoint endpoint_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    KeyedScript script_;
    std::size_t accepted_ = 0;
    std::size_t handled_ = 0;
    std::size_t closed_by_client_ = 0;
    std::vector<Bytes> requests_;
    std::vector<yol::Key32> clients_;
    std::vector<std::string> errors_;
};

}  // namespace yol::test
