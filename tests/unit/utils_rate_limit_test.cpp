// One event a second, across the processes forked after the limit was
// shared. The cases move the limit's time by hand where the outcome would
// otherwise depend on how fast they run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "utils/rate_limit.h"

namespace
{

TEST(RateLimitTest, FirstPassesThenOneASecond)
{
    RateLimit l;
    long long start = clock_monotonic_us();
    EXPECT_TRUE(rate_limit_pass(&l)) << "the first event passes";
    bool second = rate_limit_pass(&l);
    if (clock_monotonic_us() - start < RATE_LIMIT_PERIOD_US) {
        EXPECT_FALSE(second) << "no second one within the second";
    }
    l.own_us -= RATE_LIMIT_PERIOD_US;
    EXPECT_TRUE(rate_limit_pass(&l)) << "a second after the last";
}

// What a forked process lets pass counts for its parent too.
TEST(RateLimitTest, SharedWithForkedProcesses)
{
    RateLimit l;
    rate_limit_share(&l);
    ASSERT_NE(l.shared_us, nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(rate_limit_pass(&l) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's first event passes";
    // The child's event is the parent's last: an hour on, one passes again.
    int64_t childs = *l.shared_us;
    EXPECT_GT(childs, INT64_MIN / 2) << "the child's time is in the shared word";
    *l.shared_us = clock_monotonic_us() + 3600 * RATE_LIMIT_PERIOD_US;
    EXPECT_FALSE(rate_limit_pass(&l));
    *l.shared_us = childs - RATE_LIMIT_PERIOD_US;
    EXPECT_TRUE(rate_limit_pass(&l));
}

} // namespace
