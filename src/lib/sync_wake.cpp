/*
 * Flags set under the mutex carry the wake reasons, so one raised while nobody waits is found by
 * the next wait.
 */
#include "lib/sync_wake.hpp"

namespace yol::app {

void SyncWake::ring() {
    {
        std::lock_guard lock(m_);
        rung_ = true;
    }
    cv_.notify_all();
}

void SyncWake::changed() {
    {
        std::lock_guard lock(m_);
        changed_ = true;
    }
    cv_.notify_all();
}

void SyncWake::stop() {
    {
        std::lock_guard lock(m_);
        stopped_ = true;
    }
    cv_.notify_all();
}

SyncWake::Reason SyncWake::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return stopped_ || changed_ || rung_; });
    if (stopped_) return Reason::Stop;
    // With both flags set, this wait answers Changed and the next answers Ring at once.
    if (changed_) {
        changed_ = false;
        return Reason::Changed;
    }
    if (rung_) {
        rung_ = false;
        return Reason::Ring;
    }
    return Reason::Timeout;
}

bool ResumeCheck::resumed(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point wall) {
    const auto steady_passed = steady - steady_;
    const auto wall_passed = wall - wall_;
    steady_ = steady;
    wall_ = wall;
    // Steady 5 s and wall 65 s differ by 60 s: resumed. Exactly 10 s is not enough. Both baselines
    // have already moved, so one jump is reported once.
    return wall_passed - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_passed) > kSlack;
}

}  // namespace yol::app
