// When a device tries its link again: capped exponential back-off with jitter, a quick return
// after a long-lived link, and a long pause for a relay without links.
#include <gtest/gtest.h>

#include <chrono>

#include "yol/relay/link_client.hpp"

namespace {

using namespace yol::relay;
using std::chrono::milliseconds;
using Kind = LinkAttempt::Kind;

const LinkRetryPolicy kPolicy{milliseconds(1'000), milliseconds(60'000), milliseconds(900'000), milliseconds(75'000)};

TEST(LinkBackoffTest, FailuresDoubleTheWindowUpToTheCap) {
    LinkBackoff backoff(kPolicy);
    // Window after n failures: 1, 2, 4, ... 32, then 60 s; lowest jitter gives half of it,
    // highest the whole.
    const long expected_windows[] = {1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 60'000, 60'000, 60'000};
    for (long window : expected_windows) {
        LinkBackoff low = backoff;
        EXPECT_EQ(low.after({Kind::Failed}, 0.0), milliseconds(window / 2));
        EXPECT_EQ(backoff.after({Kind::Failed}, 0.999999).count(), window - 1) << "window " << window;
    }
    EXPECT_EQ(backoff.failures(), 9u);
}

TEST(LinkBackoffTest, HowTheLastAttemptEndedDecidesTheWait) {
    struct Case {
        const char* name;
        LinkAttempt attempt;
        unsigned failures_before;
        milliseconds low, high;  // the wait at jitter 0 and at jitter 1
        unsigned failures_after;
    };
    const Case cases[] = {
        {"a long link ended: back at once, failures forgotten", {Kind::Ended, milliseconds(75'000)}, 5,
         milliseconds(0), milliseconds(1'000), 0},
        {"a link that dropped soon after attaching counts as a failure", {Kind::Ended, milliseconds(74'999)}, 3,
         milliseconds(4'000), milliseconds(8'000), 4},
        {"a relay that refused the link is asked again rarely", {Kind::Refused}, 2, milliseconds(450'000),
         milliseconds(900'000), 2},
        {"the first failure", {Kind::Failed}, 0, milliseconds(500), milliseconds(1'000), 1},
    };
    for (const auto& c : cases) {
        LinkBackoff backoff(kPolicy);
        for (unsigned i = 0; i < c.failures_before; ++i) backoff.after({Kind::Failed}, 0.5);
        LinkBackoff high = backoff;
        EXPECT_EQ(backoff.after(c.attempt, 0.0), c.low) << c.name;
        EXPECT_EQ(high.after(c.attempt, 1.0), c.high) << c.name;
        EXPECT_EQ(backoff.failures(), c.failures_after) << c.name;
    }
}

}  // namespace
