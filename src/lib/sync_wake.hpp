// What ends the wait of a device's sync loop: the process is stopping, the home relays or their
// links changed, a relay rang, or the time is up. Rings that come while a drain runs are kept as
// one, so a burst of rings costs one more drain, and none is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace yol::app {

class SyncWake {
public:
    enum class Reason { Stop, Changed, Ring, Timeout };
    using Clock = std::chrono::steady_clock;

    void ring();
    void changed();
    // From then on every wait answers Stop at once.
    void stop();
    // Waits until `deadline` at the latest. A ring or a change is taken by the wait that returns
    // it; Stop comes first, then Changed, then Ring.
    Reason wait_until(Clock::time_point deadline);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool changed_ = false;
    bool rung_ = false;
};

// Tells a wake after the machine slept: the steady clock stands still during a suspend (it is
// CLOCK_MONOTONIC on Linux), the wall clock does not. A wall clock set forward by hand looks the
// same; that costs one needless re-attach.
class ResumeCheck {
public:
    static constexpr std::chrono::seconds kSlack{10};

    ResumeCheck(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point wall)
        : steady_(steady), wall_(wall) {}
    // True when the wall clock went further than the steady clock, by more than kSlack, since
    // the last call.
    bool resumed(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point wall);

private:
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace yol::app
