// The sync loop's wake: rings while a drain runs make one more drain, never none and never one
// each; a stop wins over everything; a resume is told by the clocks.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/sync_wake.hpp"

namespace {

using yol::app::ResumeCheck;
using yol::app::SyncWake;
using Reason = SyncWake::Reason;
using namespace std::chrono_literals;

Reason wait_briefly(SyncWake& wake) { return wake.wait_until(SyncWake::Clock::now() + 20ms); }

TEST(SyncWake, RingsCoalesceChangesComeFirstAndStopWins) {
    SyncWake wake;
    EXPECT_EQ(wait_briefly(wake), Reason::Timeout);
    for (int i = 0; i < 100; ++i) wake.ring();  // while a drain ran
    EXPECT_EQ(wait_briefly(wake), Reason::Ring);
    EXPECT_EQ(wait_briefly(wake), Reason::Timeout) << "one drain for a hundred rings";

    wake.ring();
    wake.changed();
    EXPECT_EQ(wait_briefly(wake), Reason::Changed);
    EXPECT_EQ(wait_briefly(wake), Reason::Ring) << "the ring is kept past the change";

    wake.ring();
    wake.stop();
    EXPECT_EQ(wait_briefly(wake), Reason::Stop);
    EXPECT_EQ(wait_briefly(wake), Reason::Stop);
}

TEST(SyncWake, ARingFromAnotherThreadEndsALongWait) {
    SyncWake wake;
    const auto start = SyncWake::Clock::now();
    std::thread ringer([&] {
        std::this_thread::sleep_for(50ms);
        wake.ring();
    });
    EXPECT_EQ(wake.wait_until(start + 60s), Reason::Ring);
    EXPECT_LT(SyncWake::Clock::now() - start, 10s);
    ringer.join();
}

TEST(ResumeCheck, TheWallClockRunningAheadOfTheSteadyOneIsASleep) {
    const std::chrono::steady_clock::time_point s0{};
    const std::chrono::system_clock::time_point w0{};
    struct Case {
        std::chrono::seconds steady, wall;
        bool resumed;
    } cases[] = {
        {5s, 5s, false},     // awake
        {5s, 14s, false},    // within the slack (a clock adjusted a little)
        {5s, 3600s, true},   // an hour asleep
        {60s, 50s, false},   // the wall clock set back
    };
    for (const auto& c : cases) {
        ResumeCheck check(s0, w0);
        EXPECT_EQ(check.resumed(s0 + c.steady, w0 + c.wall), c.resumed) << c.steady.count() << " " << c.wall.count();
        // Measured from the last look: the same step again after an awake stretch is not another sleep.
        EXPECT_FALSE(check.resumed(s0 + c.steady + 5s, w0 + c.wall + 5s));
    }
}

}  // namespace
