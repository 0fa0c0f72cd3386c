// One event a second across a daemon's processes.
#include "utils/rate_limit.h"

#include <atomic>
#include <sys/mman.h>

#include "platform/clock.h"

void rate_limit_share(RateLimit *l)
{
    void *page =
        mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return;
    auto *shared = static_cast<int64_t *>(page);
    *shared = l->shared_us != nullptr ? *l->shared_us : l->own_us;
    l->shared_us = shared;
}

bool rate_limit_pass(RateLimit *l)
{
    std::atomic_ref<int64_t> last(l->shared_us != nullptr ? *l->shared_us : l->own_us);
    int64_t now = clock_monotonic_us();
    int64_t seen = last.load(std::memory_order_relaxed);
    while (now - seen >= RATE_LIMIT_PERIOD_US) {
        if (last.compare_exchange_weak(seen, now, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool rate_limit_pass_or_count(RateLimit *l, StatsCounter unlogged)
{
    if (rate_limit_pass(l))
        return true;
    stats_count(unlogged);
    return false;
}
