// The device side of a link: one connection to one relay kept attached, so the relay can ring
// as soon as mail is stored for this device. When to try again is decided by LinkBackoff, a pure
// policy; LinkClient puts it on a socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "yol/base/keys.hpp"
#include "yol/relay/client.hpp"

namespace yol::relay {

// The relay sends a Hello after 30 s without anything else; a link that stays silent for
// longer than this is taken as dead.
inline constexpr std::chrono::seconds kLinkSilenceLimit{75};

struct LinkRetryPolicy {
    std::chrono::milliseconds first{1'000};  // the wait after the first failure
    std::chrono::milliseconds cap{60'000};   // the wait never grows beyond this
    // A relay that answered LinkAttach with an error (one that has no links) is asked again
    // only this rarely.
    std::chrono::milliseconds refused{15 * 60'000};
    // A link that lasted this long ended through no fault of the relay's: the next attempt
    // comes at once (within `first`), and earlier failures are forgotten.
    std::chrono::milliseconds stable{kLinkSilenceLimit};
};

// How one attempt went: the link never came up, the relay refused it, or it came up and ended.
struct LinkAttempt {
    enum class Kind { Failed, Refused, Ended };
    Kind kind = Kind::Failed;
    std::chrono::milliseconds up_for{0};  // for Ended
};

// Capped exponential back-off with jitter: each wait lies in the upper half of its window,
// so devices that lost the same relay at once do not come back at once.
class LinkBackoff {
public:
    explicit LinkBackoff(LinkRetryPolicy policy = {}) : policy_(policy) {}
    // The wait before the next attempt; `jitter` in [0, 1) places it in its window.
    std::chrono::milliseconds after(const LinkAttempt& attempt, double jitter);
    unsigned failures() const { return failures_; }

private:
    LinkRetryPolicy policy_;
    unsigned failures_ = 0;
};

enum class LinkStatus {
    Up,           // attached: rings come through
    Down,         // not attached for now (relay unreachable, link lost); trying again
    Unsupported,  // the relay answered an error: it has no links; poll as before
};

struct LinkCallbacks {
    std::function<void(const yol::Key32& from, const EnvelopeId& id)> ring;
    std::function<void(LinkStatus)> status;  // on every change, starting from Down
};

// Runs on a strand of `executor`; callbacks come from it. Destroying the client stops it.
class LinkClient {
public:
    LinkClient(asio::any_io_executor executor, asio::ip::tcp::endpoint relay, yol::KeyPair own,
               yol::Key32 relay_static, LinkCallbacks callbacks, LinkRetryPolicy policy = {},
               std::chrono::milliseconds silence_limit = kLinkSilenceLimit);
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    void start();
    // Ends the link and stops trying; no callback runs after the strand has seen it.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace yol::relay
