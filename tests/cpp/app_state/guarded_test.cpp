/*
 * Checks a lock wrapper that runs a function on the value it holds: first what callers get back
 * before and after a function throws, then that four threads sharing one counter lose no update.
 */
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "yol/app/guarded.hpp"

namespace {

using yol::app::Guarded;

TEST(Guarded, ReturnsTheValueAndBreaksForGoodWhenAFunctionThrows) {
    Guarded<int> g("peer store mutex poisoned", 41);
    auto v = g.with([](int& x) { return ++x; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    auto none = g.with([](int& x) { x = 7; });
    EXPECT_TRUE(none);

    // The exception itself reaches the caller, and the lock counts as broken from then on.
    EXPECT_THROW(g.with([](int& x) -> int {
        x = 100;
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_TRUE(g.broken());
    // Two rounds, because a refused call must not clear the broken state.
    for (int i = 0; i < 2; ++i) {
        bool ran = false;
        auto after = g.with([&](int&) { ran = true; });
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), "peer store mutex poisoned: poisoned lock: another task failed inside");
        EXPECT_FALSE(ran);
    }
    auto coded = g.try_with([](int& x) { return x; });
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().code, yol::ErrorCode::BrokenLock);
    EXPECT_EQ(coded.error().text, "peer store mutex poisoned: poisoned lock: another task failed inside");

    Guarded<int> other("chat store mutex poisoned", 0);
    EXPECT_TRUE(other.with([](int& x) { return x; }));
}

TEST(Guarded, SerialisesConcurrentUse) {
    Guarded<long> g("lock", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The read and the write are separate steps, so overlapping calls would lose
            // increments and end below 4 * 20000 = 80000.
            for (int i = 0; i < 20000; ++i) (void)g.with([](long& x) { x = x + 1; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*g.with([](long& x) { return x; }), 80000);
}

}  // namespace
