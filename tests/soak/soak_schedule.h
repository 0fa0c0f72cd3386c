// The soak's schedule: a seeded generator, and the events of a run drawn
// from it before the run begins, so that the same seed replays the same
// schedule. Each event carries a seed of its own, from which it draws its
// details when it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A small generator (xorshift64*), the same on every machine.
struct Rng {
    uint64_t s = 1;
};
Rng rng_seeded(uint64_t seed);
uint64_t rng_next(Rng &r);
// 0 to n - 1 (0 for n 0).
uint32_t rng_below(Rng &r, uint32_t n);
// lo to hi, both included.
int rng_range(Rng &r, int lo, int hi);
// [0, 1).
double rng_unit(Rng &r);
bool rng_chance(Rng &r, double p);

// One kind of event: its name, how often it comes (per second of the run,
// before the rate scale), and what runs it.
struct EventKind {
    const char *name;
    double per_second;
    // Runs the event; false when the system was in no state for it (it is
    // counted as skipped).
    bool (*run)(Rng &r);
};

// The table of kinds (soak_events.cpp).
extern const EventKind g_event_kinds[];
extern const size_t g_event_kind_count;

struct SoakEvent {
    double at; // seconds from the start of the run
    size_t kind;
    uint64_t seed;
};

// The events of a run of `seconds`, in time order: each kind a stream of
// its own at its rate times `scale`, drawn from `seed`.
std::vector<SoakEvent> schedule_make(uint64_t seed, double seconds, double scale);
