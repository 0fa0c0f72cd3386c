// The tests' wait: true as soon as the event is there, false only once the
// deadline has passed.
#include "tests/support/wait.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{

using namespace std::chrono_literals;

TEST(WaitUntil, SeesAnEventThatComesWhileItWaits)
{
    std::atomic<bool> done{false};
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 10s));
    other.join();
}

TEST(WaitUntil, GivesUpOnlyAfterTheDeadline)
{
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_until(
        [&] {
            calls++;
            return false;
        },
        50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_GE(calls, 2);
}

TEST(WaitUntil, AskedOnceWhenTheEventIsThere)
{
    int calls = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            calls++;
            return true;
        },
        0ms));
    EXPECT_EQ(calls, 1);
}

} // namespace
