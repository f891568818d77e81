// The relay's network side: accepts TCP connections, runs the Noise responder with the
// relay's static key, answers one request per connection and closes it. It applies what the
// address limiter and the connection table decide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/keys.hpp"
#include "yol/base/result.hpp"
#include "yol/relay/server/address_limiter.hpp"
#include "yol/relay/server/connection_table.hpp"
#include "yol/relay/server/link_session.hpp"
#include "yol/relay/server/mailbox_store.hpp"
#include "yol/relay/server/relay_stats.hpp"
#include "yol/relay/server/request_handler.hpp"

namespace yol::relay::server {

struct ServerOptions {
    HandlerLimits handler;
    // The relay-wide limit and the time from accept to handshake done.
    ConnectionCaps connections;
    std::chrono::milliseconds request_timeout{30'000};    // handshake done to reply sent
    std::chrono::milliseconds purge_interval{60'000};
    AddressLimits address;
    std::chrono::milliseconds stats_interval{60'000};
    // Deliveries are refused while the file system holding this path has less room than this
    // (empty path: no check), so that the database never meets a full disk from deliveries.
    std::filesystem::path disk_path;
    std::uint64_t min_free_disk_bytes = 256ull * 1024 * 1024;
    LinkOptions link;
};

// Interval summaries and rare events; never envelope bytes, keys or raw client text.
using LogSink = std::function<void(const std::string& line)>;

class RelayServer {
public:
    // Binds the listener; the error is the operating system's reason.
    static yol::Result<std::unique_ptr<RelayServer>, std::string> bind(
        asio::io_context& io, const asio::ip::tcp::endpoint& listen, const yol::KeyPair& key,
        std::shared_ptr<MailboxStore> store, ServerOptions options, LogSink log);
    ~RelayServer();

    asio::ip::tcp::endpoint local_endpoint() const;
    // Starts accepting and the periodic purge of expired envelopes.
    void start();
    // Stops accepting and purging; connections already open finish on their own.
    void stop();
    // After stop(): calls `done` once every connection has ended or `bound` has passed
    // (false then), after logging the last summary.
    void drain(std::chrono::milliseconds bound, std::function<void(bool drained)> done);
    std::size_t open_connections() const;
    // Rings the device's link on this instance (a delivery another instance took); false when
    // it holds none here.
    bool ring(const Key32& to, const Key32& from, const EnvelopeId& id);
    std::size_t attached_links() const;
    RelayStats& stats();

    struct Shared;

private:
    explicit RelayServer(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace yol::relay::server
