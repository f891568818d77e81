// Rings from other relay instances on the same PostgreSQL: a connection of its own LISTENs on
// this instance's channel, and Asio watches its socket, so nothing polls. Each notification
// names the mailbox, the new envelope and its sender (PgMailboxStore sends them at commit).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "yol/base/result.hpp"
#include "yol/relay/server/ring_note.hpp"

namespace yol::relay::server {

class PgRingListener {
public:
    using Ring = std::function<void(const RingNote&)>;

    // Connects and listens on a fresh channel; the error is libpq's reason.
    static yol::Result<std::unique_ptr<PgRingListener>, std::string> open(asio::io_context& io,
                                                                          const std::string& uri, Ring ring);
    ~PgRingListener();
    PgRingListener(const PgRingListener&) = delete;
    PgRingListener& operator=(const PgRingListener&) = delete;

    // The channel to record for this instance's links.
    const std::string& channel() const;
    // Stops listening; no ring is passed on after it.
    void stop();

    struct State;

private:
    explicit PgRingListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace yol::relay::server
