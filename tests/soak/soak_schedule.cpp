/*
 * Draws a run's whole list of events up front from one seed. schedule_make gives each kind its own
 * generator, adds random gaps until the run's length is reached, and stores a fresh seed with each
 * event. A stable sort then merges the streams by time, so events at equal times keep the order of
 * the kinds table.
 */
#include "tests/soak/soak_schedule.h"

#include <algorithm>
#include <cmath>

namespace
{

// Spreads a seed over all 64 bits (splitmix64's finaliser).
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

} // namespace

Rng rng_seeded(uint64_t seed)
{
    Rng r;
    r.s = mix(seed);
    // A zero state would stay zero through every xorshift step.
    if (r.s == 0)
        r.s = 1;
    return r;
}

uint64_t rng_next(Rng &r)
{
    r.s ^= r.s >> 12;
    r.s ^= r.s << 25;
    r.s ^= r.s >> 27;
    return r.s * 0x2545f4914f6cdd1dULL;
}

uint32_t rng_below(Rng &r, uint32_t n)
{
    return n == 0 ? 0 : static_cast<uint32_t>(rng_next(r) % n);
}

int rng_range(Rng &r, int lo, int hi)
{
    return lo + static_cast<int>(rng_below(r, static_cast<uint32_t>(hi - lo + 1)));
}

double rng_unit(Rng &r)
{
    // 53 bits over 2^53 fit a double exactly, so the result can't round up to 1.
    return static_cast<double>(rng_next(r) >> 11) / 9007199254740992.0;
}

bool rng_chance(Rng &r, double p)
{
    return rng_unit(r) < p;
}

std::vector<SoakEvent> schedule_make(uint64_t seed, double seconds, double scale)
{
    std::vector<SoakEvent> events;
    for (size_t k = 0; k < g_event_kind_count; k++) {
        double rate = g_event_kinds[k].per_second * scale;
        if (rate <= 0)
            continue;
        Rng r = rng_seeded(seed * 1000003 + k);
        // The gaps of a Poisson stream, the first after a short settling.
        double t = 1.0;
        for (;;) {
            // The logarithm's argument stays above 0 because rng_unit stays below 1. At rate 0.5,
            // a draw of 0.5 gives 0.693 / 0.5, about 1.39 s.
            t += -std::log(1.0 - rng_unit(r)) / rate;
            if (t >= seconds)
                break;
            events.push_back(SoakEvent{t, k, rng_next(r)});
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const SoakEvent &a, const SoakEvent &b) { return a.at < b.at; });
    return events;
}
