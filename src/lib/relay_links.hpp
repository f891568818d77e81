// One link to each home relay while the device is online, so a relay rings as soon as mail is
// stored for this device. Which relays to hold links to is told from outside (follow); their
// addresses are resolved by the caller. Every ring, and every change of whether all home relays
// are linked, is passed on through the callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "relay_defaults.hpp"
#include "yol/base/keys.hpp"
#include "yol/relay/link_client.hpp"

namespace yol::app {

class RelayLinks {
public:
    struct Callbacks {
        std::function<void()> ring;     // a relay rang, or a link came up (mail may have waited)
        std::function<void()> changed;  // linked() changed
    };
    struct Shown {
        RelayEndpoint relay;
        relay::LinkStatus status = relay::LinkStatus::Down;
    };

    // Callbacks run on the runtime's threads, never after the destructor returned.
    RelayLinks(asio::any_io_executor executor, Callbacks callbacks, relay::LinkRetryPolicy policy = {});
    ~RelayLinks();
    RelayLinks(const RelayLinks&) = delete;
    RelayLinks& operator=(const RelayLinks&) = delete;

    // The home relays to hold links to, for the key pair `own`: links to any other relay (or
    // made with another key) end. Answers the relays that have no link yet; each needs attach.
    std::vector<RelayEndpoint> follow(const yol::KeyPair& own, const std::vector<RelayEndpoint>& relays);
    // Starts the link to one relay follow() asked for (ignored when it is no longer wanted).
    void attach(const yol::KeyPair& own, const RelayEndpoint& relay, asio::ip::tcp::endpoint address,
                const yol::Key32& relay_key);
    // Ends every link and attaches again at once (after the machine slept: the old connections
    // are most likely dead, and waiting for their silence limit would lose time).
    void reattach_all();

    // Every home relay followed holds a link that is up (false with none).
    bool linked() const;
    // Each home relay followed, with its link's state (Down while it has none yet).
    std::vector<Shown> states() const;

private:
    struct Board;
    struct Link {
        RelayEndpoint relay;
        yol::Key32 own_public{};
        std::uint64_t id = 0;
        asio::ip::tcp::endpoint address;
        yol::Key32 relay_key{};
        yol::KeyPair own;
        std::unique_ptr<relay::LinkClient> client;
    };
    std::unique_ptr<relay::LinkClient> start_client(std::uint64_t id, const Link& link);

    asio::any_io_executor executor_;
    relay::LinkRetryPolicy policy_;
    std::shared_ptr<Board> board_;
};

}  // namespace yol::app
